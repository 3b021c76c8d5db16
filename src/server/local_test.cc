// The settings page's server over real HTTP on a loopback port: the host
// check, the key and origin guard, the page and every API route, against
// the real Server with a fixed clock and recording callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "base/json_text.h"
#include "base/random.h"
#include "base/testing.h"
#include "build_settings.h"
#include "http/testing.h"
#include "server/page.h"
#include "server/server.h"
#include "sys/tray.h"

namespace quillora::server {
namespace {

using http::testing::Fetch;
using http::testing::Reply;

// This is 2023-11-14T22:13:20Z, the moment that the connection test spells out in its expected
// text. Times in the other tests are offsets from it.
constexpr int64_t kStartMs = 1700000000000;
// The one address that the LocalIPs callback gives unless a test calls SetIPs. The host tests also
// use it as a name that the page's listener must refuse.
constexpr char kLanIP[] = "192.168.1.20";
// The part of the pairing notice that follows the phone's name, so a phone called "Pixel 8" gives
// "Pixel 8 is paired." and the rest.
constexpr char kPairedNotice[] = " is paired. Scan a barcode on the phone and it types here.";

// Records the calls of one callback and answers with a set result.
template <typename Arg>
class Recorder {
 public:
  // Runs inside the request handler, while the test sets results and reads the calls from its own
  // thread. One mutex covers both the list and the result.
  Status Call(const Arg& arg) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(arg);
    return result_;
  }
  void AnswerWith(Status s) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(s);
  }
  // Returns a copy, so a test can compare the list after the lock is released.
  std::vector<Arg> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Arg> calls_;
  Status result_ = Status::OK();
};

// Makes n entries, oldest first, one second apart and all before the start time. With n = 3 they
// lie 3, 2 and 1 seconds before it. The result depends only on n, so a test can call it again to
// get the entries it expects.
std::vector<LogEntry> Entries(size_t n) {
  std::vector<LogEntry> out;
  for (size_t i = 0; i < n; i++) {
    LogEntry e;
    e.at = Time::FromUnixMillis(kStartMs - static_cast<int64_t>(n - i) * 1000);
    e.code = "code-" + std::to_string(i);
    e.typed = e.code + "⏎";
    e.phone = "Pixel";
    e.status = "typed";
    out.push_back(e);
  }
  return out;
}

// Keeps the order in which the object holds its members, so a test can check the order as well as
// the contents.
std::vector<std::string> MemberNames(const Json& obj) {
  std::vector<std::string> names;
  for (const auto& [name, value] : obj.items()) names.push_back(name);
  return names;
}

// Runs a real server behind a real listener. The test changes the clock, the addresses and the
// callback results through the members, sends requests with Call or Raw, and then looks at the
// answer, the store and the recorders. A change to deps_ itself reaches the server only through
// Rebuild().
class LocalPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::Store::Load(dir_.path());
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    store_ = std::move(loaded->store);
    deps_.Cfg = store_.get();
    deps_.PCKey = *pair::NewKey();
    deps_.Version = "1.0.0";
    deps_.Channel = "web";
    deps_.LocalKey = RandomHex(24);
    // Reads the clock at each call, so a test moves time by writing now_ms_, without a rebuild.
    deps_.Now = [this] { return Time::FromUnixMillis(now_ms_.load()); };
    deps_.LocalIPs = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return ips_;
    };
    // Answers true for every address, so "public" is the expected network wherever there is an
    // address. The recorded addresses show which ones were asked about, and how often.
    deps_.IsPublic = [this](const std::string& ip) {
      std::lock_guard<std::mutex> lock(mu_);
      public_asked_.push_back(ip);
      return true;
    };
    deps_.NetName = [this](const std::string& ip) {
      std::lock_guard<std::mutex> lock(mu_);
      netname_asked_.push_back(ip);
      return std::string("Office Wi-Fi");
    };
    // Reading the store from inside the callback is what shows the order: paused_at_autorun_ holds
    // the value stored at the moment of the switch, before the request's own changes.
    deps_.SetAutoRun = [this](bool on) {
      // The start entry is switched before any setting is stored.
      paused_at_autorun_ = store_->Get().settings.paused;
      return autorun_.Call(on);
    };
    deps_.OpenURL = [this](const std::string& url) { return opened_.Call(url); };
    deps_.MakePrivate = [this](const std::string& ip) { return made_private_.Call(ip); };
    deps_.FixFirewall = [this](int port) { return firewall_fixed_.Call(port); };
    // The handler needs the port, which is known only once bound.
    auto forward = forward_;
    // Port 0 lets the system choose a free port. The handler is copied under the lock and called
    // after it is released, so a running request does not hold up a swap. The lambda holds the
    // shared pointer and not the fixture, so the Forward lives as long as the listener's handler
    // does.
    auto l = http::Listen("127.0.0.1", 0, http::Limits{}, [forward](http::Request& r) {
      http::Handler h;
      {
        std::lock_guard<std::mutex> lock(forward->mu);
        h = forward->handler;
      }
      return h(r);
    });
    ASSERT_TRUE(l.ok()) << l.status().message();
    listener_ = std::move(l).value();
    port_ = listener_->Port();
    Rebuild();
  }

  // A new server from deps_, serving on the same listener.
  void Rebuild() {
    // The store stays, so settings and phones carry over to the new server, while pending
    // requests, the pairing code and the notice belong to the old one and are lost. Call this only
    // between requests: the old server is destroyed here, before the handler that points to it is
    // replaced below.
    srv_ = std::make_unique<Server>(deps_);
    srv_->SetLogPath(dir_.file("scanlog.json"));
    std::lock_guard<std::mutex> lock(forward_->mu);
    forward_->handler = srv_->Local(port_);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Key() const { return deps_.LocalKey; }

  // A request with the right key in its header unless `h` names one.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             http::Headers h = {}) {
    // Tests for the header's presence, not its text. A test that wants no key in the header sets
    // it to "", which stays as it is here and which the guard treats as absent.
    if (!h.Has("X-QL-Local")) h.Set("X-QL-Local", Key());
    return Raw(method, target, body, h);
  }
  Reply Raw(const std::string& method, const std::string& target, const std::string& body, const http::Headers& h) {
    // Sends the headers as given and adds no key. When h names no Host, the request still passes
    // the host check, which the tests without a Host header depend on.
    Result<Reply> r = Fetch(port_, method, target, h, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    // A failed exchange is reported above and gives a default Reply, so the caller goes on to its
    // own checks without reading a missing result.
    return r.ok() ? *r : Reply{};
  }

  // A body that is not JSON fails the test here and gives a null value.
  static Json J(const Reply& r) {
    Result<Json> j = ParseJson(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : Json();
  }
  // Each call takes the waiting notice with it, since the state document delivers a notice once. A
  // test that checks the notice must count its calls to this.
  Json State() {
    Reply r = Call("GET", "/local/state");
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r);
  }

  // The callback reads the list at each request, so the change counts from the next request on,
  // without a rebuild.
  void SetIPs(std::vector<std::string> ips) {
    std::lock_guard<std::mutex> lock(mu_);
    ips_ = std::move(ips);
  }
  // Writes the file first and then sets the same path again, which makes the server load the new
  // content in place of the old.
  void SetLog(size_t n) {
    testing::WriteAll(dir_.file("scanlog.json"), EncodeLog(Entries(n)));
    srv_->SetLogPath(dir_.file("scanlog.json"));
  }
  Time Now() const { return Time::FromUnixMillis(now_ms_.load()); }

  // Puts the phone straight into the store, past the pairing steps and their limit of ten phones.
  // The pairing time is one day (86,400,000 ms) before the start, and last_seen keeps its zero
  // value.
  config::Phone StorePhone(const std::string& name) {
    config::Phone p;
    p.id = RandomHex(16);
    p.name = name;
    p.key = pair::EncodeBase64URL(RandomBytes(32));
    p.paired_at = Time::FromUnixMillis(kStartMs - 86400000).UTC();
    (void)store_->Update([&](config::File& f) { f.phones.push_back(p); });
    return p;
  }
  // Adds a request to the book as if a phone had just asked. On approval the stored phone takes
  // phone_id as its id, while the decide route is given req.id, so a test has to keep the two
  // apart.
  pair::Request AddPending(const std::string& name) {
    pair::Request req;
    req.id = pair::NewID();
    req.phone_id = RandomHex(16);
    req.name = name;
    req.pub_key = "unused";
    req.key = RandomBytes(32);
    req.check = "4821";
    req.at = Now();
    req.remote_ip = "192.168.1.30";
    srv_->Book().Add(req);
    return req;
  }

  // The lock and the current handler sit together in an object of their own, because the listener
  // is created once while the handler is replaced at each rebuild.
  struct Forward {
    std::mutex mu;
    http::Handler handler;
  };

  // The order of declaration matters at the end of a test: the listener is destroyed before the
  // server it calls into, then the server before the store, and the folder goes last.
  testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  Deps deps_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<Forward> forward_ = std::make_shared<Forward>();
  std::unique_ptr<http::Listener> listener_;
  uint16_t port_ = 0;
  // Atomic because request handlers read it through the Now callback while the test writes it.
  std::atomic<int64_t> now_ms_{kStartMs};
  std::mutex mu_;
  std::vector<std::string> ips_{kLanIP};
  std::vector<std::string> public_asked_, netname_asked_;
  Recorder<bool> autorun_;
  Recorder<std::string> opened_, made_private_;
  Recorder<int> firewall_fixed_;
  std::atomic<bool> paused_at_autorun_{false};
};

// The host check sets these two headers after the inner handler returns. They therefore belong on
// every answer that got past it, including the guard's 401 and 403 and the router's 404 and 405.
void ExpectPageHeaders(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << what;
}

// The missing headers tell the two kinds of 403 apart: the host check answers this one itself,
// before the router runs, while a bad origin is refused further in and does carry them.
void ExpectBadHost(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.status, 403) << what;
  EXPECT_EQ(r.body, "bad host\n") << what;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_FALSE(r.headers.Has("Cache-Control")) << what;
  EXPECT_FALSE(r.headers.Has("X-Frame-Options")) << what;
}

// ---- Host check, page and router ----------------------------------------

TEST_F(LocalPage, HostCheckAdmitsOnlyTheLoopbackNamesWithThisPort) {
  const std::string p = std::to_string(port_);
  // The next port up, or the one below when the port is already the highest: 65535 gives 65534, so
  // the text is still a valid port number.
  const std::string other = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  // The check compares whole texts with two allowed ones. Another case, a missing port, or a zero
  // before the port number is therefore refused, even where it would name the same place.
  const struct {
    std::string host;
    bool admitted;
  } rows[] = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"localhost:" + other, false},
      {"127.0.0.1:" + other, false},
      {"LOCALHOST:" + p, false},
      {"Localhost:" + p, false},
      {"[::1]:" + p, false},
      {std::string(kLanIP) + ":" + p, false},
      {"evil.example:" + p, false},
      {"127.0.0.1.evil.example:" + p, false},
      {"127.0.0.1:0" + p, false},
  };
  for (const auto& row : rows) {
    http::Headers h;
    h.Set("Host", row.host);
    // The page has no guard and the state route has one. Asking for both shows that the host check
    // stands in front of either.
    for (const char* target : {"/", "/local/state"}) {
      const std::string what = row.host + " " + target;
      Reply r = Call("GET", target, "", h);
      if (row.admitted) {
        EXPECT_EQ(r.status, 200) << what;
        ExpectPageHeaders(r, what);
      } else {
        ExpectBadHost(r, what);
      }
    }
  }
}

TEST_F(LocalPage, PageNeedsNoKeyAndCarriesItsPolicy) {
  // Raw sends no key. The page must load without one, because it is the only route registered
  // outside the guard.
  Reply r = Raw("GET", "/", "", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "frame-ancestors 'none'");
  ExpectPageHeaders(r, "page");
  EXPECT_EQ(r.body, std::string(kPageHTML, kPageHTMLSize));
  EXPECT_NE(r.body.find("<html"), std::string::npos);
}

TEST_F(LocalPage, PageIsTheHtmlFileByteForByte) {
  // The build supplies the path of the page's source. The assertion below separates an unreadable
  // file from one that differs.
  std::string source = testing::ReadAll(QUILLORA_PAGE_SOURCE);
  ASSERT_FALSE(source.empty()) << QUILLORA_PAGE_SOURCE << " is not readable";
  // Where the system calls it starting at login, so does the page, and its
  // Help box speaks of that system.
  if (sys::AutoStartItemTitle() == "Start at login") {
    // Each pair is a text in the source and what this system's page says in its place. A change to
    // one of these sentences in the page has to be repeated here, or the search finds nothing and
    // the comparison at the end fails.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"Start with Windows", "Start at login"},
                                   {"Don't start with Windows", "Don't start at login"},
                                   {"Quillora starts with Windows", "Quillora starts at login"},
                                   {"won't start with Windows", "won't start at login"},
                                   {"Your phone and this PC must be on the same Wi-Fi, and not a guest network. "
                                    "Windows must treat that network as Private.",
                                    "Your phone and this PC must be on the same network, and not a guest Wi-Fi that "
                                    "keeps devices apart. If phones still can't connect, the firewall line of the "
                                    "Connection panel under Phones gives the command to run."},
                                   {"Windows does not let Quillora type into programs that run as administrator.",
                                    "Quillora types through X11: windows of a Wayland session that do not run through "
                                    "XWayland do not receive its keys."}}) {
      // Replaces every occurrence, searching from the start each time. This ends only because no
      // replacement contains the text it replaces, a rule that new pairs must keep.
      for (size_t at; (at = source.find(from)) != std::string::npos;) source.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(std::string(kPageHTML, kPageHTMLSize), source);
  // One zero byte follows the page and is not counted in its size, so the answer's body must not
  // include it.
  EXPECT_EQ(kPageHTML[kPageHTMLSize], '\0');
}

TEST_F(LocalPage, RouterAnswersUnknownPathsAndMethodsWithThePageHeaders) {
  // A known path asked with another method gives 405, and an unknown path gives 404. Paths match
  // as a whole, so "/local/state/x" is not taken for the state route.
  const struct {
    const char* method;
    const char* target;
    int status;
  } rows[] = {
      {"GET", "/index.html", 404},   {"GET", "/local/nothing", 404}, {"GET", "/local/state/x", 404},
      {"GET", "/local/onboarded", 405}, {"POST", "/local/state", 405}, {"POST", "/", 405},
  };
  for (const auto& row : rows) {
    const std::string what = std::string(row.method) + " " + row.target;
    Reply r = Call(row.method, row.target);
    EXPECT_EQ(r.status, row.status) << what;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
    ExpectPageHeaders(r, what);
  }
  // The GET in the table named the route that sets this flag. It was refused as a method, so the
  // handler must not have run.
  EXPECT_FALSE(store_->Get().onboarded);
}

// ---- Guard ----------------------------------------------------------------

TEST_F(LocalPage, GuardTakesTheKeyFromTheHeaderElseTheQuery) {
  const std::string key = Key();
  // Same length as the key and equal up to the last character, so only a comparison that reaches
  // the end can tell them apart. A key ending in "a" ends in "0" here, and one ending in "0" ends
  // in "1".
  std::string last_differs = key;
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  // An empty optional means that the header or the query is not sent at all, while "" means that
  // it is sent empty. The guard turns to the query in both header cases, but a header with any
  // text in it decides alone.
  const struct {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> query;
    int status;
  } rows[] = {
      {"no key", std::nullopt, std::nullopt, 401},
      {"empty header, no query", "", std::nullopt, 401},
      {"empty header, empty query", "", "", 401},
      {"header differs in its last character", last_differs, std::nullopt, 401},
      {"query differs in its last character", std::nullopt, last_differs, 401},
      {"header longer by one", key + "0", std::nullopt, 401},
      {"header one short", key.substr(0, key.size() - 1), std::nullopt, 401},
      {"header in capitals", [&] {
         std::string s = key;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(), std::nullopt, 401},
      {"right header", key, std::nullopt, 200},
      {"right query, no header", std::nullopt, key, 200},
      {"empty header, right query", "", key, 200},
      {"wrong header wins over right query", last_differs, key, 401},
      {"right header, wrong query", key, last_differs, 200},
  };
  for (const auto& row : rows) {
    http::Headers h;
    if (row.header) h.Set("X-QL-Local", *row.header);
    // The key is made of hexadecimal digits, so it goes into the query without escaping.
    const std::string target = row.query ? "/local/state?k=" + *row.query : "/local/state";
    Reply r = Raw("GET", target, "", h);
    EXPECT_EQ(r.status, row.status) << row.name;
    // Refusals need the headers too, or a browser could keep a 401 and show it again after the
    // user has opened the page properly.
    ExpectPageHeaders(r, row.name);
    if (row.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"open Quillora from the tray icon\"}\n") << row.name;
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << row.name;
    }
  }
}

TEST_F(LocalPage, GuardWithoutALocalKeyAdmitsNobody) {
  // With no key set, an empty header would equal the empty key. The guard refuses before it
  // compares, and these rows send an empty key in each way it can arrive.
  deps_.LocalKey.clear();
  Rebuild();
  http::Headers empty;
  empty.Set("X-QL-Local", "");
  const std::vector<std::pair<std::string, http::Headers>> rows = {
      {"/local/state", http::Headers{}}, {"/local/state", empty}, {"/local/state?k=", empty}};
  for (const auto& [target, h] : rows) {
    Reply r = Raw("GET", target, "", h);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(J(r)["error"], "open Quillora from the tray icon");
  }
}

TEST_F(LocalPage, GuardAdmitsOnlyLoopbackOrigins) {
  const struct {
    std::optional<std::string> origin;
    int status;
  } rows[] = {
      {std::nullopt, 200},
      {"", 200},
      {"http://127.0.0.1:8791", 200},
      {"http://localhost:5000", 200},
      {"http://127.0.0.1:" + std::to_string(port_), 200},
      {"https://127.0.0.1:8791", 403},
      {"http://192.168.1.5:8791", 403},
      {"null", 403},
      {"http://127.0.0.1", 403},
      {"http://localhost", 403},
      {"HTTP://127.0.0.1:8791", 403},
      {"http://localhost.evil.example:8791", 403},
      {"http://evil.example", 403},
  };
  for (const auto& row : rows) {
    http::Headers h;
    if (row.origin) h.Set("Origin", *row.origin);
    const std::string what = row.origin.value_or("(none)");
    Reply r = Call("GET", "/local/state", "", h);
    EXPECT_EQ(r.status, row.status) << what;
    if (row.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"bad origin\"}\n") << what;
    }
  }
  // The key is checked first.
  http::Headers h;
  // Both the origin and the key are wrong here. A 401, not a 403, shows which check answered.
  h.Set("Origin", "http://evil.example");
  h.Set("X-QL-Local", "wrong");
  EXPECT_EQ(Raw("GET", "/local/state", "", h).status, 401);
}

// Every guarded route, asked by a foreign page (other origin, rebinding
// host) or without the key, is refused before it does anything; asked
// properly, the same requests do change what they name.
TEST_F(LocalPage, EveryGuardedRouteRefusesForeignCallersAndChangesNothing) {
  // The phone, the pending request, the log and the notice give each route something to change, so
  // a request that slipped through would leave a trace.
  const config::Phone phone = StorePhone("Old phone");
  const pair::Request pending = AddPending("New phone");
  SetLog(3);
  srv_->SetNotice("Pixel is paired.");
  // The whole configuration as text, so that one comparison covers all of its fields.
  const std::string before = config::Encode(store_->Get());

  // Repeats the guarded routes in Server::Local. Nothing ties the two lists together, so a new
  // route needs a row here as well. The order matters for the second pass: the state comes first
  // and takes the waiting notice, so that the one left at the end comes from the decision.
  const struct {
    const char* method;
    const char* path;
    std::string body;
  } routes[] = {
      {"GET", "/local/state", ""},
      {"GET", "/local/qr.png", ""},
      {"POST", "/local/decide", "{\"id\":\"" + pending.id + "\",\"allow\":true}"},
      {"POST", "/local/settings", "{\"startWithWindows\":true,\"paused\":true,\"keyDelayMs\":15}"},
      {"POST", "/local/unpair", "{\"id\":\"" + phone.id + "\"}"},
      {"POST", "/local/clear-log", ""},
      {"GET", "/local/log.csv", ""},
      {"POST", "/local/make-private", ""},
      {"GET", "/local/connection", ""},
      {"POST", "/local/firewall", ""},
      {"POST", "/local/open", "{\"what\":\"help\"}"},
      {"POST", "/local/onboarded", ""},
  };
  const std::string p = std::to_string(port_);
  for (const auto& route : routes) {
    const std::string what = std::string(route.method) + " " + route.path;
    // Call adds the right key, so the origin is the only thing wrong with this request.
    http::Headers foreign_origin;
    foreign_origin.Set("Origin", "http://evil.example");
    Reply r = Call(route.method, route.path, route.body, foreign_origin);
    EXPECT_EQ(r.status, 403) << what;
    EXPECT_EQ(r.body, "{\"error\":\"bad origin\"}\n") << what;

    // These requests also carry the right key. The PC's own LAN address is refused like a foreign
    // name, since only the loopback names are answered.
    for (const std::string& host : {"evil.example:" + p, std::string(kLanIP) + ":" + p}) {
      http::Headers rebound;
      rebound.Set("Host", host);
      ExpectBadHost(Call(route.method, route.path, route.body, rebound), what + " via " + host);
    }

    http::Headers no_key;
    // An empty header keeps Call from adding the key, and these paths have no query to fall back
    // on.
    no_key.Set("X-QL-Local", "");
    EXPECT_EQ(Call(route.method, route.path, route.body, no_key).status, 401) << what;
  }

  EXPECT_EQ(config::Encode(store_->Get()), before);
  EXPECT_EQ(srv_->ScanLogEntries().size(), 3u);
  ASSERT_EQ(srv_->Book().Pending(Now()).size(), 1u);
  EXPECT_TRUE(autorun_.calls().empty());
  EXPECT_TRUE(opened_.calls().empty());
  EXPECT_TRUE(made_private_.calls().empty());
  EXPECT_TRUE(firewall_fixed_.calls().empty());
  EXPECT_EQ(srv_->TakeNotice(), "Pixel is paired.");  // no state document was served
  // Taking the notice above removed it. It is put back so that the state request in the second
  // pass has one to deliver.
  srv_->SetNotice("Pixel is paired.");

  // The control: the same requests, asked properly, act.
  for (const auto& route : routes) {
    Reply r = Call(route.method, route.path, route.body);
    EXPECT_EQ(r.status, 200) << route.method << " " << route.path << ": " << r.body;
  }
  const config::File after = store_->Get();
  EXPECT_TRUE(after.onboarded);
  EXPECT_TRUE(after.settings.paused);
  EXPECT_EQ(after.settings.key_delay_ms, 15);
  // One phone again, but another one: the decision added "New phone" and the unpair request
  // removed "Old phone".
  ASSERT_EQ(after.phones.size(), 1u);
  EXPECT_EQ(after.phones[0].name, "New phone");
  EXPECT_TRUE(srv_->ScanLogEntries().empty());
  EXPECT_TRUE(srv_->Book().Pending(Now()).empty());
  EXPECT_EQ(autorun_.calls(), std::vector<bool>{true});
  EXPECT_EQ(opened_.calls(), std::vector<std::string>{build::kHelpURL});
  EXPECT_EQ(made_private_.calls(), std::vector<std::string>{kLanIP});
  // The firewall callback gets the port from the settings, which is where phones connect, and not
  // the port this page is served on.
  EXPECT_EQ(firewall_fixed_.calls(), std::vector<int>{8790});
  // Only the decision's notice is left. The one set before the loop went out with the state
  // document, the first route in the table.
  EXPECT_EQ(srv_->TakeNotice(), "New phone" + std::string(kPairedNotice));
}

// ---- State document ---------------------------------------------------------

TEST_F(LocalPage, StateOfAFreshServer) {
  Reply r = Call("GET", "/local/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  ExpectPageHeaders(r, "state");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  const Json s = J(r);

  // The page's whole contract in one list. A new member of the state document must be added here
  // at its place in byte order, where capitals come before small letters: "network" before
  // "networkName".
  const std::vector<std::string> members = {"channel", "codeExpires", "ip",      "log",      "name",    "network",
                                            "networkName", "notice",  "onboarded", "pairLink", "pending", "phones",
                                            "port",    "settings",    "today",   "total",    "update",  "version"};
  EXPECT_EQ(MemberNames(s), members);  // every member, in ascending byte order
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["channel"], "web");
  EXPECT_EQ(s["name"], "PC");
  EXPECT_EQ(s["ip"], kLanIP);
  EXPECT_EQ(s["port"], config::kDefaultPort);
  EXPECT_EQ(s["network"], "public");
  EXPECT_EQ(s["networkName"], "Office Wi-Fi");
  EXPECT_EQ(s["phones"], Json::array());
  // An empty log and an empty pending list are null, while an empty phone list is an empty array.
  // The page has to handle both forms.
  EXPECT_TRUE(s["log"].is_null());
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_EQ(s["notice"], "");
  EXPECT_EQ(s["onboarded"], false);
  EXPECT_TRUE(s["update"].is_null());
  EXPECT_EQ(s["today"], 0);
  EXPECT_EQ(s["total"], 0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Exactly one call for each state document, with the same address that the document shows.
    EXPECT_EQ(public_asked_, std::vector<std::string>{kLanIP});
    EXPECT_EQ(netname_asked_, std::vector<std::string>{kLanIP});
  }

  // The code is made on the first ask and lives ten minutes.
  const pair::PairingCode code = srv_->Book().Code(Now());
  EXPECT_EQ(s["codeExpires"], Now().AddSeconds(600).RFC3339());
  EXPECT_EQ(s["codeExpires"], code.expires.RFC3339());
  // The link carries the port from the settings, 8790, and not the port of the page's listener.
  EXPECT_EQ(s["pairLink"], PairLink(std::string(kLanIP) + ":8790", code.code,
                                    pair::Fingerprint(pair::PublicKeyBytes(deps_.PCKey)), "PC"));

  // The settings as the configuration file has them, in its order.
  const config::Settings set = store_->Get().settings;
  const Json& js = s["settings"];
  // Not sorted, unlike the document around it. "typingMethod" comes last because the file leaves
  // out the default method and the server adds it afterwards. "pcName" is missing because no name
  // has been set.
  EXPECT_EQ(MemberNames(js), (std::vector<std::string>{"startWithWindows", "keyDelayMs", "paused", "usageCounts",
                                                       "sound", "showToast", "port", "typingMethod"}));
  EXPECT_EQ(js["startWithWindows"], set.start_with_windows);
  EXPECT_EQ(js["keyDelayMs"], set.key_delay_ms);
  EXPECT_EQ(js["paused"], set.paused);
  EXPECT_EQ(js["usageCounts"], set.usage_counts);
  EXPECT_EQ(js["sound"], set.sound);
  EXPECT_EQ(js["showToast"], set.show_toast);
  EXPECT_EQ(js["port"], 8790);
  EXPECT_EQ(js["typingMethod"], "unicode");
  (void)store_->Update([](config::File& f) { f.settings.typing_method = sys::TypingMethod::kPaste; });
  EXPECT_EQ(State()["settings"]["typingMethod"], "paste");
}

TEST_F(LocalPage, StateListsPhonesPendingRequestsUsageAndTheUpdate) {
  // Its last_seen is left unset and appears below as the year 1, which is how the page learns that
  // a phone has not been seen.
  const config::Phone never_seen = StorePhone("Pixel");
  config::Phone seen = StorePhone("Till \"2\"");
  (void)store_->Update([&](config::File& f) {
    f.phones[1].last_seen = Time::FromUnixMillis(kStartMs - 5000).UTC();
    f.phones[1].scans = 12;
    f.settings.pc_name = "Front desk";
    f.settings.port = 9000;
    // The day has to match DayKey for the current time, or the state reports 0 for today whatever
    // the count is.
    f.usage = config::Usage{DayKey(Now()), 3, 9};
  });
  // Read again, because the update above changed the stored phone and not this copy.
  seen = store_->Get().phones[1];
  const pair::Request req = AddPending("Galaxy");
  srv_->SetUpdate(Manifest{"1.2.0", "https://quillora.example/d/QuilloraPC-1.2.0.exe", std::string(64, 'a'),
                          "Faster typing."});

  Json s = State();
  const Json phones = Json::array({
      Json{{"id", never_seen.id}, {"lastSeen", "0001-01-01T00:00:00Z"}, {"name", "Pixel"},
           {"pairedAt", never_seen.paired_at.RFC3339()}, {"scans", 0}},
      Json{{"id", seen.id}, {"lastSeen", seen.last_seen.RFC3339()}, {"name", "Till \"2\""},
           {"pairedAt", seen.paired_at.RFC3339()}, {"scans", 12}},
  });
  EXPECT_EQ(s["phones"], phones);
  EXPECT_EQ(MemberNames(s["phones"][0]), MemberNames(phones[0]));
  ASSERT_EQ(s["pending"].size(), 1u);
  const Json& p = s["pending"][0];
  EXPECT_EQ(p["id"], req.id);
  EXPECT_EQ(p["phone"], req.phone_id);
  EXPECT_EQ(p["name"], "Galaxy");
  EXPECT_EQ(p["check"], "4821");
  EXPECT_EQ(p["status"], "pending");
  EXPECT_EQ(p["ip"], "192.168.1.30");
  // Compares the moment and not its spelling, so the form in which the time is written does not
  // matter.
  EXPECT_EQ(Time::ParseRFC3339(p["at"].get<std::string>()).value(), req.at);
  EXPECT_EQ(s["today"], 3);
  EXPECT_EQ(s["total"], 9);
  EXPECT_EQ(s["name"], "Front desk");
  EXPECT_EQ(s["port"], 9000);
  EXPECT_EQ(s["settings"]["pcName"], "Front desk");
  // The address and the name are escaped for a query: the colon becomes %3A and the space becomes
  // a plus sign.
  EXPECT_NE(s["pairLink"].get<std::string>().find("h=192.168.1.20%3A9000&n=Front+desk"), std::string::npos)
      << s["pairLink"];
  const Json update = {{"version", "1.2.0"},
                       {"url", "https://quillora.example/d/QuilloraPC-1.2.0.exe"},
                       {"sha256", std::string(64, 'a')},
                       {"notes", "Faster typing."}};
  EXPECT_EQ(s["update"], update);

  // Another day's count is not today's; a manifest without notes leaves
  // them out; withdrawing it clears the member.
  (void)store_->Update([&](config::File& f) { f.usage.day = "2001-01-01"; });
  srv_->SetUpdate(Manifest{"1.2.1", "https://quillora.example/d/x.exe", std::string(64, 'B'), ""});
  s = State();
  EXPECT_EQ(s["today"], 0);
  EXPECT_EQ(s["total"], 9);
  // An empty note is left out of the object altogether, so the page must not expect the member to
  // be there.
  EXPECT_EQ(MemberNames(s["update"]), (std::vector<std::string>{"version", "url", "sha256"}));
  ASSERT_TRUE(srv_->Update().has_value());
  EXPECT_EQ(srv_->Update()->version, "1.2.1");
  srv_->SetUpdate(std::nullopt);
  EXPECT_FALSE(srv_->Update().has_value());
  EXPECT_TRUE(State()["update"].is_null());
}

TEST_F(LocalPage, StateWithoutALanAddress) {
  SetIPs({""});  // the address callback knows no address
  const Json s = State();
  EXPECT_EQ(s["ip"], "");
  EXPECT_EQ(s["network"], "unknown");
  EXPECT_EQ(s["networkName"], "Office Wi-Fi");
  // With no address, only the colon and the port remain for h, so the text is ":8790" and is
  // written as %3A8790.
  EXPECT_NE(s["pairLink"].get<std::string>().find("&h=%3A8790&"), std::string::npos) << s["pairLink"];
  std::lock_guard<std::mutex> lock(mu_);
  // The network question needs an address. Without one the server answers "unknown" and leaves the
  // callback alone.
  EXPECT_TRUE(public_asked_.empty());
  EXPECT_EQ(netname_asked_, std::vector<std::string>{""});  // asked even without an address
}

TEST_F(LocalPage, StateWithoutNetworkCallbacks) {
  // Both callbacks are optional. An empty one must give a plain default and not fail the request.
  deps_.IsPublic = nullptr;
  deps_.NetName = nullptr;
  Rebuild();
  const Json s = State();
  EXPECT_EQ(s["ip"], kLanIP);
  EXPECT_EQ(s["network"], "unknown");
  EXPECT_EQ(s["networkName"], "");
}

TEST_F(LocalPage, StateCarriesTheNewest200LogEntriesOldestFirst) {
  // The sizes lie on both sides of the limit of 200. With 201 stored, the oldest entry is the one
  // that drops out.
  const struct {
    size_t stored;
    size_t shown;
  } rows[] = {{0, 0}, {1, 1}, {199, 199}, {200, 200}, {201, 200}, {250, 200}, {1000, 200}};
  for (const auto& row : rows) {
    SetLog(row.stored);
    const Json log = State()["log"];
    if (row.shown == 0) {
      EXPECT_TRUE(log.is_null()) << row.stored;
      continue;
    }
    ASSERT_TRUE(log.is_array()) << row.stored;
    ASSERT_EQ(log.size(), row.shown) << row.stored;
    const std::vector<LogEntry> all = Entries(row.stored);
    for (size_t i = 0; i < row.shown; i++) {
      // Skips the older entries that are not shown: with 250 stored and 200 shown, position 0 of
      // the answer is stored entry 50.
      ASSERT_EQ(log[i], LogEntryToJson(all[row.stored - row.shown + i])) << row.stored << " entry " << i;
    }
  }
}

TEST_F(LocalPage, NoticeIsDeliveredToOneStateRequest) {
  const pair::Request req = AddPending("Pixel 8");
  // Approval is what creates the notice. Nothing has asked for the state since then, so it is
  // still waiting for the next line.
  ASSERT_EQ(Call("POST", "/local/decide", "{\"id\":\"" + req.id + "\",\"allow\":true}").body, "{\"ok\":true}\n");
  EXPECT_EQ(State()["notice"], "Pixel 8" + std::string(kPairedNotice));
  EXPECT_EQ(State()["notice"], "");
}

TEST_F(LocalPage, OnboardedIsStoredAndSurvivesARestart) {
  EXPECT_EQ(State()["onboarded"], false);
  Reply r = Call("POST", "/local/onboarded", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(State()["onboarded"], true);
  // Loads a second store from the same folder, so the flag is read from the file and not from
  // memory.
  auto reloaded = config::Store::Load(dir_.path());
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE(reloaded->store->Get().onboarded);
}

TEST_F(LocalPage, ClearLogEmptiesTheLogAndItsFile) {
  SetLog(5);
  // Asks as a browser's download does, with the key in the query only. The empty header keeps Call
  // from adding the key there.
  Reply csv = Call("GET", "/local/log.csv?k=" + Key(), "", [] {
    http::Headers h;
    h.Set("X-QL-Local", "");
    return h;
  }());
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  // Built by the same function from the same entries and the same fixed time, so it has to match
  // exactly.
  const CsvFile want = LogCsv(Entries(5), Now());
  EXPECT_EQ(csv.headers.Get("Content-Disposition"), want.disposition);
  EXPECT_EQ(csv.body, want.body);
  ExpectPageHeaders(csv, "csv");

  Reply r = Call("POST", "/local/clear-log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(State()["log"].is_null());
  // An emptied log is written as null, the same form the state document uses for it.
  EXPECT_EQ(testing::ReadAll(dir_.file("scanlog.json")), "null");
}

// ---- Decide -------------------------------------------------------------------

TEST_F(LocalPage, DecideApprovesDeniesAndRefusesWhatIsNotPending) {
  const pair::Request a = AddPending("Pixel");
  const pair::Request d = AddPending("Galaxy");
  // Answers through the real route. The id may be any text, so the body is built as JSON and not
  // pasted together.
  auto decide = [&](const std::string& id, bool allow) {
    return Call("POST", "/local/decide", JsonCompact(Json{{"id", id}, {"allow", allow}}));
  };
  Reply r = decide(a.id, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  r = decide(d.id, false);
  EXPECT_EQ(r.status, 200);
  const config::File f = store_->Get();
  ASSERT_EQ(f.phones.size(), 1u);
  EXPECT_EQ(f.phones[0].id, a.phone_id);
  EXPECT_EQ(f.phones[0].name, "Pixel");

  // A decision is final: the approved request can be neither denied nor approved again, and a
  // denied one cannot be approved. An empty id reads correctly and is simply not found, so it
  // gives 409 and not the 400 of a malformed body.
  const struct {
    std::string id;
    bool allow;
    std::string error;
  } refused[] = {
      {a.id, false, "request is approved"},
      {a.id, true, "request is approved"},
      {d.id, true, "request is denied"},
      {"AAAAAAAAAAAAAAAA", true, "no such request"},
      {"", true, "no such request"},
  };
  for (const auto& row : refused) {
    r = decide(row.id, row.allow);
    EXPECT_EQ(r.status, 409) << row.id;
    EXPECT_EQ(r.body, "{\"error\":\"" + row.error + "\"}\n") << row.id;
  }
  EXPECT_EQ(store_->Get().phones.size(), 1u);
}

TEST_F(LocalPage, DecideRefusesAnEleventhPhone) {
  // Fills the list to its limit directly in the store, so that the request below is the first to
  // meet the limit.
  for (int i = 0; i < 10; i++) StorePhone("Phone " + std::to_string(i));
  const pair::Request req = AddPending("Eleventh");
  Reply r = Call("POST", "/local/decide", JsonCompact(Json{{"id", req.id}, {"allow", true}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(J(r)["error"], "10 phones are already paired: remove one on the PC first");
  // The refusal must come before anything is stored, so the count stays at ten.
  EXPECT_EQ(store_->Get().phones.size(), 10u);
}

TEST_F(LocalPage, DecideRefusesBodiesOfAnotherShape) {
  const pair::Request req = AddPending("Pixel");
  const std::string id = "\"" + req.id + "\"";
  // The bodies fail at different stages: some are not JSON, some are JSON but not an object, and
  // some have a member of the wrong type. The number 1 is not accepted for a boolean. The page
  // gets the same answer for all of them.
  const std::vector<std::string> bodies = {"",
                                           "not json",
                                           "[]",
                                           "\"x\"",
                                           "{\"id\":5,\"allow\":true}",
                                           "{\"id\":" + id + ",\"allow\":\"yes\"}",
                                           "{\"id\":" + id + ",\"allow\":1}",
                                           "{\"id\":" + id + ",\"allow\":true"};
  for (const std::string& body : bodies) {
    Reply r = Call("POST", "/local/decide", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"bad request\"}\n") << body;
  }
  // A body that cannot be read must not decide anything, so the request is still waiting for a
  // proper answer.
  EXPECT_EQ(srv_->Book().Pending(Now()).size(), 1u);
  EXPECT_TRUE(store_->Get().phones.empty());
}

// ---- Settings -----------------------------------------------------------------

TEST_F(LocalPage, SettingsChangeOnlyWhatIsSentAndOnlyWhenAllOfItReads) {
  // Several settings are given values of their own first, so a row that wrongly resets one of them
  // to a default shows up.
  config::Settings start = store_->Get().settings;
  start.key_delay_ms = 7;
  start.typing_method = sys::TypingMethod::kKeys;
  start.pc_name = "Office PC";
  start.sound = true;
  const std::string fifty(50, 'x');
  // The function in a row turns the starting settings into the ones that should be stored; an
  // empty one means that nothing changes. The fourth column is read only for a refused body. A
  // delay outside 0 to 100 still answers 200 and is skipped alone, while a value of the wrong type
  // refuses the whole body.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::function<void(config::Settings&)> expect;
  } rows[] = {
      {"delay 15", "{\"keyDelayMs\":15}", 200, "", [](auto& s) { s.key_delay_ms = 15; }},
      {"delay 0", "{\"keyDelayMs\":0}", 200, "", [](auto& s) { s.key_delay_ms = 0; }},
      {"delay 100", "{\"keyDelayMs\":100}", 200, "", [](auto& s) { s.key_delay_ms = 100; }},
      {"delay 101 ignored", "{\"keyDelayMs\":101}", 200, "", [](auto&) {}},
      {"delay -5 ignored", "{\"keyDelayMs\":-5}", 200, "", [](auto&) {}},
      {"delay ignored, the rest applies", "{\"keyDelayMs\":101,\"paused\":true}", 200, "",
       [](auto& s) { s.paused = true; }},
      {"paused", "{\"paused\":true}", 200, "", [](auto& s) { s.paused = true; }},
      {"usage counts", "{\"usageCounts\":true}", 200, "", [](auto& s) { s.usage_counts = true; }},
      {"names match in any case", "{\"PAUSED\":true}", 200, "", [](auto& s) { s.paused = true; }},
      {"null leaves untouched", "{\"paused\":null,\"pcName\":null}", 200, "", [](auto&) {}},
      {"empty object", "{}", 200, "", [](auto&) {}},
      {"null body", "null", 200, "", [](auto&) {}},
      {"unlisted keys ignored", "{\"sound\":false,\"port\":1}", 200, "", [](auto&) {}},
      {"unlisted numbers beyond a double", "{\"x\":1e400,\"y\":-" + std::string(400, '9') + ",\"paused\":true}", 200,
       "", [](auto& s) { s.paused = true; }},
      {"unlisted deep nesting", "{\"x\":" + std::string(4000, '[') + std::string(4000, ']') + ",\"paused\":true}",
       200, "", [](auto& s) { s.paused = true; }},
      {"blank name", "{\"pcName\":\"   \"}", 200, "", [](auto& s) { s.pc_name = "Phone"; }},
      {"name cleaned", "{\"pcName\":\"  Front\\u0007 desk \"}", 200, "", [](auto& s) { s.pc_name = "Front desk"; }},
      {"50-character name", "{\"pcName\":\"" + fifty + "\"}", 200, "",
       [](auto& s) { s.pc_name = std::string(40, 'x'); }},
      {"start with windows", "{\"startWithWindows\":true}", 200, "", [](auto& s) { s.start_with_windows = true; }},
      {"typing method keys", "{\"typingMethod\":\"keys\"}", 200, "",
       [](auto& s) { s.typing_method = sys::TypingMethod::kKeys; }},
      {"typing method paste", "{\"typingMethod\":\"paste\",\"paused\":true}", 200, "",
       [](auto& s) {
         s.typing_method = sys::TypingMethod::kPaste;
         s.paused = true;
       }},
      {"typing method unicode", "{\"typingMethod\":\"unicode\"}", 200, "",
       [](auto& s) { s.typing_method = sys::TypingMethod::kUnicode; }},
      {"unknown typing method", "{\"typingMethod\":\"voice\",\"paused\":true}", 400, "bad request", [](auto&) {}},
      {"typing method in capitals", "{\"typingMethod\":\"KEYS\"}", 400, "bad request", [](auto&) {}},
      {"empty typing method", "{\"typingMethod\":\"\"}", 400, "bad request", [](auto&) {}},
      {"number for the typing method", "{\"typingMethod\":1}", 400, "bad request", [](auto&) {}},
      {"list for the typing method", "{\"typingMethod\":[\"keys\"]}", 400, "bad request", [](auto&) {}},
      {"text for a boolean", "{\"paused\":\"yes\"}", 400, "bad request", [](auto&) {}},
      {"all or nothing", "{\"usageCounts\":true,\"paused\":\"yes\"}", 400, "bad request", [](auto&) {}},
      {"text for the delay", "{\"paused\":true,\"keyDelayMs\":\"15\"}", 400, "bad request", [](auto&) {}},
      {"fraction for the delay", "{\"keyDelayMs\":1.5}", 400, "bad request", [](auto&) {}},
      {"delay beyond a double", "{\"paused\":true,\"keyDelayMs\":1e400}", 400, "bad request", [](auto&) {}},
      {"delay of 400 digits", "{\"keyDelayMs\":" + std::string(400, '1') + "}", 400, "bad request", [](auto&) {}},
      {"delay beyond 64 bits", "{\"keyDelayMs\":18446744073709551616}", 400, "bad request", [](auto&) {}},
      {"name beyond a double", "{\"pcName\":-1e400}", 400, "bad request", [](auto&) {}},
      {"cut short", "{\"paused\":true", 400, "bad request", [](auto&) {}},
      {"number for the name", "{\"pcName\":5}", 400, "bad request", [](auto&) {}},
      {"not json", "paused=true", 400, "bad request", [](auto&) {}},
      {"empty body", "", 400, "bad request", [](auto&) {}},
      {"a list", "[{\"paused\":true}]", 400, "bad request", [](auto&) {}},
  };
  // Each row begins again from the same settings, so the rows do not depend on their order.
  for (const auto& row : rows) {
    (void)store_->Update([&](config::File& f) { f.settings = start; });
    Reply r = Call("POST", "/local/settings", row.body);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.status == 200 ? "{\"ok\":true}\n" : "{\"error\":\"" + row.answer + "\"}\n") << row.name;
    config::Settings want = start;
    row.expect(want);
    config::File got, expected;
    got.settings = store_->Get().settings;
    expected.settings = want;
    // Compares all the settings through the file's own writer, so a change that the row did not
    // ask for fails too.
    EXPECT_EQ(config::Encode(got), config::Encode(expected)) << row.name;
  }
  // Just one row sends a readable "startWithWindows", so the switch must have been called once for
  // the whole table.
  EXPECT_EQ(autorun_.calls(), std::vector<bool>{true});
}

TEST_F(LocalPage, SettingsSwitchTheStartEntryFirstAndStopWhenItFails) {
  // Without the switch, the setting is still stored.
  deps_.SetAutoRun = nullptr;
  Rebuild();
  EXPECT_EQ(Call("POST", "/local/settings", "{\"startWithWindows\":true}").status, 200);
  EXPECT_TRUE(store_->Get().settings.start_with_windows);

  deps_.SetAutoRun = [this](bool on) {
    paused_at_autorun_ = store_->Get().settings.paused;
    return autorun_.Call(on);
  };
  Rebuild();
  autorun_.AnswerWith(Status::Error("access to the start entry was denied"));
  // The body also sends two ordinary settings. They must stay unstored when the start entry cannot
  // be switched, which shows that the failure stops the whole change.
  Reply r = Call("POST", "/local/settings", "{\"paused\":true,\"startWithWindows\":false,\"keyDelayMs\":15}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"access to the start entry was denied\"}\n");
  const config::Settings s = store_->Get().settings;
  EXPECT_FALSE(s.paused);
  EXPECT_TRUE(s.start_with_windows);
  // Only the sent value is ruled out, because this test does not set the delay it began with.
  EXPECT_NE(s.key_delay_ms, 15);

  autorun_.AnswerWith(Status::OK());
  EXPECT_EQ(Call("POST", "/local/settings", "{\"paused\":true,\"startWithWindows\":false}").status, 200);
  EXPECT_FALSE(paused_at_autorun_);  // the switch ran before "paused" was stored
  EXPECT_TRUE(store_->Get().settings.paused);
  EXPECT_FALSE(store_->Get().settings.start_with_windows);
  // The refused call and the one that worked. The first request of the test is absent because no
  // callback was set then.
  EXPECT_EQ(autorun_.calls(), (std::vector<bool>{false, false}));
}

// ---- Unpair, open, make private ----------------------------------------------

TEST_F(LocalPage, UnpairRemovesThatPhoneAndAnswersOkForAnyId) {
  const config::Phone a = StorePhone("Pixel");
  const config::Phone b = StorePhone("Galaxy");
  // An unknown id, two unreadable bodies and a list of no bytes at all. The unreadable ones count
  // as an empty id, which matches no phone, so nothing is removed and the answer is still ok.
  const std::vector<std::string> bodies = {"{\"id\":\"0123456789abcdef0123456789abcdef\"}", "not json", "{\"id\":7}",
                                           ""};
  for (const std::string& body : bodies) {
    Reply r = Call("POST", "/local/unpair", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << body;
    EXPECT_EQ(store_->Get().phones.size(), 2u) << body;
  }
  EXPECT_EQ(Call("POST", "/local/unpair", JsonCompact(Json{{"id", a.id}})).status, 200);
  const config::File f = store_->Get();
  ASSERT_EQ(f.phones.size(), 1u);
  EXPECT_EQ(f.phones[0].id, b.id);
  EXPECT_EQ(State()["phones"].size(), 1u);
}

TEST_F(LocalPage, OpenKnowsOnlyItsLinks) {
  // Names match exactly, so "Startup" is unknown. An address sent as the name is not opened
  // either: the page chooses from the list and cannot supply a target. Unreadable bodies become an
  // empty name and get the same 400.
  const struct {
    std::string body;
    std::optional<std::string> target;
  } rows[] = {
      {"{\"what\":\"startup\"}", "ms-settings:startupapps"},
      {"{\"what\":\"help\"}", build::kHelpURL},
      {"{\"what\":\"privacy\"}", build::kPrivacyURL},
      {"{\"what\":\"play\"}", build::kPlayURL},
      {"{\"what\":\"review\"}", std::string("ms-windows-store://review/?ProductId=") + build::kStoreID},
      {"{\"what\":\"home\"}", std::nullopt},
      {"{\"what\":\"Startup\"}", std::nullopt},
      {"{\"what\":\"https://evil.example\"}", std::nullopt},
      {"{\"what\":1}", std::nullopt},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
  };
  opened_.AnswerWith(Status::Error("no browser"));  // its result is not the page's concern
  // Collects the targets in order, so the final comparison also shows that a refused name did not
  // reach the callback.
  std::vector<std::string> want;
  for (const auto& row : rows) {
    Reply r = Call("POST", "/local/open", row.body);
    if (row.target) {
      EXPECT_EQ(r.status, 200) << row.body;
      EXPECT_EQ(r.body, "{\"ok\":true}\n") << row.body;
      want.push_back(*row.target);
    } else {
      EXPECT_EQ(r.status, 400) << row.body;
      EXPECT_EQ(r.body, "{\"error\":\"unknown link\"}\n") << row.body;
    }
  }
  EXPECT_EQ(opened_.calls(), want);
  EXPECT_NE(std::string(build::kPlayURL).find("referrer="), std::string::npos);

  deps_.OpenURL = nullptr;
  Rebuild();
  // A known link without a callback gets the same answer as an unknown one.
  EXPECT_EQ(Call("POST", "/local/open", "{\"what\":\"help\"}").status, 400);
}

TEST_F(LocalPage, MakePrivateNeedsAnIPv4AddressAndTheSwitch) {
  const struct {
    std::string ip;
    Status result;
    int status;
    std::string body;
    bool called;
  } rows[] = {
      {kLanIP, Status::OK(), 200, "{\"ok\":true}\n", true},
      {"::ffff:192.168.1.20", Status::OK(), 200, "{\"ok\":true}\n", true},
      {kLanIP, Status::Error("the user declined"), 500, "{\"error\":\"the user declined\"}\n", true},
      {"", Status::OK(), 400, "{\"error\":\"no network to change\"}\n", false},
      {"fe80::1", Status::OK(), 400, "{\"error\":\"no network to change\"}\n", false},
      {"2001:db8::5", Status::OK(), 400, "{\"error\":\"no network to change\"}\n", false},
  };
  // The recorder keeps its calls across rows, so the expected number is a running total and goes
  // up only for rows that reach the callback.
  size_t calls = 0;
  for (const auto& row : rows) {
    SetIPs({row.ip});
    made_private_.AnswerWith(row.result);
    Reply r = Call("POST", "/local/make-private");
    EXPECT_EQ(r.status, row.status) << row.ip;
    EXPECT_EQ(r.body, row.body) << row.ip;
    if (row.called) calls++;
    ASSERT_EQ(made_private_.calls().size(), calls) << row.ip;
    if (row.called) {
      EXPECT_EQ(made_private_.calls().back(), row.ip);
    }
  }
  // Restores a usable address, so the missing callback is the only reason left for the 400.
  SetIPs({kLanIP});
  deps_.MakePrivate = nullptr;
  Rebuild();
  Reply r = Call("POST", "/local/make-private");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(J(r)["error"], "no network to change");
}

// ---- Connection panel ----------------------------------------------------------

TEST_F(LocalPage, ConnectionListsAddressesFirewallAndRefusalsNewestFirst) {
  SetIPs({kLanIP, "10.0.0.5"});
  // Gives the second address no name. Its entry must then leave "network" out and not carry an
  // empty text.
  deps_.NetName = [](const std::string& ip) { return ip == kLanIP ? std::string("Office Wi-Fi") : std::string(); };
  deps_.Firewall = [](int port) {
    sys::FirewallReading r;
    // "blocked" in the answer is possible only if the callback was given 8790, the port from the
    // settings.
    r.state = port == 8790 ? sys::kFirewallBlocked : sys::kFirewallUnknown;
    return r;
  };
  Rebuild();
  srv_->RecordRefusal("192.168.1.44", kReasonUnpaired);
  // Moves the clock 1.5 seconds, so the second refusal is dated 22:13:21.5 and the order of the
  // two is certain. The first was recorded without the last argument and counts as an alarm.
  now_ms_ += 1500;
  srv_->RecordRefusal("192.168.1.45", kReasonResent, false);
  Reply r = Call("GET", "/local/connection");
  ASSERT_EQ(r.status, 200);
  // Compares the exact text, which fixes the order of the members and of the refusals along with
  // their values.
  EXPECT_EQ(r.body,
            "{\"addresses\":[{\"ip\":\"192.168.1.20\",\"network\":\"Office Wi-Fi\"},{\"ip\":\"10.0.0.5\"}],"
            "\"firewall\":\"blocked\",\"public\":true,\"refused\":["
            "{\"alarm\":false,\"at\":\"2023-11-14T22:13:21.5Z\",\"ip\":\"192.168.1.45\",\"reason\":\"" +
                std::string(kReasonResent) +
                "\"},"
                "{\"alarm\":true,\"at\":\"2023-11-14T22:13:20Z\",\"ip\":\"192.168.1.44\",\"reason\":\"" +
                kReasonUnpaired + "\"}]}\n");
}

TEST_F(LocalPage, ConnectionWithoutAddressFirewallOrNetworkCallbacks) {
  // One empty text and not an empty list. PhoneIPs falls back to the machine's real addresses when
  // the list is empty, and it removes empty texts only after that, so this gives no addresses on
  // any machine.
  SetIPs({""});
  deps_.IsPublic = nullptr;
  deps_.NetName = nullptr;
  Rebuild();
  Json c = J(Call("GET", "/local/connection"));
  EXPECT_EQ(c, Json::parse(R"({"addresses":[],"firewall":"unknown","public":false,"refused":[]})"));

  // What Linux reads: a note and a command beside "unknown".
  SetIPs({kLanIP});
  deps_.Firewall = [](int port) {
    // The port is put into the command here, so the check below also shows which port the callback
    // was given.
    return sys::FirewallReading{sys::kFirewallUnknown, "ufw is installed", "sudo ufw allow " + std::to_string(port) + "/tcp"};
  };
  Rebuild();
  c = J(Call("GET", "/local/connection"));
  EXPECT_EQ(c["firewall"], "unknown");
  EXPECT_EQ(c["firewallNote"], "ufw is installed");
  EXPECT_EQ(c["firewallCommand"], "sudo ufw allow 8790/tcp");
  EXPECT_EQ(c["addresses"], Json::parse(R"([{"ip":"192.168.1.20"}])"));
}

TEST_F(LocalPage, FirewallFixAnswersLikeMakePrivate) {
  const struct {
    Status result;
    int status;
    std::string body;
  } rows[] = {
      {Status::OK(), 200, "{\"ok\":true}\n"},
      {Status::Error("the Windows prompt was closed"), 500, "{\"error\":\"the Windows prompt was closed\"}\n"},
  };
  for (const auto& row : rows) {
    firewall_fixed_.AnswerWith(row.result);
    Reply r = Call("POST", "/local/firewall");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
  }
  // Both rows reached the callback, the failing one too, each with the port from the settings.
  EXPECT_EQ(firewall_fixed_.calls(), (std::vector<int>{8790, 8790}));
  deps_.FixFirewall = nullptr;
  Rebuild();
  Reply r = Call("POST", "/local/firewall");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(J(r)["error"], "no firewall to change");
}

// ---- QR image -----------------------------------------------------------------

uint32_t BigEndian32(const std::string& s, size_t at) {
  // Reads four bytes, most significant first: 00 00 01 40 gives 1 * 256 + 64 = 320. The caller
  // makes sure that at + 4 does not pass the end. The cast below keeps bytes above 127 from
  // turning negative and filling the upper bits.
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Adds decoding to the page fixture, whose set-up and helpers it uses unchanged.
class LocalQR : public LocalPage {
 protected:
  // zbarimg is a Linux program that the Windows build's tests cannot start,
  // not even under Wine: the image is decoded in the Linux build.
#ifdef _WIN32
  static constexpr bool kDecodes = false;
#else
  static constexpr bool kDecodes = true;
#endif
  // Fails when zbarimg is missing (the shell's 127) or finds no code.
  std::string Decode(const std::string& png) {
    const std::string image = dir_.file("qr.png"), out = dir_.file("qr.txt");
    testing::WriteAll(image, png);
    // Looks for QR codes only and writes the content without a label, so the output can be
    // compared with the link directly. Messages go to a file of their own and do not mix with it.
    // The quotes allow for spaces in the folder's path.
    const std::string command = "zbarimg --raw -q --oneshot -Sdisable -Sqrcode.enable -Sbinary \"" + image +
                                "\" > \"" + out + "\" 2> \"" + dir_.file("stderr.txt") + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0) << "zbarimg is missing or found no code";
    return testing::ReadAll(out);
  }
};

TEST_F(LocalQR, ImageIsA320PixelPngOfTheStatePairLink) {
  std::string previous;
  // Before and after the code's renewal, the image follows the state.
  for (int64_t minutes : {0, 11}) {
    // The code lives ten minutes, so at 11 minutes it has been replaced. The clock is set from the
    // start time and not added to.
    now_ms_ = kStartMs + minutes * 60000;
    http::Headers h;
    h.Set("X-QL-Local", "");
    // The key goes in the query, as it does for an image that the browser loads by itself. The
    // server does not read "t"; it only makes each address different.
    Reply r = Call("GET", "/local/qr.png?k=" + Key() + "&t=" + std::to_string(minutes), "", h);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
    ExpectPageHeaders(r, "qr");
    // Covers the reads below. A PNG begins with 8 signature bytes, a 4-byte length and the name
    // IHDR, then the width at byte 16 and the height at byte 20, so the last byte read is 23.
    ASSERT_GT(r.body.size(), 24u);
    EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(r.body.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian32(r.body, 16), 320u);
    EXPECT_EQ(BigEndian32(r.body, 20), 320u);

    // Asked at the same clock time as the image, so both are built from the same code. In the
    // second round the link has to differ from the first, or the renewal was not tested.
    const std::string link = State()["pairLink"];
    EXPECT_NE(link, previous);
    previous = link;
    if (kDecodes) {
      EXPECT_EQ(Decode(r.body), link) << minutes;
    }
  }
}

}  // namespace
}  // namespace quillora::server
