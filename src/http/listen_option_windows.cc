// Windows: SO_REUSEADDR there would let another program bind the same port
// and take its connections; SO_EXCLUSIVEADDRUSE forbids that, while
// connections left in TIME_WAIT do not block a new bind.
#include <winsock2.h>

#include "http/internal.h"

namespace quillora::http::internal {

SocketOption ListenAddressOption() { return {SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1}; }

}  // namespace quillora::http::internal
