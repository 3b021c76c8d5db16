#include "tools/phone/phone.h"

#include <algorithm>
#include <charconv>
#include <ostream>
#include <thread>
#include <utility>

#include "base/json_text.h"
#include "base/random.h"
#include "base/time.h"
#include "http/client.h"
#include "pair/pair.h"
#include "sys/sys.h"

namespace quillora::phone {
namespace {

constexpr char kDefaultName[] = "quillora-phone";
constexpr size_t kMaxRequestIDBytes = 64;

using Fields = std::vector<std::pair<std::string, std::string>>;

bool IsPhoneID(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsBase64URLText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Decimal digits only, no sign, within [lo, hi].
std::optional<int64_t> ParseBounded(std::string_view text, int64_t lo, int64_t hi) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte.
Result<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return Status::Error("bad escape in pair link");
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Status::Error("bad escape in pair link");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string TrimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The answer as a JSON object; a protocol error otherwise.
Result<Json> AnswerObject(const std::string& body) {
  Result<Json> j = ParseJson(body);
  if (!j.ok() || !j->is_object()) return Status::Error("the PC's answer is not a JSON object");
  return j;
}

std::string Member(const Json& obj, std::string_view name) {
  std::string v;
  (void)ReadMember(obj, name, &v);  // a member of another type reads as empty
  return v;
}

}  // namespace

// ---- State file --------------------------------------------------------------

Result<State> LoadState(const std::string& path) {
  bool not_found = false;
  Result<std::string> text = sys::ReadFile(path, &not_found);
  if (!text.ok()) {
    if (not_found) return State{};
    return Status::Wrap("state file " + path + ": ", text.status());
  }
  auto fail = [&](const std::string& why) { return Status::Error("state file " + path + ": " + why); };
  Result<Json> j = ParseJson(*text);
  if (!j.ok()) return fail(j.status().message());
  if (!j->is_object()) return fail("not a JSON object");
  State s;
  struct Text {
    const char* name;
    std::string* field;
  };
  for (const Text& t : {Text{"key", &s.key}, Text{"phone", &s.phone_id}, Text{"name", &s.name},
                        Text{"pcHost", &s.pc_host}, Text{"pcId", &s.pc_id}, Text{"pcKey", &s.pc_key},
                        Text{"pairKey", &s.pair_key}}) {
    if (Status st = ReadMember(*j, t.name, t.field); !st.ok()) return fail(st.message());
  }
  if (Status st = ReadMember(*j, "lastTime", &s.last_time); !st.ok()) return fail(st.message());

  if (!s.key.empty() && !pair::DecodeKey(s.key).ok()) return fail("bad key");
  if (!s.phone_id.empty() && !IsPhoneID(s.phone_id)) return fail("bad phone ID");
  if (s.HasIdentity() != (!s.key.empty() || !s.phone_id.empty())) return fail("key and phone ID go together");
  if (!s.pair_key.empty()) {
    Result<std::string> k = pair::DecodeBase64URL(s.pair_key);
    if (!k.ok() || k->size() != 32) return fail("bad pairing key");
  }
  if (!s.pc_host.empty() && !ParseHostPort(s.pc_host).ok()) return fail("bad PC address");
  if (s.Paired() && !s.HasIdentity()) return fail("paired without a key");
  return s;
}

Status SaveState(const std::string& path, const State& s) {
  Json j = Json::object();
  j["key"] = s.key;
  j["phone"] = s.phone_id;
  j["name"] = s.name;
  j["pcHost"] = s.pc_host;
  j["pcId"] = s.pc_id;
  j["pcKey"] = s.pc_key;
  j["pairKey"] = s.pair_key;
  j["lastTime"] = s.last_time;
  return Status::Wrap("state file " + path + ": ", sys::WriteFileAtomic(path, JsonIndented(j) + "\n"));
}

// ---- Addresses and links -------------------------------------------------------

Result<HostPort> ParseHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  auto bad = [&] { return Status::Error("bad address \"" + std::string(text) + "\": want HOST:PORT"); };
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::optional<int64_t> port = ParseBounded(text.substr(colon + 1), 1, 65535);
  if (!port) return bad();
  HostPort hp;
  hp.host = std::string(text.substr(0, colon));
  hp.port = static_cast<uint16_t>(*port);
  if (hp.host.find_first_of(" /#?@[]") != std::string::npos) return bad();
  return hp;
}

Result<PairLink> ParsePairLink(std::string_view link) {
  const size_t hash = link.find('#');
  if (hash == std::string_view::npos) return Status::Error("not a pair link: no \"#\"");
  std::string_view rest = link.substr(hash + 1);
  PairLink out;
  bool seen_c = false, seen_f = false, seen_h = false, seen_n = false;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    Result<std::string> name = FormDecode(pair.substr(0, eq));
    Result<std::string> value = FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name.ok()) return name.status();
    if (!value.ok()) return value.status();
    // The first of each name counts, as in the pairing page.
    auto take = [&](bool* seen, std::string* field) {
      if (!*seen) *field = *value;
      *seen = true;
    };
    if (*name == "c") take(&seen_c, &out.code);
    if (*name == "f") take(&seen_f, &out.fingerprint);
    if (*name == "h") take(&seen_h, &out.host);
    if (*name == "n") take(&seen_n, &out.name);
  }
  for (auto [letter, value] : {std::pair{"c", &out.code}, std::pair{"f", &out.fingerprint}, std::pair{"h", &out.host}}) {
    if (value->empty()) return Status::Error(std::string("pair link without \"") + letter + "\"");
  }
  return out;
}

// ---- Scans ---------------------------------------------------------------------

Result<std::string> ScanBody(const Scan& scan) {
  Json j = Json::object();
  j["id"] = scan.id;
  j["code"] = scan.code;
  if (!scan.format.empty()) j["format"] = scan.format;
  if (scan.raw_steps) {
    Result<Json> steps = ParseJson(*scan.raw_steps);
    if (!steps.ok()) return Status::Wrap("steps: ", steps.status());
    j["steps"] = *steps;
  } else if (!scan.steps.empty()) {
    Json steps = Json::array();
    for (const Step& s : scan.steps) {
      Json step = Json::object();
      step["t"] = s.t;
      if (!s.v.empty()) step["v"] = s.v;
      steps.push_back(std::move(step));
    }
    j["steps"] = std::move(steps);
  }
  return JsonCompact(j);
}

// ---- The simulator -------------------------------------------------------------

Simulator::Simulator(Env env) : env_(std::move(env)) {}

int64_t Simulator::NowMs() const { return env_.now_ms ? env_.now_ms() : Time::Now().UnixMillis(); }

Result<State> Simulator::Load() { return LoadState(env_.state_path); }

Status Simulator::EnsureIdentity(State* state, const std::string& name) {
  bool changed = false;
  if (!state->HasIdentity()) {
    Result<pair::PrivateKey> key = pair::NewKey();
    if (!key.ok()) return Status::Wrap("phone key: ", key.status());
    state->key = pair::EncodeKey(*key);
    state->phone_id = RandomHex(16);
    changed = true;
  }
  if (!name.empty() && name != state->name) {
    state->name = name;
    changed = true;
  }
  if (state->name.empty()) {
    state->name = kDefaultName;
    changed = true;
  }
  return changed ? SaveState(env_.state_path, *state) : Status::OK();
}

Result<Simulator::Answer> Simulator::Call(const HostPort& pc, const std::string& method, const std::string& path,
                                          const std::string& body, const Fields& headers, bool print) {
  http::ClientRequest req;
  req.host = pc.host;
  req.port = pc.port;
  req.method = method;
  req.target = path;
  req.body = body;
  req.timeout = env_.request_timeout;
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  Result<http::ClientReply> reply = http::Send(req);
  if (!reply.ok()) return reply.status();
  Answer a{reply->status, std::move(reply->body)};
  if (print) *env_.out << method << " " << path << " -> " << a.status << " " << TrimLineEnds(a.body) << "\n";
  env_.out->flush();
  return a;
}

namespace {

// "the PC answered 401: bad signature" from an error answer.
Status Refusal(int status, const std::string& body) {
  std::string why;
  Result<Json> j = ParseJson(body);
  if (j.ok() && j->is_object()) why = Member(*j, "error");
  if (why.empty()) why = TrimLineEnds(body);
  return Status::Error("the PC answered " + std::to_string(status) + (why.empty() ? "" : ": " + why));
}

}  // namespace

Result<Simulator::Hello> Simulator::GetHello(const HostPort& pc) {
  Result<Answer> a = Call(pc, "GET", "/api/hello", "", {});
  if (!a.ok()) return a.status();
  if (a->status != 200) return Refusal(a->status, a->body);
  Result<Json> j = AnswerObject(a->body);
  if (!j.ok()) return j.status();
  Hello h;
  h.pc_key = Member(*j, "key");
  h.pc_id = Member(*j, "pc");
  Result<std::string> bytes = pair::DecodeBase64URL(h.pc_key);
  if (!bytes.ok() || bytes->size() != pair::PrivateKey::kPublicSize || (*bytes)[0] != 0x04) {
    return Status::Error("the PC sent no valid public key");
  }
  h.key_bytes = std::move(*bytes);
  if (pair::PCIDOf(h.key_bytes) != h.pc_id) return Status::Error("the PC's ID does not belong to its key");
  return h;
}

namespace {

struct Derived {
  std::string public_key;  // the phone's, to send
  std::string pair_key;    // the per-phone key
};

Result<Derived> DeriveFor(const State& state, const std::string& pc_key, const std::string& pc_id) {
  Result<pair::PrivateKey> own = pair::DecodeKey(state.key);
  if (!own.ok()) return Status::Wrap("phone key: ", own.status());
  Result<std::string> k = pair::Derive(*own, pc_key, state.phone_id, pc_id);
  if (!k.ok()) return Status::Wrap("the PC's key cannot be used: ", k.status());
  return Derived{pair::PublicB64(*own), std::move(*k)};
}

std::string PairBody(const State& state, const Derived& d, const std::string& code) {
  Json j = Json::object();
  j["phone"] = state.phone_id;
  j["name"] = state.name;
  j["key"] = d.public_key;
  if (!code.empty()) j["code"] = code;
  return JsonCompact(j);
}

void Remember(State* state, const HostPort& pc, const std::string& pc_id, const std::string& pc_key,
              const Derived& d) {
  state->pc_host = pc.Text();
  state->pc_id = pc_id;
  state->pc_key = pc_key;
  state->pair_key = pair::EncodeBase64URL(d.pair_key);
}

// An approved answer must name the PC that said hello.
Status CheckSamePC(const Json& answer, const std::string& pc_id) {
  const std::string pc = Member(answer, "pc");
  if (!pc.empty() && pc != pc_id) return Status::Error("the PC's answer names another PC ID");
  return Status::OK();
}

}  // namespace

Status Simulator::PairByLink(std::string_view link_text, const std::string& name) {
  Result<PairLink> link = ParsePairLink(link_text);
  if (!link.ok()) return link.status();
  Result<HostPort> pc = ParseHostPort(link->host);
  if (!pc.ok()) return Status::Wrap("the pair link's PC address: ", pc.status());
  Result<State> state = Load();
  if (!state.ok()) return state.status();
  if (Status s = EnsureIdentity(&*state, name); !s.ok()) return s;

  Result<Hello> hello = GetHello(*pc);
  if (!hello.ok()) return hello.status();
  if (pair::Fingerprint(hello->key_bytes) != link->fingerprint) {
    return Status::Error("the PC's key does not match the pair link's fingerprint: not pairing");
  }
  Result<Derived> d = DeriveFor(*state, hello->pc_key, hello->pc_id);
  if (!d.ok()) return d.status();

  Result<Answer> a = Call(*pc, "POST", "/api/pair", PairBody(*state, *d, link->code), {});
  if (!a.ok()) return a.status();
  if (a->status != 200) return Refusal(a->status, a->body);
  Result<Json> j = AnswerObject(a->body);
  if (!j.ok()) return j.status();
  if (Member(*j, "status") != "approved") return Status::Error("the PC did not approve the pairing");
  if (Status s = CheckSamePC(*j, hello->pc_id); !s.ok()) return s;
  Remember(&*state, *pc, hello->pc_id, hello->pc_key, *d);
  return SaveState(env_.state_path, *state);
}

Status Simulator::PairByApproval(const HostPort& pc, const std::string& name, std::chrono::milliseconds timeout) {
  Result<State> state = Load();
  if (!state.ok()) return state.status();
  if (Status s = EnsureIdentity(&*state, name); !s.ok()) return s;

  Result<Hello> hello = GetHello(pc);
  if (!hello.ok()) return hello.status();
  Result<Derived> d = DeriveFor(*state, hello->pc_key, hello->pc_id);
  if (!d.ok()) return d.status();

  Result<Answer> a = Call(pc, "POST", "/api/pair", PairBody(*state, *d, ""), {});
  if (!a.ok()) return a.status();
  if (a->status != 202) return Refusal(a->status, a->body);
  Result<Json> j = AnswerObject(a->body);
  if (!j.ok()) return j.status();
  const std::string req = Member(*j, "req");
  if (req.empty() || req.size() > kMaxRequestIDBytes || !IsBase64URLText(req)) {
    return Status::Error("the PC's answer holds no valid request ID");
  }
  const std::string own_check = pair::CheckNumber(d->pair_key);
  *env_.out << "check number: " << own_check << "\n";
  env_.out->flush();
  const std::string pc_check = Member(*j, "check");
  if (pc_check != own_check) {
    return Status::Error("the PC shows check number \"" + pc_check + "\", this phone " + own_check +
                         ": the keys differ, not pairing");
  }

  const std::string path = "/api/pair/" + req;
  std::string last_seen;
  for (std::chrono::milliseconds waited{0}; waited < timeout; waited += env_.poll_interval) {
    if (env_.sleep) {
      env_.sleep(env_.poll_interval);
    } else {
      std::this_thread::sleep_for(env_.poll_interval);
    }
    Result<Answer> poll = Call(pc, "GET", path, "", {}, /*print=*/false);
    if (!poll.ok()) return poll.status();
    const std::string seen = std::to_string(poll->status) + " " + TrimLineEnds(poll->body);
    if (seen != last_seen) *env_.out << "GET " << path << " -> " << seen << "\n" << std::flush;
    last_seen = seen;
    if (poll->status == 404) return Status::Error("the pairing request expired");
    if (poll->status != 200) return Refusal(poll->status, poll->body);
    Result<Json> pj = AnswerObject(poll->body);
    if (!pj.ok()) return pj.status();
    const std::string status = Member(*pj, "status");
    if (status == "pending") continue;
    if (status == "denied") return Status::Error("the PC denied the pairing");
    if (status == "expired") return Status::Error("the pairing request expired");
    if (status != "approved") return Status::Error("the PC answered an unknown status \"" + status + "\"");
    if (Status s = CheckSamePC(*pj, hello->pc_id); !s.ok()) return s;
    Remember(&*state, pc, hello->pc_id, hello->pc_key, *d);
    return SaveState(env_.state_path, *state);
  }
  const std::string waited = timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + " seconds"
                                                         : std::to_string(timeout.count()) + " ms";
  return Status::Error("no decision on the PC within " + waited);
}

Result<Simulator::Answer> Simulator::Signed(State* state, const std::string& path, const std::string& body) {
  if (!state->Paired()) return Status::Error("not paired: run \"pair\" first");
  Result<HostPort> pc = ParseHostPort(state->pc_host);
  Result<std::string> key = pair::DecodeBase64URL(state->pair_key);
  if (!pc.ok() || !key.ok()) return Status::Error("state file " + env_.state_path + ": bad pairing");
  // The PC refuses a time that is not after the last one it accepted, so
  // the time is recorded before it is used: a crash after sending cannot
  // make the next run repeat it.
  const int64_t t = std::max(NowMs(), state->last_time + 1);
  state->last_time = t;
  if (Status s = SaveState(env_.state_path, *state); !s.ok()) return s;
  const Fields headers = {
      {"X-QL-Phone", state->phone_id},
      {"X-QL-Time", std::to_string(t)},
      {"X-QL-Sig", pair::Sign(*key, "POST", path, t, body)},
  };
  Result<Answer> a = Call(*pc, "POST", path, body, headers);
  if (!a.ok()) return a.status();
  if (a->status < 200 || a->status > 299) return Refusal(a->status, a->body);
  return a;
}

Status Simulator::SendScan(const Scan& scan) {
  Result<std::string> body = ScanBody(scan);
  if (!body.ok()) return body.status();
  Result<State> state = Load();
  if (!state.ok()) return state.status();
  Result<Answer> a = Signed(&*state, "/api/scan", *body);
  return a.ok() ? Status::OK() : a.status();
}

Status Simulator::QueryStatus() {
  Result<State> state = Load();
  if (!state.ok()) return state.status();
  Result<Answer> a = Signed(&*state, "/api/status", "");
  return a.ok() ? Status::OK() : a.status();
}

Status Simulator::UnpairPC() {
  Result<State> state = Load();
  if (!state.ok()) return state.status();
  Result<Answer> a = Signed(&*state, "/api/unpair", "");
  if (!a.ok()) return a.status();
  state->pc_host.clear();
  state->pc_id.clear();
  state->pc_key.clear();
  state->pair_key.clear();
  return SaveState(env_.state_path, *state);
}

// ---- Command line ----------------------------------------------------------------

std::string UsageText() {
  return R"(Usage:
  quillora-phone [--state FILE] pair LINK [--name NAME]
  quillora-phone [--state FILE] pair HOST:PORT [--name NAME] [--timeout SECONDS]
  quillora-phone [--state FILE] scan CODE [--id ID] [--format F] [--text T] [--tab] [--enter] [--steps JSON]
  quillora-phone [--state FILE] status
  quillora-phone [--state FILE] unpair
  quillora-phone --help

A phone simulator for Quillora for PC.

  pair LINK       pair with the pair link of the PC's QR code (the text after
                  "#" holds c, f, h, n); the PC's key must match the link.
  pair HOST:PORT  ask the PC at HOST:PORT to pair; prints the check number,
                  then waits up to --timeout seconds (default 150) for the
                  user to approve it on the PC.
  scan CODE       send a scan. Steps: by default one text step with CODE;
                  --text T, --tab and --enter add steps in the order given
                  (without --text, CODE comes first); --steps JSON sends the
                  JSON as the steps instead. --id defaults to a random ID.
  status          ask the paired PC for its name, version and pause state.
  unpair          remove this phone from the PC and forget the pairing.

  --state FILE    the phone's identity and pairing (default quillora-phone.json)
  --name NAME     the phone's name shown on the PC (kept in the state file)

Every answer of the PC is printed as "METHOD PATH -> STATUS BODY".
Exit status: 0 done, 1 a request failed or the PC refused, 2 bad usage.
)";
}

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 150;
constexpr int64_t kMaxTimeoutSeconds = 24 * 3600;

struct UsageError {
  std::string message;
};

// One command's words after the command name: its options (with or
// without a value, in the order given) and its positional arguments.
struct Words {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
};

// `with_value` and `flags` name the options the command knows.
std::optional<UsageError> SplitWords(const std::vector<std::string>& args, size_t from,
                                     const std::vector<std::string>& with_value,
                                     const std::vector<std::string>& flags, Words* out) {
  bool options_end = false;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      out->options.emplace_back(a, "");
    } else if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) {
      if (i + 1 >= args.size()) return UsageError{a + " needs a value"};
      out->options.emplace_back(a, args[++i]);
    } else {
      return UsageError{"unknown option " + a};
    }
  }
  return std::nullopt;
}

const std::string* Last(const Words& w, std::string_view name) {
  const std::string* v = nullptr;
  for (const auto& [n, value] : w.options) {
    if (n == name) v = &value;
  }
  return v;
}

int UsageFailure(std::ostream& err, const std::string& message) {
  err << "quillora-phone: " << message << "\nRun \"quillora-phone --help\" for usage.\n";
  return kExitUsage;
}

int Outcome(std::ostream& err, const Status& s) {
  if (s.ok()) return kExitOK;
  err << "quillora-phone: " << s.message() << "\n";
  return kExitFailed;
}

int RunPair(const std::vector<std::string>& args, size_t from, Simulator& sim, std::ostream& err) {
  Words w;
  if (auto e = SplitWords(args, from, {"--name", "--timeout"}, {}, &w)) return UsageFailure(err, e->message);
  if (w.positional.size() != 1) return UsageFailure(err, "pair takes one LINK or HOST:PORT");
  const std::string& target = w.positional[0];
  const std::string* name = Last(w, "--name");
  const std::string* timeout_text = Last(w, "--timeout");
  if (target.find('#') != std::string::npos || target.find("://") != std::string::npos) {
    if (timeout_text) return UsageFailure(err, "--timeout applies to pairing by HOST:PORT");
    return Outcome(err, sim.PairByLink(target, name ? *name : ""));
  }
  Result<HostPort> pc = ParseHostPort(target);
  if (!pc.ok()) return UsageFailure(err, pc.status().message());
  int64_t seconds = kDefaultTimeoutSeconds;
  if (timeout_text) {
    std::optional<int64_t> t = ParseBounded(*timeout_text, 1, kMaxTimeoutSeconds);
    if (!t) return UsageFailure(err, "--timeout wants whole seconds from 1 to " + std::to_string(kMaxTimeoutSeconds));
    seconds = *t;
  }
  return Outcome(err, sim.PairByApproval(*pc, name ? *name : "", std::chrono::seconds(seconds)));
}

int RunScan(const std::vector<std::string>& args, size_t from, Simulator& sim, std::ostream& err) {
  Words w;
  if (auto e = SplitWords(args, from, {"--id", "--format", "--text", "--steps"}, {"--tab", "--enter"}, &w)) {
    return UsageFailure(err, e->message);
  }
  if (w.positional.size() != 1) return UsageFailure(err, "scan takes one CODE");
  Scan scan;
  scan.code = w.positional[0];
  scan.id = RandomHex(8);
  bool has_text = false, has_step_flag = false;
  for (const auto& [name, value] : w.options) {
    if (name == "--id") scan.id = value;
    if (name == "--format") scan.format = value;
    if (name == "--steps") scan.raw_steps = value;
    if (name == "--text") scan.steps.push_back({"text", value}), has_text = true;
    if (name == "--tab") scan.steps.push_back({"tab", ""});
    if (name == "--enter") scan.steps.push_back({"enter", ""});
    has_step_flag = has_step_flag || name == "--text" || name == "--tab" || name == "--enter";
  }
  if (scan.raw_steps && has_step_flag) return UsageFailure(err, "--steps replaces --text, --tab and --enter");
  if (scan.raw_steps && !ParseJson(*scan.raw_steps).ok()) return UsageFailure(err, "--steps is not JSON");
  if (!scan.raw_steps && !has_text) scan.steps.insert(scan.steps.begin(), Step{"text", scan.code});
  return Outcome(err, sim.SendScan(scan));
}

}  // namespace

int Run(const std::vector<std::string>& args, Env env, std::ostream& err) {
  if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
      args.end()) {
    *env.out << UsageText();
    return kExitOK;
  }
  size_t i = 0;
  while (i < args.size() && args[i] == "--state") {
    if (i + 1 >= args.size()) return UsageFailure(err, "--state needs a value");
    env.state_path = args[i + 1];
    i += 2;
  }
  if (i == args.size()) return UsageFailure(err, "no command");
  const std::string command = args[i++];
  if (env.state_path.empty()) return UsageFailure(err, "--state needs a file name");
  Simulator sim(env);
  if (command == "pair") return RunPair(args, i, sim, err);
  if (command == "scan") return RunScan(args, i, sim, err);
  if (command == "status" || command == "unpair") {
    if (i != args.size()) return UsageFailure(err, command + " takes no arguments");
    return Outcome(err, command == "status" ? sim.QueryStatus() : sim.UnpairPC());
  }
  return UsageFailure(err, "unknown command \"" + command + "\"");
}

}  // namespace quillora::phone
