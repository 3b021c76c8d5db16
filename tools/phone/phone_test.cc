#include "tools/phone/phone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/testing.h"
#include "base/time.h"
#include "http/http.h"
#include "pair/pair.h"

namespace quillora::phone {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The phone API of a PC, as far as the simulator uses it, with the real
// pairing cryptography: it derives the per-phone key from what the phone
// sends and verifies every signed request with pair::Verify.
class FakePC {
 public:
  // What the user does on the PC with a pending request.
  enum class Decision { kApprove, kDeny, kExpire, kNever };

  struct SignedCall {
    std::string path;
    std::string body;
    int64_t time = 0;
  };

  FakePC() {
    key_ = *pair::NewKey();
    pc_id_ = pair::PCIDOf(pair::PublicKeyBytes(key_));
    Router router;
    router.Handle("GET", "/api/hello", [this](Request&) { return Hello(); });
    router.Handle("POST", "/api/pair", [this](Request& r) { return Pair(r); });
    router.Handle("GET", "/api/pair/{id}", [this](Request& r) { return Poll(r); });
    for (const char* path : {"/api/scan", "/api/status", "/api/unpair"}) {
      router.Handle("POST", path, [this](Request& r) { return Signed(r); });
    }
    auto l = http::Listen("127.0.0.1", 0, http::Limits(), router);
    EXPECT_TRUE(l.ok()) << l.status().message();
    if (l.ok()) listener_ = std::move(l).value();
  }

  uint16_t Port() const { return listener_ ? listener_->Port() : 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Fingerprint() const { return pair::Fingerprint(pair::PublicKeyBytes(key_)); }
  const std::string& PCID() const { return pc_id_; }
  std::string PublicKey() const { return pair::PublicB64(key_); }
  void Stop() { listener_->Stop(); }

  std::string Link(const std::string& fingerprint) const {
    return "https://quillora.example/pc/pair/#c=" + kCode + "&f=" + fingerprint + "&h=127.0.0.1%3A" +
           std::to_string(Port()) + "&n=Test+PC";
  }

  void SetDecision(Decision d, int after_polls) {
    std::lock_guard<std::mutex> lock(mu_);
    decision_ = d;
    decide_after_ = after_polls;
  }
  void SetWrongCheck() {
    std::lock_guard<std::mutex> lock(mu_);
    wrong_check_ = true;
  }
  void ForgetPhones() {
    std::lock_guard<std::mutex> lock(mu_);
    phones_.clear();
  }

  // What the PC received.
  std::vector<Json> PairBodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return pair_bodies_;
  }
  int Polls() {
    std::lock_guard<std::mutex> lock(mu_);
    return polls_;
  }
  std::vector<SignedCall> SignedCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return signed_;
  }
  // The per-phone key stored for `phone_id`; empty when not paired.
  std::string PhoneKey(const std::string& phone_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = phones_.find(phone_id);
    return it == phones_.end() ? "" : it->second.key;
  }

  inline static const std::string kCode = "c0de-C0DE_c0de12";

 private:
  using Request = http::Request;
  using Response = http::Response;
  using Router = http::Router;

  struct Phone {
    std::string key;
    int64_t last_time = 0;
  };
  struct Pending {
    std::string phone_id;
    std::string key;
    std::string status = "pending";
  };

  static Response JSON(int status, const Json& j) {
    Response r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json");
    r.body = JsonCompact(j) + "\n";
    return r;
  }

  Response Hello() {
    return JSON(200, Json{{"app", "quillora-pc"}, {"channel", "web"}, {"key", PublicKey()}, {"name", "Test PC"},
                          {"network", "unknown"}, {"pc", pc_id_}, {"proto", 1}, {"v", "1.0.0"}});
  }

  Response Pair(Request& r) {
    auto body = r.ReadBody(8192);
    auto j = body.ok() ? ParseJson(*body) : Result<Json>(Status::Error("unread"));
    if (!j.ok() || !j->is_object()) return JSON(400, {{"error", "bad request"}});
    std::string phone, key, code;
    (void)ReadMember(*j, "phone", &phone);
    (void)ReadMember(*j, "key", &key);
    (void)ReadMember(*j, "code", &code);
    std::lock_guard<std::mutex> lock(mu_);
    pair_bodies_.push_back(*j);
    auto derived = pair::Derive(key_, key, phone, pc_id_);
    if (!derived.ok()) return JSON(400, {{"error", derived.status().message()}});
    if (!code.empty()) {
      if (code != kCode) {
        return JSON(403, {{"cause", "code"}, {"error", "this pairing code has expired: scan the new code on the PC"}});
      }
      phones_[phone] = Phone{*derived, 0};
      return JSON(200, {{"name", "Test PC"}, {"pc", pc_id_}, {"req", pair::NewID()}, {"status", "approved"}});
    }
    const std::string req = pair::NewID();
    pending_[req] = Pending{phone, *derived};
    std::string check = pair::CheckNumber(*derived);
    if (wrong_check_) check = check == "0000" ? "0001" : "0000";
    return JSON(202, {{"check", check}, {"name", "Test PC"}, {"pc", pc_id_}, {"req", req}, {"status", "pending"}});
  }

  Response Poll(Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    ++polls_;
    auto it = pending_.find(r.Param("id"));
    if (it == pending_.end()) return JSON(404, {{"status", "expired"}});
    Pending& p = it->second;
    if (p.status == "pending" && polls_ >= decide_after_) {
      switch (decision_) {
        case Decision::kApprove:
          p.status = "approved";
          phones_[p.phone_id] = Phone{p.key, 0};
          break;
        case Decision::kDeny:
          p.status = "denied";
          break;
        case Decision::kExpire:
          pending_.erase(it);
          return JSON(404, {{"status", "expired"}});
        case Decision::kNever:
          break;
      }
    }
    return JSON(200, {{"name", "Test PC"}, {"pc", pc_id_}, {"status", p.status}});
  }

  Response Signed(Request& r) {
    auto body = r.ReadBody(65536);
    if (!body.ok()) return JSON(400, {{"error", "bad body"}});
    std::lock_guard<std::mutex> lock(mu_);
    auto phone = phones_.find(r.Header("X-QL-Phone"));
    if (phone == phones_.end()) {
      return JSON(401, {{"cause", "unpaired"}, {"error", "this phone isn't paired with this PC"}});
    }
    auto t = pair::Verify(phone->second.key, r.Method(), r.Path(), r.Header("X-QL-Time"), r.Header("X-QL-Sig"), *body,
                          phone->second.last_time, Time::Now());
    if (!t.ok()) {
      return JSON(401, {{"cause", t.status().Is(pair::ErrClockSkew) ? "clock" : "auth"},
                        {"error", t.status().message()}});
    }
    phone->second.last_time = *t;
    signed_.push_back({r.Path(), *body, *t});
    if (r.Path() == "/api/unpair") {
      phones_.erase(phone);
      return JSON(200, {{"ok", true}});
    }
    if (r.Path() == "/api/status") {
      return JSON(200, {{"name", "Test PC"}, {"paused", false}, {"pc", pc_id_}, {"v", "1.0.0"}});
    }
    return JSON(200, {{"ok", true}, {"typed", "scan"}});
  }

  pair::PrivateKey key_;
  std::string pc_id_;
  std::mutex mu_;
  std::map<std::string, Phone> phones_;
  std::map<std::string, Pending> pending_;
  std::vector<Json> pair_bodies_;
  std::vector<SignedCall> signed_;
  Decision decision_ = Decision::kApprove;
  int decide_after_ = 2;
  bool wrong_check_ = false;
  int polls_ = 0;
  std::unique_ptr<http::Listener> listener_;
};

// gtest's regular expressions are too simple for this under Windows.
bool IsLowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class PhoneTest : public ::testing::Test {
 protected:
  Env MakeEnv(std::ostream* out) {
    Env env;
    env.state_path = state_path_;
    env.out = out;
    env.now_ms = now_ms_;
    env.sleep = [](std::chrono::milliseconds) {};  // polls follow each other at once
    env.poll_interval = 10ms;
    return env;
  }

  Outcome Cmd(std::vector<std::string> args) {
    std::ostringstream out, err;
    Outcome o;
    o.code = phone::Run(args, MakeEnv(&out), err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  State Saved() {
    auto s = LoadState(state_path_);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : State{};
  }

  void PairByLink() {
    Outcome o = Cmd({"pair", pc_.Link(pc_.Fingerprint())});
    ASSERT_EQ(o.code, 0) << o.err;
  }

  quillora::testing::TempDir dir_;
  std::string state_path_ = dir_.file("phone.json");
  std::function<int64_t()> now_ms_;  // the system clock unless a test sets it
  FakePC pc_;
};

TEST_F(PhoneTest, PairByLinkThenSignedRequests) {
  Outcome paired = Cmd({"--state", state_path_, "pair", pc_.Link(pc_.Fingerprint()), "--name", "Test Phone"});
  ASSERT_EQ(paired.code, 0) << paired.err;
  EXPECT_THAT(paired.out, HasSubstr("GET /api/hello -> 200 {\"app\":\"quillora-pc\""));
  EXPECT_THAT(paired.out, HasSubstr("POST /api/pair -> 200 {\"name\":\"Test PC\",\"pc\":\"" + pc_.PCID()));

  // The PC got the phone's identity and the link's code, and both sides
  // hold the same per-phone key.
  State s = Saved();
  ASSERT_EQ(pc_.PairBodies().size(), 1u);
  const Json body = pc_.PairBodies()[0];
  EXPECT_EQ(body.value("phone", ""), s.phone_id);
  EXPECT_TRUE(IsLowerHex(s.phone_id, 32)) << s.phone_id;
  EXPECT_EQ(body.value("name", ""), "Test Phone");
  EXPECT_EQ(body.value("code", ""), FakePC::kCode);
  EXPECT_EQ(body.value("key", ""), pair::PublicB64(*pair::DecodeKey(s.key)));
  EXPECT_EQ(s.name, "Test Phone");
  EXPECT_EQ(s.pc_host, pc_.Address());
  EXPECT_EQ(s.pc_id, pc_.PCID());
  EXPECT_EQ(s.pc_key, pc_.PublicKey());
  EXPECT_EQ(*pair::DecodeBase64URL(s.pair_key), pc_.PhoneKey(s.phone_id));

  Outcome scan = Cmd({"scan", "4006381333931", "--id", "s-1", "--format", "EAN_13", "--tab", "--enter"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_THAT(scan.out, HasSubstr("POST /api/scan -> 200 {\"ok\":true,\"typed\":\"scan\"}"));
  Outcome status = Cmd({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("POST /api/status -> 200 {\"name\":\"Test PC\",\"paused\":false"));

  // Each request passed pair::Verify on the PC, so it was signed over this
  // exact path and body with the per-phone key.
  auto calls = pc_.SignedCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/scan");
  EXPECT_EQ(calls[0].body,
            R"({"id":"s-1","code":"4006381333931","format":"EAN_13","steps":[{"t":"text","v":"4006381333931"},)"
            R"({"t":"tab"},{"t":"enter"}]})");
  EXPECT_EQ(calls[1].path, "/api/status");
  EXPECT_EQ(calls[1].body, "");
  EXPECT_LT(calls[0].time, calls[1].time);
  EXPECT_EQ(Saved().last_time, calls[1].time);

  // No secret reaches the output.
  for (const Outcome* o : {&paired, &scan, &status}) {
    EXPECT_THAT(o->out, Not(HasSubstr(s.key)));
    EXPECT_THAT(o->out, Not(HasSubstr(s.pair_key)));
  }

  Outcome unpaired = Cmd({"unpair"});
  ASSERT_EQ(unpaired.code, 0) << unpaired.err;
  EXPECT_THAT(unpaired.out, HasSubstr("POST /api/unpair -> 200 {\"ok\":true}"));
  EXPECT_EQ(pc_.PhoneKey(s.phone_id), "");
  State after = Saved();
  EXPECT_FALSE(after.Paired());
  EXPECT_EQ(after.phone_id, s.phone_id);  // the identity stays for the next pairing
  EXPECT_EQ(after.key, s.key);

  Outcome again = Cmd({"status"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("not paired"));
}

TEST_F(PhoneTest, PairByLinkRefusals) {
  auto other = *pair::NewKey();
  struct Row {
    const char* what;
    std::string link;
    std::string error;
    bool pair_sent;
  };
  const std::vector<Row> rows = {
      {"fingerprint of another key", pc_.Link(pair::Fingerprint(pair::PublicKeyBytes(other))),
       "the PC's key does not match the pair link's fingerprint", false},
      {"wrong code",
       "https://quillora.example/pc/pair/#c=used&f=" + pc_.Fingerprint() + "&h=" + pc_.Address() + "&n=PC",
       "the PC answered 403: this pairing code has expired: scan the new code on the PC", true},
      {"no address in the link", "https://quillora.example/pc/pair/#c=x&f=" + pc_.Fingerprint() + "&h=%3A8790",
       "the pair link's PC address: bad address \":8790\"", false},
      {"not a link", "https://quillora.example/pc/pair/", "not a pair link", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before = pc_.PairBodies().size();
    Outcome o = Cmd({"pair", row.link});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr(row.error));
    EXPECT_EQ(pc_.PairBodies().size(), before + (row.pair_sent ? 1 : 0));
    EXPECT_FALSE(Saved().Paired());
  }
}

TEST_F(PhoneTest, PairByApproval) {
  struct Row {
    const char* what;
    FakePC::Decision decision;
    bool wrong_check;
    int code;
    std::string error;
    int polls;  // polls the PC saw
  };
  const std::vector<Row> rows = {
      {"approved", FakePC::Decision::kApprove, false, 0, "", 3},
      {"denied", FakePC::Decision::kDeny, false, 1, "the PC denied the pairing", 3},
      {"expired", FakePC::Decision::kExpire, false, 1, "the pairing request expired", 3},
      {"no decision", FakePC::Decision::kNever, false, 1, "no decision on the PC within 50 ms", 5},
      {"check numbers differ", FakePC::Decision::kApprove, true, 1, "the keys differ, not pairing", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakePC pc;
    pc.SetDecision(row.decision, 3);
    if (row.wrong_check) pc.SetWrongCheck();
    quillora::testing::TempDir dir;
    std::ostringstream out;
    Env env = MakeEnv(&out);
    env.state_path = dir.file("phone.json");
    Status s = Simulator(env).PairByApproval({"127.0.0.1", pc.Port()}, "Desk Phone", 50ms);  // 5 polls at most
    EXPECT_EQ(s.ok() ? 0 : 1, row.code) << s.message();
    if (!row.error.empty()) {
      EXPECT_THAT(s.message(), HasSubstr(row.error));
    }
    EXPECT_EQ(pc.Polls(), row.polls);

    auto state = LoadState(env.state_path);
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(pc.PairBodies().size(), 1u);
    EXPECT_FALSE(pc.PairBodies()[0].contains("code"));
    const std::string phone_key = pc.PhoneKey(state->phone_id);
    EXPECT_EQ(state->Paired(), row.code == 0);
    if (row.code == 0) {
      EXPECT_EQ(*pair::DecodeBase64URL(state->pair_key), phone_key);
      EXPECT_THAT(out.str(), HasSubstr("check number: " + pair::CheckNumber(phone_key) + "\n"));
      // The unchanged "pending" answers are printed once.
      const std::string pending = "{\"name\":\"Test PC\",\"pc\":\"" + pc.PCID() + "\",\"status\":\"pending\"}";
      const std::string text = out.str();
      EXPECT_EQ(text.find(pending), text.rfind(pending));
      EXPECT_THAT(text, HasSubstr("\"status\":\"approved\"}"));
    }
  }
}

TEST_F(PhoneTest, RequestTimesOnlyIncrease) {
  PairByLink();
  const int64_t base = Time::Now().UnixMillis() - 60000;
  // A clock that stands still, then goes back, then jumps ahead: every
  // run, each a fresh process as far as the state goes, still sends a
  // later time than the one before, which the PC's replay check demands.
  std::vector<int64_t> clock = {base, base, base - 5000, base + 30000, base + 30000};
  size_t tick = 0;
  now_ms_ = [&] { return clock[std::min(tick, clock.size() - 1)]; };
  for (tick = 0; tick < clock.size(); ++tick) {
    Outcome o = Cmd({"status"});
    ASSERT_EQ(o.code, 0) << o.err;
  }
  std::vector<int64_t> times;
  for (const auto& c : pc_.SignedCalls()) times.push_back(c.time);
  EXPECT_EQ(times, (std::vector<int64_t>{base, base + 1, base + 2, base + 30000, base + 30001}));

  // A state file whose last time lies ahead of the clock keeps counting
  // from it.
  State s = Saved();
  s.last_time = base + 40000;
  ASSERT_TRUE(SaveState(state_path_, s).ok());
  ASSERT_EQ(Cmd({"status"}).code, 0);
  EXPECT_EQ(pc_.SignedCalls().back().time, base + 40001);
}

TEST_F(PhoneTest, ScanSteps) {
  PairByLink();
  struct Row {
    std::vector<std::string> args;
    std::string body;
  };
  const std::vector<Row> rows = {
      {{"scan", "A1", "--id", "x"}, R"({"id":"x","code":"A1","steps":[{"t":"text","v":"A1"}]})"},
      {{"scan", "A1", "--id", "x", "--enter", "--tab"},
       R"({"id":"x","code":"A1","steps":[{"t":"text","v":"A1"},{"t":"enter"},{"t":"tab"}]})"},
      {{"scan", "A1", "--text", "A", "--tab", "--id", "x", "--text", "B c", "--enter"},
       R"({"id":"x","code":"A1","steps":[{"t":"text","v":"A"},{"t":"tab"},{"t":"text","v":"B c"},{"t":"enter"}]})"},
      {{"scan", "A1", "--id", "x", "--steps", R"([{"t":"TAB"}])"}, R"({"id":"x","code":"A1","steps":[{"t":"TAB"}]})"},
      {{"scan", "--id", "", "--", "-5"}, R"({"id":"","code":"-5","steps":[{"t":"text","v":"-5"}]})"},
      {{"scan", "caf\xC3\xA9 <&>", "--id", "x", "--format", "QR_CODE"},
       R"({"id":"x","code":"café \u003c\u0026\u003e","format":"QR_CODE","steps":[{"t":"text","v":"café \u003c\u0026\u003e"}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Outcome o = Cmd(row.args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(pc_.SignedCalls().back().body, row.body);
  }
  // Without --id each scan gets an ID of its own, so the PC types it again.
  ASSERT_EQ(Cmd({"scan", "A1"}).code, 0);
  ASSERT_EQ(Cmd({"scan", "A1"}).code, 0);
  auto calls = pc_.SignedCalls();
  auto id_of = [](const std::string& body) { return ParseJson(body)->value("id", ""); };
  const std::string first = id_of(calls[calls.size() - 2].body), second = id_of(calls.back().body);
  EXPECT_TRUE(IsLowerHex(first, 16)) << first;
  EXPECT_NE(first, second);
}

TEST_F(PhoneTest, Failures) {
  // The PC forgot the phone: its answer is the message.
  PairByLink();
  pc_.ForgetPhones();
  Outcome forgotten = Cmd({"scan", "A"});
  EXPECT_EQ(forgotten.code, 1);
  EXPECT_EQ(forgotten.err, "quillora-phone: the PC answered 401: this phone isn't paired with this PC\n");
  EXPECT_THAT(forgotten.out, HasSubstr("POST /api/scan -> 401 {\"cause\":\"unpaired\""));

  // The PC is gone.
  const std::string address = pc_.Address();
  pc_.Stop();
  Outcome down = Cmd({"status"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "quillora-phone: connect " + address + ": connection refused\n");

  // A state file that this program did not write.
  quillora::testing::WriteAll(state_path_, R"({"key":"not a key","phone":"00"})");
  Outcome broken = Cmd({"status"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, HasSubstr("state file " + state_path_ + ": bad key"));
}

TEST_F(PhoneTest, Usage) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--state"},
      {"fly"},
      {"scan"},
      {"scan", "a", "b"},
      {"scan", "a", "--id"},
      {"scan", "a", "--steps", "[{"},
      {"scan", "a", "--steps", "[]", "--tab"},
      {"scan", "a", "--color", "red"},
      {"pair"},
      {"pair", "pc.local"},
      {"pair", "pc.local:0"},
      {"pair", "pc.local:65536"},
      {"pair", "pc.local:8790", "--timeout", "0"},
      {"pair", "pc.local:8790", "--timeout", "-1"},
      {"pair", "https://x/pc/pair/#c=a&f=b&h=c%3A1", "--timeout", "5"},
      {"status", "now"},
      {"unpair", "--name", "x"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = Cmd(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_THAT(o.err, HasSubstr("Run \"quillora-phone --help\" for usage."));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(pc_.PairBodies().empty());
  EXPECT_FALSE(quillora::testing::Exists(state_path_));

  Outcome help = Cmd({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("quillora-phone [--state FILE] pair HOST:PORT [--name NAME] [--timeout SECONDS]"));
}

TEST(PairLinkTest, Parse) {
  auto link = ParsePairLink("https://quillora.example/pc/pair/#c=ab-_CD&f=ungWv48Bz-pBQUDe&h=192.168.1.20%3A8790&n=My+PC%C3%A9%2B");
  ASSERT_TRUE(link.ok()) << link.status().message();
  EXPECT_EQ(link->code, "ab-_CD");
  EXPECT_EQ(link->fingerprint, "ungWv48Bz-pBQUDe");
  EXPECT_EQ(link->host, "192.168.1.20:8790");
  EXPECT_EQ(link->name, "My PC\xC3\xA9+");

  struct Row {
    const char* link;
    const char* error;
  };
  const std::vector<Row> bad = {
      {"c=a&f=b&h=c%3A1", "not a pair link: no \"#\""},
      {"#f=b&h=c%3A1", "pair link without \"c\""},
      {"#c=a&h=c%3A1", "pair link without \"f\""},
      {"#c=a&f=b", "pair link without \"h\""},
      {"#c=a&f=b&h=", "pair link without \"h\""},
      {"#c=a&f=b&h=c%3", "bad escape in pair link"},
      {"#c=a&f=b&h=c%zz1", "bad escape in pair link"},
  };
  for (const Row& row : bad) {
    SCOPED_TRACE(row.link);
    auto r = ParsePairLink(row.link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), row.error);
  }
}

}  // namespace
}  // namespace quillora::phone
