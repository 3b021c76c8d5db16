// JSON answers of both HTTP servers.
#pragma once

#include "base/json_text.h"
#include "http/http.h"

namespace quillora::server {

// A JSON answer: `status`, Content-Type "application/json", compact text
// with object members in ascending name order, then a line feed.
http::Response WriteJSON(int status, const Json& value);
// The ok answer of the settings page's API: 200 and {"ok":true}.
http::Response WriteOK();

}  // namespace quillora::server
