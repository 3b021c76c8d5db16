// The settings page's API: the state document, the pairing QR image, the
// pairing decision, settings, unpairing, the network switch, the connection
// panel and the firewall fix, the fixed links, and the published update.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "build_settings.h"
#include "qr/qr.h"
#include "server/json_answer.h"
#include "server/server.h"

namespace quillora::server {
namespace {

Json ErrorAnswer(const std::string& message) { return Json{{"error", message}}; }

// Members in ascending byte order, as every map the page reads is written.
Json SortedObject(std::map<std::string, Json> members) {
  Json j = Json::object();
  for (auto& [name, value] : members) j.emplace(name, std::move(value));
  return j;
}

// A body as a JSON object; null reads as an object with no members.
// Errors: not JSON, or another value.
Result<Json> ParseObject(std::string_view text) {
  Result<Json> j = ParseJson(text);
  if (!j.ok()) return j.status();
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return Status::Error("json: the body is not an object");
  return j;
}

// The request body as ParseObject reads it; also fails when the body cannot
// be read.
Result<Json> ReadObject(http::Request& r) {
  Result<std::string> body = r.ReadBody(kLocalBodyLimit);
  if (!body.ok()) return body.status();
  return ParseObject(*body);
}

// A member that may be absent: absent or null leaves *out empty.
template <typename T>
Status ReadOptional(const Json& obj, std::string_view name, std::optional<T>* out) {
  T value{};
  const Json* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return Status::OK();
  if (Status s = ReadMember(obj, name, &value); !s.ok()) return s;
  *out = std::move(value);
  return Status::OK();
}

// One text member of a body that the handler reads leniently: anything
// unreadable gives the empty text.
std::string LenientText(http::Request& r, std::string_view name) {
  Result<Json> obj = ReadObject(r);
  std::string text;
  if (obj.ok() && !ReadMember(*obj, name, &text).ok()) text.clear();
  return text;
}

struct DecideBody {
  std::string id;
  bool allow = false;
};

Result<DecideBody> ParseDecideBody(const Json& obj) {
  DecideBody b;
  if (Status s = ReadMember(obj, "id", &b.id); !s.ok()) return s;
  if (Status s = ReadMember(obj, "allow", &b.allow); !s.ok()) return s;
  return b;
}

Result<SettingsChange> ParseSettingsChange(const Json& obj) {
  SettingsChange c;
  for (auto [name, out] : {std::pair{"startWithWindows", &c.start_with_windows},
                           {"paused", &c.paused},
                           {"usageCounts", &c.usage_counts}}) {
    if (Status s = ReadOptional(obj, name, out); !s.ok()) return s;
  }
  if (Status s = ReadOptional(obj, "keyDelayMs", &c.key_delay_ms); !s.ok()) return s;
  if (Status s = ReadOptional(obj, "pcName", &c.pc_name); !s.ok()) return s;
  std::optional<std::string> method;
  if (Status s = ReadOptional(obj, "typingMethod", &method); !s.ok()) return s;
  if (method) {
    c.typing_method = config::TypingMethodNamed(*method);
    if (!c.typing_method) return Status::Error("\"typingMethod\" names no typing method");
  }
  return c;
}

}  // namespace

Result<SettingsChange> ParseSettingsBody(std::string_view body) {
  Result<Json> obj = ParseObject(body);
  if (!obj.ok()) return obj.status();
  return ParseSettingsChange(*obj);
}

namespace {

constexpr int64_t kMaxKeyDelayMs = 100;

void ApplySettings(const SettingsChange& c, config::Settings* s) {
  if (c.start_with_windows) s->start_with_windows = *c.start_with_windows;
  // An out-of-range delay is dropped quietly: the rest of the change applies.
  if (c.key_delay_ms && *c.key_delay_ms >= 0 && *c.key_delay_ms <= kMaxKeyDelayMs) s->key_delay_ms = *c.key_delay_ms;
  if (c.paused) s->paused = *c.paused;
  if (c.usage_counts) s->usage_counts = *c.usage_counts;
  if (c.pc_name) s->pc_name = *c.pc_name;
  if (c.typing_method) s->typing_method = *c.typing_method;
}

// The settings exactly as the configuration file writes them, from the
// configuration's own writer.
Json SettingsJson(const config::Settings& settings) {
  config::File only;
  only.settings = settings;
  Result<Json> file = ParseJson(config::Encode(only));
  if (!file.ok() || !file->contains("settings")) return Json::object();
  // The file leaves out the default method; the page is always told.
  Json& json = (*file)["settings"];
  json["typingMethod"] = std::string(config::TypingMethodName(settings.typing_method));
  return json;
}

Json PhoneJson(const config::Phone& p) {
  return SortedObject({{"id", p.id},
                       {"lastSeen", p.last_seen.RFC3339()},
                       {"name", p.name},
                       {"pairedAt", p.paired_at.RFC3339()},
                       {"scans", p.scans}});
}

// The targets of the page's links; nothing else can be opened from it.
std::optional<std::string> LinkTarget(std::string_view what) {
  if (what == "play") return std::string(build::kPlayURL);
  if (what == "help") return std::string(build::kHelpURL);
  if (what == "privacy") return std::string(build::kPrivacyURL);
  if (what == "startup") return std::string("ms-settings:startupapps");
  if (what == "review") return std::string("ms-windows-store://review/?ProductId=") + build::kStoreID;
  return std::nullopt;
}

Json RefusalJson(const Refusal& r) {
  return SortedObject({{"alarm", r.alarm}, {"at", r.at.RFC3339()}, {"ip", r.ip}, {"reason", r.reason}});
}

}  // namespace

// The addresses phones should use: the pair link's first, then the PC's
// other private IPv4 addresses.
std::vector<std::string> Server::PhoneIPs() const {
  std::vector<std::string> ips = d_.LocalIPs ? d_.LocalIPs() : std::vector<std::string>{};
  if (ips.empty()) {
    const std::string primary = PrimaryIP();
    if (!primary.empty()) ips.push_back(primary);
    for (std::string& ip : AllIPs()) {
      if (ip != primary) ips.push_back(std::move(ip));
    }
  }
  ips.erase(std::remove(ips.begin(), ips.end(), std::string()), ips.end());  // "" stands for none
  return ips;
}

Server::PairView Server::PairViewOf(const config::File& f, const Time& t) {
  PairView v;
  v.ip = IP();
  v.code = book_.Code(t);
  v.link = PairLink(v.ip + ":" + std::to_string(f.settings.port), v.code.code, PairFingerprint(),
                    PCNameOf(f.settings));
  return v;
}

http::Response Server::LocalState(http::Request&) {
  const Time t = Now();
  const config::File f = d_.Cfg->Get();
  const PairView pv = PairViewOf(f, t);

  Json phones = Json::array();
  for (const config::Phone& p : f.phones) phones.push_back(PhoneJson(p));

  std::vector<LogEntry> log;
  std::string notice;
  std::optional<Manifest> upd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log = scan_log_.Newest(kStateLogEntries);
    notice.swap(notice_);  // delivered to this one request only
    upd = upd_;
  }

  Json pending = nullptr;
  for (const pair::Request& req : book_.Pending(t)) pending.push_back(pair::RequestJson(req));

  std::map<std::string, Json> doc;
  doc["channel"] = d_.Channel;
  doc["codeExpires"] = pv.code.expires.RFC3339();
  doc["ip"] = pv.ip;
  doc["log"] = LogToJson(log);
  doc["name"] = PCNameOf(f.settings);
  doc["network"] = Network(pv.ip);
  doc["networkName"] = d_.NetName ? d_.NetName(pv.ip) : std::string();
  doc["notice"] = std::move(notice);
  doc["onboarded"] = f.onboarded;
  doc["pairLink"] = pv.link;
  doc["pending"] = std::move(pending);
  doc["phones"] = std::move(phones);
  doc["port"] = f.settings.port;
  doc["settings"] = SettingsJson(f.settings);
  doc["today"] = f.usage.day == DayKey(t) ? f.usage.scans : 0;
  doc["total"] = f.usage.total;
  doc["update"] = upd ? ToJson(*upd) : Json(nullptr);
  doc["version"] = d_.Version;
  return WriteJSON(200, SortedObject(std::move(doc)));
}

http::Response Server::LocalQR(http::Request&) {
  const PairView pv = PairViewOf(d_.Cfg->Get(), Now());
  Result<std::string> png = qr::EncodePNG(pv.link, 320);
  if (!png.ok()) return http::Response::PlainText(500, png.status().message());
  http::Response resp;
  resp.headers.Set("Content-Type", "image/png");
  resp.body = std::move(png).value();
  return resp;
}

http::Response Server::LocalDecide(http::Request& r) {
  Result<Json> obj = ReadObject(r);
  Result<DecideBody> body = obj.ok() ? ParseDecideBody(*obj) : Result<DecideBody>(obj.status());
  if (!body.ok()) return WriteJSON(400, ErrorAnswer("bad request"));
  if (Status s = Decide(body->id, body->allow); !s.ok()) return WriteJSON(409, ErrorAnswer(s.message()));
  return WriteOK();
}

http::Response Server::LocalSettings(http::Request& r) {
  Result<std::string> body = r.ReadBody(kLocalBodyLimit);
  Result<SettingsChange> change = body.ok() ? ParseSettingsBody(*body) : Result<SettingsChange>(body.status());
  if (!change.ok()) return WriteJSON(400, ErrorAnswer("bad request"));
  if (change->pc_name) change->pc_name = CleanName(*change->pc_name);
  // The system's start entry first: when it cannot be changed, nothing is.
  if (change->start_with_windows && d_.SetAutoRun) {
    if (Status s = d_.SetAutoRun(*change->start_with_windows); !s.ok()) {
      return WriteJSON(500, ErrorAnswer(s.message()));
    }
  }
  // A failed save keeps the change in memory; the page is told ok either way.
  (void)d_.Cfg->Update([&](config::File& f) { ApplySettings(*change, &f.settings); });
  return WriteOK();
}

http::Response Server::LocalUnpair(http::Request& r) {
  RemovePhone(LenientText(r, "id"));
  return WriteOK();
}

http::Response Server::LocalMakePrivate(http::Request&) {
  const std::string address = IP();
  if (!IsIPv4(address) || !d_.MakePrivate) return WriteJSON(400, ErrorAnswer("no network to change"));
  if (Status s = d_.MakePrivate(address); !s.ok()) return WriteJSON(500, ErrorAnswer(s.message()));
  return WriteOK();
}

http::Response Server::LocalConnection(http::Request&) {
  const std::vector<std::string> ips = PhoneIPs();
  Json addresses = Json::array();
  for (const std::string& ip : ips) {
    std::map<std::string, Json> a{{"ip", ip}};
    const std::string name = d_.NetName ? d_.NetName(ip) : std::string();
    if (!name.empty()) a["network"] = name;
    addresses.push_back(SortedObject(std::move(a)));
  }
  Json refused = Json::array();
  for (const Refusal& r : Refusals()) refused.push_back(RefusalJson(r));
  const sys::FirewallReading fw = d_.Firewall ? d_.Firewall(d_.Cfg->GetSettings().port) : sys::FirewallReading{};

  std::map<std::string, Json> doc;
  doc["addresses"] = std::move(addresses);
  doc["firewall"] = fw.state;
  if (!fw.note.empty()) doc["firewallNote"] = fw.note;
  if (!fw.command.empty()) doc["firewallCommand"] = fw.command;
  doc["public"] = !ips.empty() && Network(ips.front()) == "public";
  doc["refused"] = std::move(refused);
  return WriteJSON(200, SortedObject(std::move(doc)));
}

http::Response Server::LocalFirewall(http::Request&) {
  if (!d_.FixFirewall) return WriteJSON(400, ErrorAnswer("no firewall to change"));
  if (Status s = d_.FixFirewall(d_.Cfg->GetSettings().port); !s.ok()) return WriteJSON(500, ErrorAnswer(s.message()));
  return WriteOK();
}

http::Response Server::LocalOpen(http::Request& r) {
  const std::optional<std::string> target = LinkTarget(LenientText(r, "what"));
  if (!target || !d_.OpenURL) return WriteJSON(400, ErrorAnswer("unknown link"));
  (void)d_.OpenURL(*target);  // the browser or shell reports its own failures
  return WriteOK();
}

void Server::SetUpdate(std::optional<Manifest> manifest) {
  std::lock_guard<std::mutex> lock(mu_);
  upd_ = std::move(manifest);
}

std::optional<Manifest> Server::Update() {
  std::lock_guard<std::mutex> lock(mu_);
  return upd_;
}

}  // namespace quillora::server
