// Test support: a window of the test's own that has the keyboard focus, so
// that typed keys go to it.
#pragma once

#include <X11/Xlib.h>
#undef Status

namespace quillora::sys::testing {

// Maps a window on `d` that reads key presses and gives it the keyboard
// focus; returns once the server has done both.
inline Window MapFocusedWindow(Display* d) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | ExposureMask);
  XMapWindow(d, w);
  // Focus can be given only to a viewable window: its first Expose says it is.
  XEvent e;
  XWindowEvent(d, w, ExposureMask, &e);
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  return w;
}

}  // namespace quillora::sys::testing
