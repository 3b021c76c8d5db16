// How the WinHTTP client sets its options, for the tests: no test can make
// the real WinHttpSetOption refuse one.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace quillora::sys::internal {

using SetOptionFn = BOOL (*)(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
// Every option of the requests that start from now on goes through `fn`;
// nullptr restores WinHttpSetOption.
void SetOptionForTesting(SetOptionFn fn);

}  // namespace quillora::sys::internal
