// A blocking HTTP/1.1 client.
//
// Send makes one request on a connection of its own; it is what tools that
// talk to the program's HTTP servers the way a phone does use. ClientConn is
// the connection underneath it, open to callers that write the request bytes
// themselves and read the answers one by one, as tests of servers do.
//
// Every wait is bounded by a deadline (name resolution of a host name
// excepted: the system resolver keeps its own limits), and an answer is read
// only up to a byte limit, so a faulty or hostile server can neither hang
// the caller nor make it buffer without end.
//
// Errors name the step and the peer, in lower case, for example
// "connect 192.168.1.5:8790: connection refused",
// "read reply from 127.0.0.1:8790: timed out",
// "read reply from 127.0.0.1:8790: body larger than 1048576 bytes",
// "resolve example.invalid: host not found".
//
// Thread safety: Send may be called from many threads at once; a ClientConn
// is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
// Fails with "bad request: ..." when the method, target or a header holds
// bytes that cannot be sent (line breaks, NUL, blanks in the method or
// target).
Result<ClientReply> Send(const ClientRequest& request);

// One TCP connection to an HTTP server. Each call waits at most until the
// deadline it is given; one deadline passed to every call bounds a whole
// exchange, a fresh one per call bounds each step.
class ClientConn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects to `host`:`port` (an IPv4 address text or a host name; each
  // address of a name is tried in turn) before `deadline`. A non-empty
  // `source` is the IPv4 address the connection comes from.
  static Result<std::unique_ptr<ClientConn>> Open(const std::string& host, uint16_t port,
                                                  const std::string& source, Deadline deadline);
  // Shuts the connection down and closes it.
  ~ClientConn();

  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Writes `bytes` as they are.
  Status Write(std::string_view bytes, Deadline deadline);

  // Reads one answer. `head` when it answers a HEAD request: no body follows
  // its header, whatever Content-Length says. A body longer than
  // `max_body_bytes` fails the read. Bytes after the answer's end are kept
  // for the next read. After a failure the connection is still open, but
  // where the next answer starts is unknown.
  Result<ClientReply> ReadReply(bool head, size_t max_body_bytes, Deadline deadline);

  // Whether the peer ends the connection (closes or resets it) before
  // `deadline`. Bytes that arrive meanwhile, and any kept by ReadReply, are
  // dropped. When false the connection stays open.
  bool ClosedBefore(Deadline deadline);

 private:
  struct Impl;
  explicit ClientConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::http
