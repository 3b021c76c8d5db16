// SIGINT and SIGTERM as a readable descriptor, for loops that wait on
// several things at once (the tray) as well as for WaitForInterrupt.
//
// Thread safety: call from one thread, the one that waits; one watch at a
// time.
#pragma once

namespace quillora::sys {

// Installs the handlers and returns a descriptor that becomes readable
// (one byte per signal) when SIGINT or SIGTERM arrives; -1 when none could
// be made (the caller then cannot be interrupted this way). While already
// watching (CatchInterrupts), the same descriptor, with any signal caught
// meanwhile still in it.
int WatchInterrupt();
// Restores the handlers that were there before. The descriptor stays
// open: a handler on another thread may still be writing.
void UnwatchInterrupt();

}  // namespace quillora::sys
