// A blocking HTTP/1.1 client: one request on a connection of its own.
//
// Used by tools that talk to the program's HTTP servers the way a phone
// does. Every wait is bounded by the request's timeout (name resolution of
// a host name excepted: the system resolver keeps its own limits), and the
// answer is read only up to a byte limit, so a faulty or hostile server can
// neither hang the caller nor make it buffer without end.
//
// Thread safety: Send may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "http/http.h"

namespace quillora::http {

struct ClientRequest {
  std::string host;  // IPv4 address text or a host name
  uint16_t port = 80;
  std::string method = "GET";
  std::string target = "/";  // path and optional query, as sent
  Headers headers;           // Host, Content-Length and Connection are added
  std::string body;
  // Bounds the whole exchange: connecting, sending and reading the answer.
  std::chrono::milliseconds timeout{10000};
  // Largest answer body accepted.
  size_t max_body_bytes = 1024 * 1024;
};

struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;
};

// Sends `request` and reads its answer; any status code is a success.
// Errors name the step and the peer, in lower case, for example
// "connect 192.168.1.5:8790: connection refused",
// "read reply from 127.0.0.1:8790: timed out",
// "read reply from 127.0.0.1:8790: body larger than 1048576 bytes",
// "resolve example.invalid: host not found";
// "bad request: ..." when the method, target or a header holds bytes that
// cannot be sent (line breaks, NUL, blanks in the method or target).
Result<ClientReply> Send(const ClientRequest& request);

}  // namespace quillora::http
