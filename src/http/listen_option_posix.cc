// POSIX: SO_REUSEADDR lets a listener rebind past connections in TIME_WAIT
// and still refuses a second listener on the same address.
#include <sys/socket.h>

#include "http/internal.h"

namespace quillora::http::internal {

SocketOption ListenAddressOption() { return {SOL_SOCKET, SO_REUSEADDR, 1}; }

}  // namespace quillora::http::internal
