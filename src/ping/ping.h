// Anonymous usage counts: once per installation, the maker learns that the
// program was installed ("install") and that a first phone was paired
// ("paired"). Each count is one HTTPS POST of the installation id (derived
// from the configuration's secret, which never leaves the PC), the event,
// the version, the channel and the system's name; nothing about scans,
// phones, names or addresses.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "config/config.h"

namespace quillora::ping {

// The events that may be sent; any other name is ignored.
inline constexpr const char* kEvents[] = {"install", "paired"};
bool IsEvent(std::string_view event);

// The installation id: the first 32 lower-case hexadecimal characters of
// HMAC-SHA-256 keyed with the bytes of `secret` over "EcakeahhXW/ynpe/r4".
std::string ID(std::string_view secret);

// What a count carries besides the event.
struct Sender {
  std::string url;      // the usage-count address (a build setting in the program)
  std::string version;  // the program's version
  std::string channel;  // "web" or "store"
  std::string os;       // "windows" or "linux"
};

// The request body: {"ch","e","id","os","v"} in that order, compact JSON.
std::string Body(const Sender& from, const std::string& id, const std::string& event);

// POSTs one count (Content-Type application/json) with an 8-second limit.
// Any HTTP answer, whatever its status, counts as delivered and is not
// read; the error is the transport's (no connection, time-out, a refused
// certificate).
Status Send(const Sender& from, const std::string& id, const std::string& event);

// The whole decision of a count: nothing for an unknown event, when
// QUILLORA_NO_PING is set to anything, when the user switched the counts
// off, or when the event was delivered before; otherwise Send, and on
// success the event is added to the configuration's "pinged" list (saved at
// once). Every failure is silent and leaves the list unchanged. The store's
// lock is not held while sending.
void Count(config::Store& cfg, const Sender& from, const std::string& event);

}  // namespace quillora::ping
