// How RunHidden creates its children, for the tests: Wine gives a test no
// way to see from the child whether a console window would have opened.
#pragma once

#include <windows.h>

#include <string>

#include "base/status.h"

namespace quillora::sys::internal {

// The CreateProcessW flags of a hidden run; `handle_list` when the start-up
// information carries the list of inherited handles.
DWORD HiddenChildFlags(bool handle_list);

// The current user's SID as text ("S-1-5-21-...").
Result<std::wstring> UserSid();
// The access list of MakeTempFolder's folders, in SDDL, for the user
// `sid`. (Wine keeps no access lists on folders, so the tests read this.)
std::wstring OwnerOnlySddl(const std::wstring& sid);

}  // namespace quillora::sys::internal
