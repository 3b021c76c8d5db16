#include "ping/ping.h"

#include <algorithm>
#include <chrono>

#include "base/json_text.h"
#include "base/random.h"
#include "pair/pair.h"
#include "sys/https.h"
#include "sys/sys.h"

namespace quillora::ping {
namespace {

constexpr char kIDMessage[] = "EcakeahhXW/ynpe/r4";
constexpr auto kSendLimit = std::chrono::seconds(8);

bool Delivered(const config::File& f, const std::string& event) {
  return std::find(f.pinged.begin(), f.pinged.end(), event) != f.pinged.end();
}

}  // namespace

bool IsEvent(std::string_view event) {
  return std::any_of(std::begin(kEvents), std::end(kEvents), [&](const char* e) { return event == e; });
}

std::string ID(std::string_view secret) { return HexLower(pair::HmacSha256(secret, kIDMessage)).substr(0, 32); }

std::string Body(const Sender& from, const std::string& id, const std::string& event) {
  Json body = Json::object();
  body["ch"] = from.channel;
  body["e"] = event;
  body["id"] = id;
  body["os"] = from.os;
  body["v"] = from.version;
  return JsonCompact(body);
}

Status Send(const Sender& from, const std::string& id, const std::string& event) {
  sys::HttpsRequest r;
  r.method = "POST";
  r.url = from.url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = Body(from, id, event);
  r.timeout = kSendLimit;
  // The answer is not read: its arrival is the delivery.
  r.max_body_bytes = 0;
  r.cut_at_limit = true;
  Result<sys::HttpsResponse> answer = sys::HttpsFetch(r);
  return answer.ok() ? Status::OK() : answer.status();
}

void Count(config::Store& cfg, const Sender& from, const std::string& event) {
  if (!IsEvent(event) || !sys::Getenv("QUILLORA_NO_PING").empty()) return;
  const config::File f = cfg.Get();
  if (!f.settings.usage_counts || Delivered(f, event)) return;
  if (!Send(from, ID(f.secret), event).ok()) return;
  // A failed save keeps the event in memory until a later save succeeds.
  (void)cfg.Update([&](config::File& now) {
    if (!Delivered(now, event)) now.pinged.push_back(event);
  });
}

}  // namespace quillora::ping
