// Which requests the phone API refuses before any route sees them, as pure
// functions of what the request carries, so that a caller can record the
// reason as well as answer it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string_view>

#include "http/http.h"

namespace quillora::server {

enum class PhoneRefusal {
  kNone,             // served
  kNotLocalNetwork,  // the caller is off the local network
  kWebPage,          // a browser sent it, or it names the PC by a DNS name
};

// The text answered (with 403) and logged for `reason`; empty for kNone.
std::string_view RefusalText(PhoneRefusal reason);

// Whether `host` (a Host header's value) names the PC without a DNS lookup
// that a web page could steer: an IPv4 address, a bracketed IPv6 address,
// "localhost" or a name ending in ".local" (letters in any case), each with
// an optional ":port".
bool IsPhoneHost(std::string_view host);

// Why a request from `remote_addr` with `headers` is refused. Phones are
// native programs: a browser marks its requests with Origin or a
// Sec-Fetch-* field, and a page that reached the PC by DNS rebinding sends
// the rebound name as its Host.
PhoneRefusal CheckPhoneRequest(std::string_view remote_addr, const http::Headers& headers);

}  // namespace quillora::server
