// The phone API over real HTTP on a loopback port, against the real Server
// with a recording typer and a clock the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/json_text.h"
#include "base/random.h"
#include "base/testing.h"
#include "http/testing.h"
#include "server/keys.h"
#include "server/phone_filter.h"
#include "server/server.h"
#include "sys/fault_files.h"

namespace quillora::server {
namespace {

using http::testing::Fetch;
using http::testing::Reply;

constexpr int64_t kStartMs = 1700000000000;

class RecordingTyper : public sys::Typer {
 public:
  Status Type(const std::vector<sys::Key>& keys, int64_t key_delay_ms, sys::TypingMethod method) override {
    std::lock_guard<std::mutex> lock(mu_);
    typed_.push_back(keys);
    delays_.push_back(key_delay_ms);
    methods_.push_back(method);
    typed_cv_.notify_all();
    return fail_.empty() ? Status::OK() : Status::Error(fail_);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return typed_.size();
  }
  // False when fewer than `n` were typed within five seconds (less than a
  // request waits for its answer).
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return typed_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return typed_.size() >= n; });
  }
  std::vector<sys::Key> last() {
    std::lock_guard<std::mutex> lock(mu_);
    return typed_.back();
  }
  int64_t last_delay() {
    std::lock_guard<std::mutex> lock(mu_);
    return delays_.back();
  }
  sys::TypingMethod last_method() {
    std::lock_guard<std::mutex> lock(mu_);
    return methods_.back();
  }
  void FailWith(std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(message);
  }

 private:
  std::mutex mu_;
  std::condition_variable typed_cv_;
  std::vector<std::vector<sys::Key>> typed_;
  std::vector<int64_t> delays_;
  std::vector<sys::TypingMethod> methods_;
  std::string fail_;
};

// One simulated phone: its key, id and per-phone key once paired.
struct Phone {
  pair::PrivateKey key = *pair::NewKey();
  std::string id = RandomHex(16);
  std::string shared;  // per-phone key once paired
};

class PhoneAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::Store::Load(dir_.path());
    ASSERT_TRUE(loaded.ok());
    store_ = std::move(loaded->store);
    server::Deps d;
    d.Cfg = store_.get();
    d.PCKey = *pair::NewKey();
    d.Typer = typer_;
    d.Version = "1.0.0";
    d.Channel = "web";
    d.Now = [this] { return Time::FromUnixMillis(now_ms_.load()); };
    d.Foreground = [] { return std::string("Notepad"); };
    d.Tasks = &tasks_;
    d.LogFiles = log_files_;
    d.Prompt = [this](const pair::Request& r) {
      std::lock_guard<std::mutex> lock(mu_);
      prompted_.push_back(r);
      called_.notify_all();
    };
    d.Logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      logged_.push_back(line);
    };
    d.Ping = [this](const std::string& e) {
      std::lock_guard<std::mutex> lock(mu_);
      pings_.push_back(e);
      called_.notify_all();
    };
    srv_ = std::make_unique<Server>(std::move(d));
    srv_->SetLogPath(dir_.file("scanlog.json"));
    auto l = http::Listen("127.0.0.1", 0, http::Limits{}, srv_->LAN());
    ASSERT_TRUE(l.ok()) << l.status().message();
    listener_ = std::move(l).value();
  }

  // Requests first, then the prompts and pings they started: both use the
  // fixture's members.
  void TearDown() override {
    if (listener_) listener_->Stop();
    tasks_.Close();
  }

  Reply Get(const std::string& target) {
    Result<Reply> r = Fetch(listener_->Port(), "GET", target);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : Reply{};
  }

  Reply Post(const std::string& target, const std::string& body, const http::Headers& h = {}) {
    Result<Reply> r = Fetch(listener_->Port(), "POST", target, h, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : Reply{};
  }

  static Json J(const Reply& r) {
    Result<Json> j = ParseJson(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : Json();
  }

  Json PairBody(const Phone& p, const std::string& name, const std::string& code) {
    Json b = Json::object();
    b["phone"] = p.id;
    b["name"] = name;
    b["key"] = pair::PublicB64(p.key);
    if (!code.empty()) b["code"] = code;
    return b;
  }

  // Pairs `p` with the current code, kept in last_code_; returns the answer.
  Reply PairByCode(Phone& p, const std::string& name = "Pixel") {
    const std::string code = srv_->Book().Code(Time::FromUnixMillis(now_ms_)).code;
    last_code_ = code;
    Reply r = Post("/api/pair", JsonCompact(PairBody(p, name, code)));
    if (r.status == 200) {
      Result<std::string> k = pair::Derive(p.key, pair::PublicB64(srv_->deps().PCKey), p.id, srv_->PCID());
      EXPECT_TRUE(k.ok());
      p.shared = *k;
    }
    return r;
  }

  http::Headers SignedHeaders(const Phone& p, const std::string& path, int64_t t, const std::string& body) {
    http::Headers h;
    h.Set("X-QL-Phone", p.id);
    h.Set("X-QL-Time", std::to_string(t));
    h.Set("X-QL-Sig", pair::Sign(p.shared, "POST", path, t, body));
    return h;
  }

  Reply Signed(const Phone& p, const std::string& path, const std::string& body, int64_t t) {
    return Post(path, body, SignedHeaders(p, path, t, body));
  }

  // A scan signed with a fresh time.
  Reply Scan(const Phone& p, const Json& body) { return Signed(p, "/api/scan", JsonCompact(body), ++last_ms_); }

  // Waits until `ready` holds under mu_: the prompt and ping callbacks run
  // on threads of their own. False after ten seconds.
  template <typename F>
  bool WaitForCalls(F ready) {
    std::unique_lock<std::mutex> lock(mu_);
    return called_.wait_for(lock, std::chrono::seconds(10), ready);
  }

  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> lock(mu_);
    return logged_;
  }

  const config::Phone* Stored(const std::string& id) {
    snapshot_ = store_->Get();
    for (const config::Phone& p : snapshot_.phones) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }

  quillora::testing::TempDir dir_;
  sys::Files* log_files_ = nullptr;  // set before SetUp for files of a test's own
  std::unique_ptr<config::Store> store_;
  std::shared_ptr<RecordingTyper> typer_ = std::make_shared<RecordingTyper>();
  TaskGroup tasks_;  // before the server: its prompts and pings end first
  std::unique_ptr<Server> srv_;
  std::unique_ptr<http::Listener> listener_;
  std::atomic<int64_t> now_ms_{kStartMs};
  int64_t last_ms_ = kStartMs;
  std::string last_code_;
  std::mutex mu_;
  std::condition_variable called_;  // a prompt or ping was recorded
  std::vector<pair::Request> prompted_;
  std::vector<std::string> pings_;
  std::vector<std::string> logged_;
  config::File snapshot_;
};

TEST_F(PhoneAPI, HelloDescribesThePC) {
  Reply r = Get("/api/hello");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  const std::string expected = "{\"app\":\"quillora-pc\",\"channel\":\"web\",\"key\":\"" + pair::PublicB64(srv_->deps().PCKey) +
                               "\",\"name\":\"PC\",\"network\":\"unknown\",\"pc\":\"" + srv_->PCID() +
                               "\",\"proto\":1,\"v\":\"1.0.0\"}\n";
  EXPECT_EQ(r.body, expected);
}

TEST_F(PhoneAPI, PairingByCodeStoresThePhoneAndUsesTheCodeUp) {
  Phone p;
  Reply r = PairByCode(p, "  Pixel\x01 8  ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(J(r)["status"], "approved");
  EXPECT_EQ(J(r)["pc"], srv_->PCID());
  const config::Phone* stored = Stored(p.id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->name, "Pixel 8");
  EXPECT_EQ(pair::DecodeBase64URL(stored->key).value(), p.shared);
  EXPECT_EQ(srv_->TakeNotice(), "Pixel 8 is paired. Scan a barcode on the phone and it types here.");
  EXPECT_EQ(srv_->TakeNotice(), "");

  // The code was used up: the same code again is refused.
  Phone q;
  Reply again = Post("/api/pair", JsonCompact(PairBody(q, "Other", last_code_)));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(J(again)["cause"], "code");
  EXPECT_EQ(J(again)["error"], "this pairing code has expired: scan the new code on the PC");
  EXPECT_EQ(Stored(q.id), nullptr);
  // The first pairing into an empty list sends "paired" once.
  ASSERT_TRUE(WaitForCalls([&] { return !pings_.empty(); }));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(pings_, std::vector<std::string>{"paired"});
}

TEST_F(PhoneAPI, PairingByApprovalWithCheckNumberAndPolling) {
  Phone p;
  Reply r = Post("/api/pair", JsonCompact(PairBody(p, "Till phone", "")));
  ASSERT_EQ(r.status, 202) << r.body;
  const Json j = J(r);
  EXPECT_EQ(j["status"], "pending");
  const std::string id = j["req"];
  const std::string derived = *pair::Derive(p.key, pair::PublicB64(srv_->deps().PCKey), p.id, srv_->PCID());
  EXPECT_EQ(j["check"], pair::CheckNumber(derived));
  ASSERT_TRUE(WaitForCalls([&] { return !prompted_.empty(); }));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(prompted_.size(), 1u);
    EXPECT_EQ(prompted_[0].check, j["check"]);
    EXPECT_EQ(prompted_[0].name, "Till phone");
  }
  EXPECT_EQ(J(Get("/api/pair/" + id))["status"], "pending");
  ASSERT_TRUE(srv_->Decide(id, true).ok());
  EXPECT_EQ(J(Get("/api/pair/" + id))["status"], "approved");
  EXPECT_NE(Stored(p.id), nullptr);
  EXPECT_FALSE(srv_->Decide(id, true).ok());

  // An unknown request, and the lifetime of an undecided one.
  Reply none = Get("/api/pair/nosuchrequest");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"status\":\"expired\"}\n");
  Phone late;
  const std::string late_id = J(Post("/api/pair", JsonCompact(PairBody(late, "Late", ""))))["req"];
  now_ms_ += 121000;
  Reply expired = Get("/api/pair/" + late_id);
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(J(expired)["status"], "expired");
  now_ms_ += 240000;
  EXPECT_EQ(Get("/api/pair/" + late_id).status, 404);
}

TEST_F(PhoneAPI, PairRequestRefusals) {
  Phone p;
  const std::string key = pair::PublicB64(p.key);
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "bad request"},
      {"[]", 400, "bad request"},
      {R"({"phone":5})", 400, "bad request"},
      {R"({"phone":")" + std::string(32, 'A') + R"(","key":")" + key + "\"}", 400, "bad request"},
      {R"({"phone":")" + std::string(31, 'a') + R"(","key":")" + key + "\"}", 400, "bad request"},
      {R"({"phone":")" + std::string(33, 'a') + R"(","key":")" + key + "\"}", 400, "bad request"},
      {R"({"phone":")" + std::string(32, 'a') + R"(","key":"AAAA"})", 400, "bad phone key"},
      // Numbers beyond a double's range where a text belongs.
      {R"({"phone":1e400})", 400, "bad request"},
      {R"({"phone":-)" + std::string(400, '9') + "}", 400, "bad request"},
      {R"({"phone":")" + p.id + R"(","key":")" + key + R"(","name":1e400})", 400, "bad request"},
      {R"({"phone":")" + p.id + R"(","key":")" + key + R"(")", 400, "bad request"},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (++n % 5 == 0) now_ms_ += 61000;  // stay under the rate limit
    Reply r = Post("/api/pair", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(J(r)["error"], c.error) << c.body;
  }
  // Such numbers in members nobody reads are taken like any other value.
  now_ms_ += 61000;
  Json ignored = PairBody(p, "Huge", "");
  std::string body = JsonCompact(ignored);
  body.insert(1, "\"x\":1e400,\"y\":" + std::string(400, '7') + ",\"z\":[-1e999],");
  Reply pending = Post("/api/pair", body);
  EXPECT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(J(pending)["status"], "pending");
  // A body cut at 8192 bytes no longer parses.
  Json big = PairBody(p, std::string(9000, 'x'), "");
  EXPECT_EQ(Post("/api/pair", JsonCompact(big)).status, 400);
}

TEST_F(PhoneAPI, PairingIsRateLimitedBeforeTheBodyIsRead) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(Post("/api/pair", "x").status, 400);
  Reply r = Post("/api/pair", "x");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(J(r)["error"], "too many requests, wait a minute");
  now_ms_ += 60001;
  EXPECT_EQ(Post("/api/pair", "x").status, 400);
}

TEST_F(PhoneAPI, AtMostTenPhonesButOneOfThemMayPairAgain) {
  std::vector<Phone> phones(10);
  for (size_t i = 0; i < phones.size(); i++) {
    if (i % 5 == 4) now_ms_ += 61000;
    ASSERT_EQ(PairByCode(phones[i], "P" + std::to_string(i)).status, 200);
  }
  now_ms_ += 61000;
  Phone eleventh;
  Reply r = PairByCode(eleventh);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(J(r)["error"], "10 phones are already paired: remove one on the PC first");
  // By approval the decider gets the message.
  const std::string id = J(Post("/api/pair", JsonCompact(PairBody(eleventh, "E", ""))))["req"];
  EXPECT_EQ(srv_->Decide(id, true).message(), "10 phones are already paired: remove one on the PC first");
  // Pairing again replaces the record and moves it to the end.
  Reply again = PairByCode(phones[3], "Renamed");
  EXPECT_EQ(again.status, 200);
  const config::File f = store_->Get();
  ASSERT_EQ(f.phones.size(), 10u);
  EXPECT_EQ(f.phones.back().id, phones[3].id);
  EXPECT_EQ(f.phones.back().name, "Renamed");
}

class PairedPhone : public PhoneAPI {
 protected:
  void SetUp() override {
    PhoneAPI::SetUp();
    ASSERT_EQ(PairByCode(phone_).status, 200);
  }
  Phone phone_;
};

Json ScanJson(const std::string& id, const std::string& code) {
  Json j = Json::object();
  j["id"] = id;
  j["code"] = code;
  return j;
}

TEST_F(PairedPhone, ScanIsTypedOnceForARepeatedIdAndEveryTimeWithoutOne) {
  ASSERT_TRUE(store_->Update([](config::File& f) { f.settings.key_delay_ms = 7; }).ok());
  Reply first = Scan(phone_, ScanJson("s1", "4006381333931"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"ok\":true,\"typed\":\"4006381333931\"}\n");
  ASSERT_EQ(typer_->count(), 1u);
  EXPECT_EQ(typer_->last(), KeysOf({{"text", "4006381333931"}}));
  EXPECT_EQ(typer_->last_delay(), 7);
  EXPECT_EQ(typer_->last_method(), sys::TypingMethod::kUnicode);
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-store");
  Reply second = Scan(phone_, ScanJson("s1", "4006381333931"));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(typer_->count(), 1u);
  Scan(phone_, ScanJson("", "A"));
  Scan(phone_, ScanJson("", "A"));
  EXPECT_EQ(typer_->count(), 3u);
  const std::vector<LogEntry> log = srv_->ScanLogEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, "typed");
  EXPECT_EQ(log[0].window, "Notepad");
  EXPECT_EQ(log[0].phone, "Pixel");
  const config::File f = store_->Get();
  EXPECT_EQ(f.usage.total, 3);
  EXPECT_EQ(f.usage.scans, 3);
  EXPECT_EQ(f.phones[0].scans, 3);
}

class HeldLog : public PairedPhone {
 protected:
  void SetUp() override {
    log_files_ = &held_;
    PairedPhone::SetUp();
  }
  sys::HeldFiles held_;  // holds the first save of the scan log
};

// A scan's saves are written with typing free: the next scan types while
// the one before is still being saved, and the log keeps their order.
TEST_F(HeldLog, TheNextScanTypesWhileTheOneBeforeIsSaved) {
  const int64_t first_ms = ++last_ms_, second_ms = ++last_ms_;
  const std::string first_body = JsonCompact(ScanJson("", "A")), second_body = JsonCompact(ScanJson("", "B"));
  Reply first, second;
  std::thread a([&] { first = Signed(phone_, "/api/scan", first_body, first_ms); });
  held_.WaitUntilHeld();
  std::thread b([&] { second = Signed(phone_, "/api/scan", second_body, second_ms); });
  const bool typed = typer_->WaitForCount(2);
  held_.Release();
  a.join();
  b.join();

  EXPECT_TRUE(typed) << "the second scan waited for the first one's save";
  EXPECT_EQ(first.body, "{\"ok\":true,\"typed\":\"A\"}\n");
  EXPECT_EQ(second.body, "{\"ok\":true,\"typed\":\"B\"}\n");
  const std::vector<LogEntry> log = srv_->ScanLogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, "A");
  EXPECT_EQ(log[1].code, "B");
  EXPECT_EQ(quillora::testing::ReadAll(dir_.file("scanlog.json")), EncodeLog(log));
  EXPECT_EQ(store_->Get().usage.total, 2);
}

// A phone that resends a scan while the first copy is still being typed or
// saved gets the first copy's answer, and the scan is typed once.
TEST_F(HeldLog, AScanResentBeforeItsAnswerIsTypedOnce) {
  const std::string body = JsonCompact(ScanJson("resent-1", "A"));
  const int64_t first_ms = ++last_ms_, again_ms = ++last_ms_;
  Reply first, again;
  std::thread a([&] { first = Signed(phone_, "/api/scan", body, first_ms); });
  held_.WaitUntilHeld();
  std::thread b([&] { again = Signed(phone_, "/api/scan", body, again_ms); });
  // Time for the copy to be typed, were it typed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held_.Release();
  a.join();
  b.join();

  EXPECT_EQ(typer_->count(), 1u);
  EXPECT_EQ(first.body, "{\"ok\":true,\"typed\":\"A\"}\n");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(srv_->ScanLogEntries().size(), 1u);
}

// Only the latest kSeenLimit ids are remembered: the oldest one is typed
// again once that many newer ones came, a newer one is not.
TEST_F(PairedPhone, TheAnswerMemoryKeepsTheLatestIds) {
  for (size_t i = 0; i <= kSeenLimit; ++i) ASSERT_EQ(Scan(phone_, ScanJson("id" + std::to_string(i), "A")).status, 200);
  ASSERT_EQ(typer_->count(), kSeenLimit + 1);
  Scan(phone_, ScanJson("id1", "A"));
  EXPECT_EQ(typer_->count(), kSeenLimit + 1);
  Scan(phone_, ScanJson("id0", "A"));
  EXPECT_EQ(typer_->count(), kSeenLimit + 2);
}

TEST_F(PairedPhone, ScanIsTypedWithTheStoredTypingMethod) {
  for (const sys::TypingMethod m : {sys::TypingMethod::kKeys, sys::TypingMethod::kPaste, sys::TypingMethod::kUnicode}) {
    ASSERT_TRUE(store_->Update([&](config::File& f) { f.settings.typing_method = m; }).ok());
    Reply r = Scan(phone_, ScanJson("", "A1"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(typer_->last_method(), m) << config::TypingMethodName(m);
  }
}

TEST_F(PairedPhone, PausedEmptyAndBlockedAnswers) {
  ASSERT_TRUE(store_->Update([](config::File& f) { f.settings.paused = true; }).ok());
  Reply paused = Scan(phone_, ScanJson("p1", "123"));
  EXPECT_EQ(paused.body,
            "{\"ok\":false,\"reason\":\"paused\",\"message\":\"Typing is paused on the PC (tray icon \\u003e Resume "
            "typing).\"}\n");
  Reply status = Signed(phone_, "/api/status", "", ++last_ms_);
  EXPECT_EQ(J(status)["paused"], true);
  ASSERT_TRUE(store_->Update([](config::File& f) { f.settings.paused = false; }).ok());
  // Answered from memory: still "paused", nothing typed.
  EXPECT_EQ(Scan(phone_, ScanJson("p1", "123")).body, paused.body);
  EXPECT_EQ(typer_->count(), 0u);

  EXPECT_EQ(Scan(phone_, ScanJson("e1", " \x01\t ")).body,
            "{\"ok\":false,\"reason\":\"empty\",\"message\":\"The scan was empty.\"}\n");

  typer_->FailWith("Windows blocked the typing: the window in front is running as administrator (or the screen is locked)");
  Reply blocked = Scan(phone_, ScanJson("b1", "X<1>"));
  EXPECT_EQ(J(blocked)["reason"], "blocked");
  EXPECT_EQ(J(blocked)["message"], "Windows blocked the typing: the window in front is running as administrator (or the screen is locked)");

  const std::vector<LogEntry> log = srv_->ScanLogEntries();
  ASSERT_EQ(log.size(), 2u);  // the empty scan is not logged
  EXPECT_EQ(log[0].status, "paused");
  EXPECT_EQ(log[0].typed, "");
  EXPECT_EQ(log[0].window, "");
  EXPECT_EQ(log[1].status, "error");
  EXPECT_EQ(log[1].error, J(blocked)["message"]);
  EXPECT_EQ(log[1].typed, "X<1>");
  EXPECT_EQ(store_->Get().usage.total, 0);
}

TEST_F(PairedPhone, ScanBodyParsing) {
  const std::string id64(64, 'i');
  std::string format64;
  for (int i = 0; i < 32; i++) format64 += "\xC3\xA9";  // 64 bytes of text
  const format::Step tab{"tab", ""}, enter{"enter", ""};
  const struct {
    std::string body;
    int status;
    std::string answer;               // a member of the answer that must be present
    std::vector<format::Step> typed;  // the plan typed; none for a refused scan
  } cases[] = {
      {"{\"ID\":\"" + id64 + "\",\"CODE\":\"abc\"}", 200, "\"typed\":\"abc\"", {{"text", "abc"}}},
      {"{\"id\":\"" + id64 + "x\",\"code\":\"abc\"}", 400, "{\"error\":\"bad request\"}", {}},
      {"not json", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":5})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"a","steps":{"t":"text"}})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"a")", 400, "{\"error\":\"bad request\"}", {}},
      // Numbers beyond a double's range: refused where a text belongs,
      // taken like any other value in members nobody reads.
      {R"({"code":1e400})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"id":-1e400,"code":"a"})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"a","steps":[{"t":"text","v":)" + std::string(400, '9') + "}]}", 400,
       "{\"error\":\"bad request\"}", {}},
      {R"({"code":"big","phone":1e400,"n":)" + std::string(400, '9') + R"(,"z":[0.5e-999,-2E+999]})", 200,
       "\"typed\":\"big\"", {{"text", "big"}}},
      {R"({"code":"deep","x":)" + std::string(30000, '[') + std::string(30000, ']') + "}", 200,
       "\"typed\":\"deep\"", {{"text", "deep"}}},
      {R"({"code":"a","steps":[{"t":"Enter"}]})", 400, "{\"error\":\"unknown step Enter\"}", {}},
      // The format is only logged: at most 64 bytes, no control characters.
      {"{\"code\":\"f\",\"format\":\"" + format64 + "\"}", 200, "\"typed\":\"f\"", {{"text", "f"}}},
      {"{\"code\":\"f\",\"format\":\"" + format64 + "x\"}", 400, "{\"error\":\"bad request\"}", {}},
      {"{\"code\":\"f\",\"format\":\"" + std::string(65, 'Q') + "\"}", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"f","format":"QR\nCODE"})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"f","format":"QR\u0000"})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"f","format":"QR\u007f"})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"f","format":"QR\u0085"})", 400, "{\"error\":\"bad request\"}", {}},
      {R"({"code":"f","format":"QR\u2028"})", 400, "{\"error\":\"bad request\"}", {}},
      {R"j({"code":"f","format":"=HYPERLINK(\"x\")"})j", 200, "\"typed\":\"f\"", {{"text", "f"}}},
      {"{\"code\":\"a\xff" "b\",\"extra\":[1]}", 200, "\"typed\":\"ab\"", {{"text", "ab"}}},
      {R"({"code":"x\ud800y"})", 200, "\"typed\":\"xy\"", {{"text", "xy"}}},
      {R"({"code":"c","steps":[{"t":"text","v":"A"},{"t":"tab"},{"t":"text","v":"B"},{"t":"enter"}]})", 200,
       "\"typed\":\"A \xE2\x87\xA5 B \xE2\x8F\x8E\"", {{"text", "A"}, tab, {"text", "B"}, enter}},
  };
  for (const auto& c : cases) {
    const size_t typed_before = typer_->count();
    Reply r = Signed(phone_, "/api/scan", c.body, ++last_ms_);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.body << " -> " << r.body;
    if (c.typed.empty()) {
      EXPECT_EQ(typer_->count(), typed_before) << c.body;
    } else {
      ASSERT_EQ(typer_->count(), typed_before + 1) << c.body;
      EXPECT_EQ(typer_->last(), KeysOf(c.typed)) << c.body;
    }
  }
}

TEST_F(PairedPhone, SignatureChecks) {
  const std::string path = "/api/status";
  // The same request twice: the second is a replay.
  const int64_t t = ++last_ms_;
  http::Headers h = SignedHeaders(phone_, path, t, "");
  EXPECT_EQ(Post(path, "", h).status, 200);
  Reply replay = Post(path, "", h);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, "{\"cause\":\"auth\",\"error\":\"replayed or out-of-order request\"}\n");
  EXPECT_EQ(Stored(phone_.id)->last_time, t);

  // Fifteen minutes either way is the limit (the clock moves on first, so
  // that the earliest time is still newer than the last accepted one).
  now_ms_ += 2000000;
  const int64_t now = now_ms_;
  const struct {
    int64_t time;
    int status;
    std::string cause;
  } skew[] = {{now - 900001, 401, "clock"},
              {now - 900000, 200, ""},
              {now + 900001, 401, "clock"},
              {now + 900000, 200, ""}};
  for (const auto& c : skew) {
    Reply r = Post(path, "", SignedHeaders(phone_, path, c.time, ""));
    EXPECT_EQ(r.status, c.status) << c.time - now;
    if (!c.cause.empty()) {
      EXPECT_EQ(J(r)["cause"], c.cause);
    }
  }
  // An unknown phone is "unpaired" even without signature headers.
  http::Headers stranger;
  stranger.Set("X-QL-Phone", std::string(32, 'f'));
  Reply unknown = Post(path, "", stranger);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "{\"cause\":\"unpaired\",\"error\":\"this phone isn't paired with this PC\"}\n");
  // Only the first 65536 bytes are signed over, so a longer body fails.
  const std::string body(70000, 'x');
  Reply big = Post("/api/scan", body, SignedHeaders(phone_, "/api/scan", now + 900000 + 0, body));
  EXPECT_EQ(big.status, 401);
  EXPECT_EQ(J(big)["error"], "bad signature");
  // Missing headers of a paired phone.
  http::Headers bare;
  bare.Set("X-QL-Phone", phone_.id);
  EXPECT_EQ(J(Post(path, "", bare))["error"], "missing or malformed auth headers");
}

// Every refused request is recorded once, with the caller's address and a
// reason for a person; an accepted one is not. A repeated request is
// recorded without alarm: phones resend when an answer is lost.
TEST_F(PairedPhone, RefusalsAreRecordedWithTheirReasons) {
  const std::string path = "/api/status";
  now_ms_ += 10 * 60000;
  const int64_t now = now_ms_;
  // Accepted at the end, so that the earlier times stay newer than the
  // phone's last one; sent again as the last row.
  const http::Headers accepted = SignedHeaders(phone_, path, now, "");

  http::Headers stranger;
  stranger.Set("X-QL-Phone", std::string(32, 'f'));
  http::Headers bare;
  bare.Set("X-QL-Phone", phone_.id);
  http::Headers forged = SignedHeaders(phone_, path, now - 1, "");
  forged.Set("X-QL-Sig", pair::Sign(phone_.shared, "POST", path, now - 1, "another body"));
  const struct {
    std::string what;
    http::Headers headers;
    std::string reason;
    bool alarm;
  } rows[] = {
      {"unknown phone", stranger, kReasonUnpaired, true},
      {"missing headers", bare, kReasonUnpaired, true},
      {"bad signature", forged, kReasonUnpaired, true},
      {"clock ahead", SignedHeaders(phone_, path, now + 20 * 60000, ""),
       "the phone's clock is 20 minutes ahead of this PC", true},
      {"clock behind", SignedHeaders(phone_, path, now - 1000000, ""),
       "the phone's clock is 17 minutes behind this PC", true},
      {"resent", accepted, kReasonResent, false},
  };
  size_t recorded = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.reason == kReasonResent) {
      ASSERT_EQ(Post(path, "", accepted).status, 200);
      ASSERT_EQ(srv_->Refusals().size(), recorded) << "an accepted request was recorded";
    }
    EXPECT_EQ(Post(path, "", row.headers).status, 401);
    const std::vector<Refusal> refused = srv_->Refusals();
    ASSERT_EQ(refused.size(), ++recorded);
    EXPECT_EQ(refused.front().reason, row.reason);
    EXPECT_EQ(refused.front().ip, "127.0.0.1");
    EXPECT_EQ(refused.front().at, Time::FromUnixMillis(now));
    EXPECT_EQ(refused.front().alarm, row.alarm);
  }
}

// An answer taken where the test can read it.
class KeptAnswer : public http::Responder::Target {
 public:
  void Send(http::Response r) override { kept = std::move(r); }
  void SendFrom(std::function<http::Response()> work) override { kept = work(); }
  void SendWith(std::function<http::Response()> work) override { kept = work(); }
  std::optional<http::Response> kept;
};

TEST_F(PhoneAPI, CallersOutsideTheLocalNetworkAreRecorded) {
  const http::Service lan = srv_->LAN();
  for (const char* ip : {"203.0.113.5", "2001:db8::7"}) {
    SCOPED_TRACE(ip);
    Result<http::Request> r = http::Request::Make("GET", "/api/hello", http::Headers{}, "", ip, "192.168.1.20");
    ASSERT_TRUE(r.ok());
    auto answer = std::make_shared<KeptAnswer>();
    EXPECT_TRUE(lan.direct(*r, http::Responder(answer)));
    ASSERT_TRUE(answer->kept.has_value());
    EXPECT_EQ(answer->kept->status, 403);
    const std::vector<Refusal> refused = srv_->Refusals();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front().ip, ip);
    EXPECT_EQ(refused.front().reason, kReasonOutside);
    EXPECT_TRUE(refused.front().alarm);
  }
  EXPECT_EQ(srv_->Refusals().size(), 2u);
  EXPECT_EQ(Get("/api/hello").status, 200);  // loopback is local: nothing recorded
  EXPECT_EQ(srv_->Refusals().size(), 2u);
}

// A body that follows its header only after "100 Continue" is read on a
// handler thread rather than taken with the header: such a scan is typed,
// its status answered and its replay refused just the same.
TEST_F(PairedPhone, SignedBodiesSentAfterContinueAreServedTheSame) {
  struct Row {
    std::string path, body;
    int status;
  };
  const std::string scan = JsonCompact(ScanJson("c1", "4006381333931"));
  for (const Row& row : {Row{"/api/scan", scan, 200}, Row{"/api/status", "", 200}, Row{"/api/scan", scan, 401}}) {
    SCOPED_TRACE(row.path + " " + std::to_string(row.status));
    if (row.status == 200) ++last_ms_;  // else the time of the scan before
    http::Headers h = SignedHeaders(phone_, row.path, last_ms_, row.body);
    h.Set("Expect", "100-continue");
    h.Set("Content-Length", std::to_string(row.body.size()));
    auto conn = http::testing::Conn::Open(listener_->Port());
    ASSERT_TRUE(conn.ok());
    std::string head = "POST " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : h.Fields()) head += name + ": " + value + "\r\n";
    ASSERT_TRUE((*conn)->Send(head + "\r\n").ok());
    if (!row.body.empty()) {
      auto interim = (*conn)->ReadReply();
      ASSERT_TRUE(interim.ok()) << interim.status().message();
      ASSERT_EQ(interim->status, 100);
      ASSERT_TRUE((*conn)->Send(row.body).ok());
    }
    auto reply = (*conn)->ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->status, row.status) << reply->body;
    EXPECT_EQ(reply->headers.Get("Cache-Control"), "no-store");
  }
  ASSERT_EQ(typer_->count(), 1u);
  EXPECT_EQ(typer_->last(), KeysOf({{"text", "4006381333931"}}));
  EXPECT_EQ(Stored(phone_.id)->last_time, last_ms_);
}

TEST_F(PairedPhone, ConcurrentRequestsOfOnePhoneNeverMoveTimeBack) {
  for (int round = 0; round < 20; round++) {
    const int64_t early = last_ms_ + 1, late = last_ms_ + 2;
    last_ms_ += 2;
    Reply a, b;
    std::thread ta([&] { a = Post("/api/status", "", SignedHeaders(phone_, "/api/status", early, "")); });
    std::thread tb([&] { b = Post("/api/status", "", SignedHeaders(phone_, "/api/status", late, "")); });
    ta.join();
    tb.join();
    EXPECT_EQ(b.status, 200) << "the later time is always accepted";
    EXPECT_TRUE(a.status == 200 || a.status == 401);
    EXPECT_EQ(Stored(phone_.id)->last_time, late);
  }
  Reply third = Post("/api/status", "", SignedHeaders(phone_, "/api/status", last_ms_, ""));
  EXPECT_EQ(third.status, 401);
}

TEST_F(PairedPhone, StatusAndUnpair) {
  Reply s = Signed(phone_, "/api/status", "", ++last_ms_);
  EXPECT_EQ(s.body, "{\"name\":\"PC\",\"paused\":false,\"pc\":\"" + srv_->PCID() + "\",\"v\":\"1.0.0\"}\n");
  EXPECT_EQ(Signed(phone_, "/api/unpair", "", ++last_ms_).body, "{\"ok\":true}\n");
  EXPECT_EQ(Stored(phone_.id), nullptr);
  EXPECT_EQ(J(Signed(phone_, "/api/status", "", ++last_ms_))["cause"], "unpaired");
}

TEST_F(PhoneAPI, RoutingAnswers) {
  Result<Reply> head = http::testing::Fetch(listener_->Port(), "HEAD", "/api/hello");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  Reply wrong = Get("/api/scan");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.Get("Allow"), "POST");
  EXPECT_EQ(wrong.headers.Get("Cache-Control"), "no-store");
  Reply lower = *http::testing::Fetch(listener_->Port(), "post", "/api/scan");
  EXPECT_EQ(lower.status, 405);
  Reply missing = Get("/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("Cache-Control"), "no-store");
}

TEST(PhoneRequestFilter, HostsThatNeedNoSteerableLookup) {
  struct Case {
    const char* host;
    bool phone;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:8790", true},
      {"192.168.1.20", true},
      {"127.0.0.1:8790", true},
      {"[fe80::1]:8790", true},
      {"[::1]", true},
      {"[::ffff:192.168.1.2]:8790", true},
      {"localhost:8790", true},
      {"LocalHost", true},
      {"front-desk.local:8790", true},
      {"Front-Desk.LOCAL", true},
      {"a.b.local", true},
      {"", false},
      {"evil.example:8790", false},
      {"192.168.1.20.evil.example", false},
      {"localhost.evil.example", false},
      {"evil.local.example", false},
      {".local", false},
      {"a..local", false},
      {"pc.local.", false},
      {"under_score.local", false},
      {"192.168.1.256", false},
      {"192.168.1", false},
      {"1.2.3.4.5", false},
      {"192.168.1.20:", false},
      {"192.168.1.20:87x0", false},
      {"192.168.1.20:123456", false},
      {"[fe80::1", false},
      {"[fe80::1]x", false},
      {"[evil.example]", false},
      {"fe80::1", false},
      {"::ffff:192.168.1.2:8790", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsPhoneHost(c.host), c.phone);
  }
}

TEST(PhoneRequestFilter, RequestsABrowserMarksAreAWebPage) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* remote;
    PhoneRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"as a phone sends it", {{"Host", "192.168.1.20:8790"}, {"X-QL-Phone", "ab"}}, "192.168.1.7", PhoneRefusal::kNone},
      {"origin", {{"Host", "192.168.1.20:8790"}, {"Origin", "http://evil.example"}}, "192.168.1.7", PhoneRefusal::kWebPage},
      {"null origin", {{"Host", "192.168.1.20:8790"}, {"origin", "null"}}, "192.168.1.7", PhoneRefusal::kWebPage},
      {"fetch metadata", {{"Host", "192.168.1.20:8790"}, {"Sec-Fetch-Site", "cross-site"}}, "192.168.1.7", PhoneRefusal::kWebPage},
      {"fetch mode, any case", {{"Host", "192.168.1.20:8790"}, {"sec-fetch-mode", "no-cors"}}, "192.168.1.7", PhoneRefusal::kWebPage},
      {"rebound name", {{"Host", "rebind.evil.example:8790"}}, "192.168.1.7", PhoneRefusal::kWebPage},
      {"no host", {}, "192.168.1.7", PhoneRefusal::kWebPage},
      {"two hosts", {{"Host", "192.168.1.20"}, {"Host", "evil.example"}}, "192.168.1.7", PhoneRefusal::kWebPage},
      {"other fetch-like field", {{"Host", "192.168.1.20"}, {"Sec-Ch-Ua", "x"}}, "192.168.1.7", PhoneRefusal::kNone},
      {"off the network", {{"Host", "192.168.1.20:8790"}}, "8.8.8.8", PhoneRefusal::kNotLocalNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (const auto& [name, value] : c.headers) h.Add(name, value);
    EXPECT_EQ(CheckPhoneRequest(c.remote, h), c.refusal);
  }
  EXPECT_EQ(RefusalText(PhoneRefusal::kWebPage), "a web page, not the Quillora app");
  EXPECT_EQ(RefusalText(PhoneRefusal::kNotLocalNetwork), "local network only");
  EXPECT_EQ(RefusalText(PhoneRefusal::kNone), "");
}

// A page's simple POST to /api/pair would open a pairing box: it never
// reaches the route, and a flood of them writes a line a minute per address.
TEST_F(PhoneAPI, WebPagesAreRefusedAndLoggedOncePerAddressAMinute) {
  Phone p;
  const std::string body = JsonCompact(PairBody(p, "Page", ""));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
  };
  const std::vector<Case> cases = {
      {"simple post", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}},
      {"no-cors", {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"rebound", {{"Host", "rebind.evil.example:8790"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (const auto& [name, value] : c.headers) h.Set(name, value);
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
      for (const char* target : {"/api/pair", "/api/hello"}) {
        Result<Reply> r = http::testing::FetchFrom(from, listener_->Port(), target == std::string("/api/pair") ? "POST" : "GET",
                                                   target, h, target == std::string("/api/pair") ? body : "");
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "a web page, not the Quillora app\n");
        EXPECT_EQ(r->headers.Get("Cache-Control"), "no-store");
      }
    }
  }
  EXPECT_TRUE(srv_->Book().Pending(Time::FromUnixMillis(now_ms_)).empty());
  const std::vector<std::string> once = {"phone API: refused 127.0.0.1: a web page, not the Quillora app",
                                         "phone API: refused 127.0.0.2: a web page, not the Quillora app"};
  EXPECT_EQ(Logged(), once);
  now_ms_ += 59'000;
  EXPECT_EQ(Get("/api/hello").status, 200);  // as the phone asks: served
  http::Headers origin;
  origin.Set("Origin", "null");
  EXPECT_EQ(Post("/api/pair", body, origin).status, 403);
  EXPECT_EQ(Logged(), once);
  now_ms_ += 1'000;
  EXPECT_EQ(Post("/api/pair", body, origin).status, 403);
  std::vector<std::string> twice = once;
  twice.push_back(once[0]);
  EXPECT_EQ(Logged(), twice);
  // As the phone sends it, pairing still reaches the book.
  EXPECT_EQ(Post("/api/pair", body).status, 202);
}

TEST(NetworkFilter, AdmitsOnlyLocalRanges) {
  const struct {
    const char* ip;
    bool local;
  } cases[] = {
      {"203.0.113.5", false}, {"10.1.2.3", true},     {"172.31.0.1", true},   {"192.168.0.10", true},
      {"127.0.0.1", true},    {"169.254.10.10", true}, {"100.100.1.1", true},  {"172.32.0.1", false},
      {"100.128.0.1", false}, {"100.63.255.255", false}, {"8.8.8.8", false},   {"::1", true},
      {"fe80::1", true},      {"fd12:3456::1", true},  {"fc00::", true},      {"2001:db8::1", false},
      {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false}, {"", false},  {"not an ip", false},
      {"192.168.1", false},   {"192.168.1.256", false}, {"fe80::1%eth0", true}, {"::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalNetwork(c.ip), c.local) << c.ip;
  EXPECT_TRUE(IsPrivateIPv4("192.168.1.20"));
  EXPECT_FALSE(IsPrivateIPv4("169.254.1.1"));
  EXPECT_FALSE(IsPrivateIPv4("100.64.0.1"));
}

TEST(PairLinkText, FormEncodesInOrder) {
  const std::string link = PairLink("192.168.1.20:8790", "c0de-_", "fp~.", "My PC");
  const std::string tail = "#c=c0de-_&f=fp~.&h=192.168.1.20%3A8790&n=My+PC";
  ASSERT_GE(link.size(), tail.size());
  EXPECT_EQ(link.substr(link.size() - tail.size()), tail);
  EXPECT_NE(link.find("/pc/pair/#"), std::string::npos);
  EXPECT_NE(PairLink(":8790", "c", "f", "Caf\xC3\xA9 & co").find("&h=%3A8790&n=Caf%C3%A9+%26+co"), std::string::npos);
}

TEST(CleanName, Cases) {
  const struct {
    std::string in, out;
  } cases[] = {
      {std::string(50, 'a'), std::string(40, 'a')},
      {" \x01\x7f\t ", "Phone"},
      {"  Till  2 ", "Till  2"},
      {std::string(45, 'x') + "\xC3\xA9", std::string(40, 'x')},
      {std::string(39, 'x') + "\xC3\xA9\xC3\xA9", std::string(39, 'x') + "\xC3\xA9"},
      {"bad\xff" "byte", "badbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.out);
}

}  // namespace
}  // namespace quillora::server
