// The HTTPS client: one request (GET, or POST with a body), its answer held
// in memory up to a byte limit or handed piece by piece to the caller, so
// that a large download is never held whole.
//
// Only https is spoken. The server's certificate chain and host name are
// always verified against the system's trust store (Windows: WinHTTP and
// the certificate store, with the user's proxy settings; Linux: libcurl and
// the system's CA bundle, with the usual proxy variables); there is no way
// to turn that off. TLS 1.2 is the oldest version accepted. On Linux,
// libcurl is loaded only while a request runs; without it, requests fail
// with "cannot load libcurl: <reason>".
//
// Time: `timeout` bounds the whole exchange (connecting, every redirect,
// sending and reading the whole body), `deadline` is the caller's own end,
// and the earlier of the two applies. Connecting alone is bounded further
// by `connect_timeout`.
//
// Redirects are followed only when the request says how to check each new
// address (`follow`); every hop must be https and pass that check, at most
// 10 hops. POST turns into GET without a body after 301, 302 and 303, as
// browsers do; 307 and 308 repeat it unchanged.
//
// Errors name the method and the address, then the system's reason, for
// example "GET https://localhost:8443/x: SSL certificate problem:
// certificate has expired" or "... : the body is larger than 65536 bytes".
//
// Thread safety: every function may be called from any thread, also at the
// same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace quillora::sys {

// An absolute http or https address, split.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written (IPv6 without its brackets), lower case
  int port = 0;        // the explicit port, else 443 for https and 80 for http
  bool explicit_port = false;
  std::string target;  // path and query, "/" when the address has no path; no fragment
};

// Reads an absolute address "scheme://host[:port][/path][?query][#fragment]".
// The scheme may be any of http and https in any letter case. User
// information ("user@") is refused. Error: "bad address: <text>".
Result<URL> ParseURL(std::string_view text);
// The address text of `u`: scheme, host (bracketed when IPv6), the port
// only when explicit, target.
std::string FormatURL(const URL& u);
// `reference` (a Location header: absolute, "//host/...", "/path" or a
// relative path) resolved against the absolute address `base`, with "." and
// ".." segments removed. Error: "bad address: <text>".
Result<URL> ResolveURL(const URL& base, std::string_view reference);

struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // must be https
  // Extra header lines, for example {"User-Agent", "QuilloraPC/1.0.0"}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST

  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{15000};
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The largest body read. A longer one is an error, or, with
  // `cut_at_limit`, read up to the limit and marked `truncated`.
  size_t max_body_bytes = 1024 * 1024;
  bool cut_at_limit = false;

  // Called with each redirect's new address before it is requested; its
  // error ends the request with that error. Empty: a redirect is not
  // followed and its 3xx answer is the result.
  std::function<Status(const URL& next)> follow;
};

struct HttpsResponse {
  int status = 0;
  std::string url;         // the address that gave this answer (after redirects)
  std::string body;        // HttpsFetch only
  int64_t body_bytes = 0;  // bytes of the body read
  bool truncated = false;  // the body went on past max_body_bytes (cut_at_limit)
};

// Sends `request` and reads the answer's body into memory. Any status is a
// success; failure means no answer (or a body over the limit).
Result<HttpsResponse> HttpsFetch(const HttpsRequest& request);

// A receiver of body bytes; an error from it ends the request with that
// error.
using BodySink = std::function<Status(std::string_view chunk)>;

// Like HttpsFetch, but a 2xx answer's body goes to `sink` in pieces as it
// arrives; nothing of it is kept. The body of any other answer is not read.
Result<HttpsResponse> HttpsStream(const HttpsRequest& request, const BodySink& sink);

}  // namespace quillora::sys
