// Helpers for tests of servers on 127.0.0.1, over the client of client.h.
// Test code only. Every wait is bounded, so a faulty server fails a test
// instead of hanging it: a read by the bound it is given, connecting and
// sending by kBound each.
//
// Thread safety: a Conn is used by one thread at a time; Fetch may be
// called from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "http/client.h"
#include "http/http.h"

namespace quillora::http::testing {

using Reply = ClientReply;

// The bound of a step when a test names none.
inline constexpr std::chrono::milliseconds kBound = std::chrono::seconds(10);

// One client connection.
class Conn {
 public:
  // Connects to 127.0.0.1:`port` from the address `from` (any of
  // 127.0.0.0/8 on Linux, which serves that whole block on loopback).
  static Result<std::unique_ptr<Conn>> Open(uint16_t port, const std::string& from = "127.0.0.1");

  // Sends `bytes` as they are.
  Status Send(std::string_view bytes);
  // Reads one answer within `bound`, of any size; `head` when it answers a
  // HEAD request (then no body follows the header, whatever Content-Length
  // says).
  Result<Reply> ReadReply(bool head = false, std::chrono::milliseconds bound = kBound);
  // Whether the server closes the connection within `bound`; bytes that
  // arrive meanwhile are dropped.
  bool ClosedWithin(std::chrono::milliseconds bound);

 private:
  explicit Conn(std::unique_ptr<ClientConn> conn);
  std::unique_ptr<ClientConn> conn_;
};

// The text of a request: the request line, Host "127.0.0.1:<port>" unless
// `headers` has a Host, the given headers, Content-Length when there is a
// body or the method is POST, then the body.
std::string RequestText(uint16_t port, std::string_view method, std::string_view target,
                        const Headers& headers = {}, std::string_view body = "");

// One request on a connection of its own ("Connection: close" added).
Result<Reply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                    const Headers& headers = {}, std::string_view body = "");
// The same from the address `from`.
Result<Reply> FetchFrom(const std::string& from, uint16_t port, std::string_view method,
                        std::string_view target, const Headers& headers = {},
                        std::string_view body = "");

}  // namespace quillora::http::testing
