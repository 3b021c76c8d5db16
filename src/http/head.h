// How the listener reads a request head, free of any socket, so that the
// same code serves the connections and can be driven with any bytes.
// Internal to the HTTP layer.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under g++ 12 in C++20 needs std::exchange
#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/internal.h"

namespace quillora::http::internal {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline std::string_view Std(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Readies a new parser for one request: heads larger than
// `max_header_bytes` are refused; the body is left unbounded here because
// the handler's read limit bounds it.
void PrepareParser(HeadParser* parser, size_t max_header_bytes);

// The answer to a head the parser could not read: 431 when it is too
// large, 400 when it is malformed. Status 0 for any other error (the peer
// went away, a time limit): the connection just ends.
Refusal ReadRefusal(const boost::system::error_code& ec);

// A head the parser has read, as the handler gets it.
struct Head {
  Refusal refusal;     // status 0 when the request may be served
  std::string method;  // as sent
  std::string target;  // origin form: "/path?query"
  Headers headers;     // "Host" is the authority of an absolute-form target
};

// Checks a read head (see CheckHead and OriginForm) and takes its parts.
Head TakeHead(const boost::beast::http::request_header<>& head);

}  // namespace quillora::http::internal
