// Helpers shared by the files of the HTTP layer; not part of its contract.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace quillora::http::internal {

// Resolves "%XX" escapes, and "+" as a blank when `plus_is_blank`. False
// on an escape that is cut short or not hexadecimal.
bool Unescape(std::string_view in, bool plus_is_blank, std::string* out);

// A socket option as the system's setsockopt takes it.
struct SocketOption {
  int level;
  int name;
  int value;
};

// The option set on a listening socket before it binds, so that a restart
// binds again at once while the old connections wind down, yet no other
// socket can bind the same address meanwhile. One definition per system.
SocketOption ListenAddressOption();

}  // namespace quillora::http::internal

namespace quillora::http::internal {

// A request that the listener answers itself, closing the connection after.
struct Refusal {
  int status = 0;
  std::string_view text;
};

// Checks the fields of a parsed request head that decide where the request
// ends and which host it is for, before any handler sees it. A body whose
// end this server cannot find (a transfer coding other than one
// "chunked", given once) or whose length is stated twice in different ways
// (Transfer-Encoding with Content-Length, differing or malformed lengths)
// would let the peer slip a second request past the first: such heads are
// refused, and the connection ends. Answers nothing (status 0) when the
// head may be served. `version` is 10 or 11.
Refusal CheckHead(const Headers& headers, unsigned version);

// The origin form of a request target. An absolute-form target
// ("http://host:port/path?query") gives its path and query ("/" when the
// path is empty) and its authority ("host:port"); an origin-form target is given back as
// it is with an empty authority. False for any other form (a scheme other
// than http or https, no authority, "*").
bool OriginForm(std::string_view target, std::string* origin, std::string* authority);

}  // namespace quillora::http::internal
