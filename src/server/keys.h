// The keys a typing plan stands for: what the scan path hands the system's
// typer, which takes key events and knows nothing of steps.
//
// Thread safety: KeysOf is a pure function of its argument and may be
// called from any thread.
#pragma once

#include <vector>

#include "format/format.h"
#include "sys/sys.h"

namespace quillora::server {

// The keys of `steps`, in order: "text" steps character by character (a
// byte that does not start a valid UTF-8 sequence is U+FFFD), "tab" and
// "enter" as their keys; steps of other kinds give none.
std::vector<sys::Key> KeysOf(const std::vector<format::Step>& steps);

}  // namespace quillora::server
