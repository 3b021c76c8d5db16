// Connections to the X server, for the parts of this layer that talk to it.
#pragma once

#include "base/status.h"

// Xlib's own name for a display connection; its header is left to the
// files that use it, since it defines Status as a macro.
typedef struct _XDisplay Display;

namespace quillora::sys {

// Opens the display named by $DISPLAY; null when there is none or it
// cannot be reached.
//
// Xlib's process-wide handlers end the process on any protocol error and
// on a lost server. The ones installed here ignore protocol errors (a
// refused request is found by reading the result back) and leave a lost
// server to the display's own exit handler, which sets `*lost` when `lost`
// is given; later calls on that display then do nothing.
Display* OpenXDisplay(bool* lost);

// The typer's errors when there is no display to type on, or it went away
// while typing.
Status NoDisplayError();
Status LostDisplayError();

// Frees what Xlib returned (properties, lists), for std::unique_ptr.
struct XFreer {
  void operator()(unsigned char* p) const;
};

}  // namespace quillora::sys
