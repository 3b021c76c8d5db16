// How RunHidden creates its children, for the tests: Wine gives a test no
// way to see from the child whether a console window would have opened.
#pragma once

#include <windows.h>

namespace quillora::sys::internal {

// The CreateProcessW flags of a hidden run; `handle_list` when the start-up
// information carries the list of inherited handles.
DWORD HiddenChildFlags(bool handle_list);

}  // namespace quillora::sys::internal
