/*
 * Opens X displays under Xlib handlers that return instead of ending the process, so that a lost
 * server reaches the caller as a flag.
 */
#include "sys/linux/x_display.h"

#include <mutex>

#include "sys/sys.h"

#include <X11/Xlib.h>
#undef Status

namespace quillora::sys {
namespace {

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Returning from the global handler leaves the choice to each display's
// exit handler.
int ReturnFromIOError(Display*) { return 0; }

// `lost` is the pointer given to OpenXDisplay, so the bool behind it has to outlive the
// connection.
void NoteLostDisplay(Display*, void* lost) {
  if (lost != nullptr) *static_cast<bool*>(lost) = true;
}

}  // namespace

Display* OpenXDisplay(bool* lost) {
  if (Getenv("DISPLAY").empty()) return nullptr;
  static std::once_flag handlers_once;
  // Both handlers belong to the process, not to a display, so one installation before the first
  // XOpenDisplay serves all later ones.
  std::call_once(handlers_once, [] {
    XSetErrorHandler(IgnoreXError);
    XSetIOErrorHandler(ReturnFromIOError);
  });
  Display* d = XOpenDisplay(nullptr);
  if (d != nullptr) XSetIOErrorExitHandler(d, NoteLostDisplay, lost);
  return d;
}

Status NoDisplayError() { return Status::Error("Quillora can't type: no X display is available."); }

Status LostDisplayError() { return Status::Error("Quillora can't type: the connection to the X display was lost."); }

void XFreer::operator()(unsigned char* p) const { XFree(p); }

}  // namespace quillora::sys
