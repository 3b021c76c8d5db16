// The scan endpoint and the phone status.
#include "base/json_text.h"
#include "server/json_answer.h"
#include "server/keys.h"
#include "server/server.h"

namespace quillora::server {
namespace {

constexpr char kPausedMessage[] = "Typing is paused on the PC (tray icon > Resume typing).";
constexpr char kEmptyMessage[] = "The scan was empty.";

Json BadRequest() { return Json{{"error", "bad request"}}; }

// A missing or null list leaves steps untouched and counts as success. A null element still adds a
// default Step, so the later ones keep their positions. On an error the steps read so far stay in
// the vector; ParseScanBody then drops the whole body.
Status ReadSteps(const Json& obj, std::vector<format::Step>* steps) {
  const Json* m = FindMember(obj, "steps");
  if (m == nullptr || m->is_null()) return Status::OK();
  if (!m->is_array()) return Status::Error("json: member \"steps\" is not a list");
  for (const Json& e : *m) {
    format::Step st;
    if (!e.is_null()) {
      if (!e.is_object()) return Status::Error("json: a step is not an object");
      if (Status s = ReadMember(e, "t", &st.t); !s.ok()) return s;
      if (Status s = ReadMember(e, "v", &st.v); !s.ok()) return s;
    }
    steps->push_back(std::move(st));
  }
  return Status::OK();
}

}  // namespace

// Uses the local calendar, so the daily count in TypeScan turns over at local midnight, not at
// midnight UTC. Keys are compared as plain text, hence the fixed zero padding.
std::string DayKey(const Time& t) {
  const Time::Civil c = sys::LocalTime(t).ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

Json ToJson(const ScanResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (!r.message.empty()) j["message"] = r.message;
  if (!r.typed.empty()) j["typed"] = r.typed;
  return j;
}

Result<ScanBody> ParseScanBody(std::string_view text) {
  Result<Json> j = ParseJson(text);
  if (!j.ok()) return j.status();
  ScanBody b;
  if (j->is_null()) return b;
  if (!j->is_object()) return Status::Error("json: the scan is not an object");
  for (auto [name, out] : {std::pair{"id", &b.id}, {"code", &b.code}, {"format", &b.format}}) {
    if (Status s = ReadMember(*j, name, out); !s.ok()) return s;
  }
  if (Status s = ReadSteps(*j, &b.steps); !s.ok()) return s;
  // The id becomes part of a key held in seen_, so this bound and kSeenLimit together limit what
  // that table holds.
  if (b.id.size() > kMaxScanIDBytes) return Status::Error("scan id too long");
  if (!IsLoggableFormat(b.format)) return Status::Error("scan format too long or not text");
  return b;
}

http::Response Server::Scan(http::Request&, const config::Phone& phone, const std::string& body) {
  Result<ScanBody> sb = ParseScanBody(body);
  if (!sb.ok()) return WriteJSON(400, BadRequest());
  if (Status s = format::Validate(sb->code, sb->steps); !s.ok()) return WriteJSON(400, Json{{"error", s.message()}});

  // The phone's id is in the key so that two phones that pick the same scan id don't get each
  // other's answers.
  const std::string key = phone.id + "/" + sb->id;
  std::promise<ScanResult> answered;
  if (!sb->id.empty()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) {
      // A copy the phone sent again, perhaps while the first is still
      // being typed: it gets the first one's answer once there is one.
      const std::shared_future<ScanResult> first = it->second;
      // get() blocks until the first copy is answered, which can take a whole typing run; holding
      // mu_ that long would stall the other scans that need it.
      lock.unlock();
      return WriteJSON(200, ToJson(first.get()));
    }
    // Lookup and insertion share one hold of mu_, so of two copies arriving together one types and
    // the other waits. Whatever the outcome, paused or blocked included, it is the answer to that
    // id until the entry is evicted.
    seen_.emplace(key, answered.get_future().share());
    seen_q_.push_back(key);
    if (seen_q_.size() > kSeenLimit) {
      seen_.erase(seen_q_.front());
      seen_q_.pop_front();
    }
  }
  ScanResult result;
  ScanSaves saves;
  {
    std::lock_guard<std::mutex> typing(type_mu_);
    result = TypeScan(phone, *sb, &saves);
  }
  // Written with the typing lock released, so that the next scan types
  // meanwhile; the log keeps the typing order all the same, as entries are
  // added under the lock. The answer still waits for both saves.
  if (saves.usage.valid()) (void)saves.usage.get();
  saves.log.Save();
  // Set after the saves, so a waiting copy isn't answered earlier than the original.
  answered.set_value(result);
  return WriteJSON(200, ToJson(result));
}

ScanResult Server::TypeScan(const config::Phone& phone, const ScanBody& body, ScanSaves* saves) {
  const Time t = Now();
  const config::File f = d_.Cfg->Get();
  LogEntry entry;
  entry.at = t.UTC();
  entry.code = format::Clean(body.code);
  entry.format = body.format;
  entry.phone = phone.name;

  ScanResult r;
  if (f.settings.paused) {
    r.reason = "paused";
    r.message = kPausedMessage;
    entry.status = "paused";
    saves->log = AddLog(entry);
    return r;
  }
  const std::vector<format::Step> plan = format::Plan(body.code, body.steps);
  // An empty plan is neither logged nor counted; saves->log stays a default snapshot, whose Save
  // does nothing.
  if (plan.empty()) {
    r.reason = "empty";
    r.message = kEmptyMessage;
    return r;
  }
  // Read before typing, since the keys sent may themselves change the window in front.
  if (d_.Foreground) entry.window = d_.Foreground();
  const Status typed = d_.Typer
                           ? d_.Typer->Type(KeysOf(plan), f.settings.key_delay_ms, f.settings.typing_method)
                           : Status::Error("Quillora can't type on this system.");
  // Filled in before the result is checked, so a failed attempt is logged with what was to be
  // typed.
  entry.typed = format::Preview(plan);
  if (!typed.ok()) {
    r.reason = "blocked";
    r.message = typed.message();
    entry.status = "error";
    entry.error = typed.message();
    saves->log = AddLog(entry);
    return r;
  }
  const std::string day = DayKey(t);
  saves->usage = d_.Cfg->UpdateAsync([&](config::File& file) {
    // A stored day other than today's restarts the daily count: 7 scans from yesterday become 0
    // and then 1, while total goes on growing.
    if (file.usage.day != day) {
      file.usage.day = day;
      file.usage.scans = 0;
    }
    file.usage.scans++;
    file.usage.total++;
    for (config::Phone& p : file.phones) {
      if (p.id == phone.id) p.scans++;
    }
  });
  r.ok = true;
  r.typed = entry.typed;
  entry.status = "typed";
  saves->log = AddLog(entry);
  return r;
}

Json Server::StatusMap() const {
  const config::Settings settings = d_.Cfg->GetSettings();
  return Json{{"name", PCNameOf(settings)}, {"paused", settings.paused}, {"pc", PCID()}, {"v", d_.Version}};
}

http::Response Server::PhoneStatus(http::Request&, const config::Phone&, const std::string&) {
  return WriteJSON(200, StatusMap());
}

}  // namespace quillora::server
