// What the system-specific HTTPS code gives the shared part (https.cc):
// one request without following redirects.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "sys/https.h"

namespace quillora::sys::internal {

struct HopRequest {
  std::string method;
  URL url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout;
  std::chrono::steady_clock::time_point end;  // nothing may wait past it
};

struct HopAnswer {
  int status = 0;
  std::string location;  // the Location header; empty when none
};

// Receives the answer's status and a piece of its body. Returning
// StopReading() ends the read at once as a success; another error ends the
// request with that very error value.
using ChunkFn = std::function<Status(int status, std::string_view chunk)>;
const Status& StopReading();

// Sends one request and reads its answer through `on_chunk`. Errors other
// than those of `on_chunk` are the system's reason alone (the caller adds
// the method and address).
Result<HopAnswer> SendOnce(const HopRequest& request, const ChunkFn& on_chunk);

}  // namespace quillora::sys::internal
