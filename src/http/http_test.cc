/*
 * Tests the HTTP layer from its values up: header fields, requests, routing and responders are
 * called directly, then real listeners on loopback ports are driven over sockets, often with
 * hand-written bytes. One route table serves both levels, so that a direct call and a request over
 * the wire are held to the same answers. Handlers that must be caught in the middle of their work
 * block on a Gate; the test first waits for a sign that they have entered, makes its checks, then
 * opens the gate. Conditions that come about on other threads are polled with a deadline.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/pool.h"
#include "http/testing.h"

namespace quillora::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::FetchFrom;
using testing::RequestText;

// ---- Values handlers see -------------------------------------------------

TEST(HeadersTest, NamesIgnoreCaseAndOrderIsKept) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-b", "2");
  h.Add("X-a", "3");
  EXPECT_EQ(h.Get("x-A"), "1");
  EXPECT_EQ(h.Count("X-A"), 2u);
  // Matches both "X-A" and "X-a", so the three fields shrink to two and the new one takes index 0,
  // ahead of "x-b".
  h.Set("X-A", "4");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0], Headers::Field("X-A", "4"));
  EXPECT_EQ(h.Fields()[1], Headers::Field("x-b", "2"));
  h.Del("X-B");
  EXPECT_FALSE(h.Has("x-b"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(RequestTest, TargetParsing) {
  struct Row {
    std::string target;
    bool ok;
    std::string path, raw_query, k;
  };
  // In the first row "%2F" becomes a slash in the path, while in the query "+" becomes a blank and
  // "%21" a "!", and the first k wins over k=2. The "/+?" row shows that "+" is left alone in a
  // path. A bad escape costs only its own pair in the query, but the whole request in the path.
  const std::vector<Row> rows = {
      {"/a%20b/c%2Fd?k=x+y%21&k=2", true, "/a b/c/d", "k=x+y%21&k=2", "x y!"},
      {"/p?a=1;k=3&k=4", true, "/p", "a=1;k=3&k=4", "4"},  // a pair with ";" is ignored
      {"/p?k=%zz&k=ok", true, "/p", "k=%zz&k=ok", "ok"},
      {"/p?k", true, "/p", "k", ""},
      {"/+?", true, "/+", "", ""},
      {"/%zz", false, "", "", ""},
      {"/%4", false, "", "", ""},
      {"p", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto r = Request::Make("GET", row.target, {});
    ASSERT_EQ(r.ok(), row.ok);
    // An error result holds no Request, so a bad row must end here before r-> is used on it.
    if (!row.ok) {
      EXPECT_EQ(r.status().message(), "malformed request target");
      continue;
    }
    EXPECT_EQ(r->Path(), row.path);
    EXPECT_EQ(r->RawQuery(), row.raw_query);
    EXPECT_EQ(r->Query("k"), row.k);
  }
}

TEST(RequestTest, BodyGivesFirstBytesUpToLimit) {
  auto r = Request::Make("POST", "/", {}, "abcdef");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->ReadBody(4), "abcd");
  // Reading starts at the first byte again, so this gives all six bytes and not "ef"; a limit past
  // the end is no error.
  EXPECT_EQ(*r->ReadBody(100), "abcdef");
}

// ---- Router ----------------------------------------------------------------

Handler Says(std::string text) {
  // The text is captured by value because the handler outlives this call. Param gives an empty
  // string on a route without "{id}", so the body tells both which route ran and what its
  // parameter was: Says("status") on "/api/pair/abc" answers "status abc" and a line feed.
  return [text](Request& r) {
    std::string id = r.Param("id");
    return Response::PlainText(200, id.empty() ? text : text + " " + id);
  };
}

Router TestRouter() {
  Router router;
  router.Handle("GET", "/", Says("root"));
  router.Handle("GET", "/api/hello", Says("hello"));
  router.Handle("POST", "/api/pair", Says("pair"));
  router.Handle("GET", "/api/pair/{id}", Says("status"));
  // Added after the "{id}" route that also matches this path. If the order of adding decided,
  // "/api/pair/fixed" would answer "status fixed"; the table expects "fixed".
  router.Handle("GET", "/api/pair/fixed", Says("fixed"));
  router.Handle("POST", "/api/pair/{id}/x", Says("x"));
  return router;
}

// What one request must get, by direct call or over the wire. The body includes the line feed that
// PlainText adds, and an empty allow stands for no Allow header, since Headers::Get gives an empty
// string for a missing field.
struct RouteRow {
  std::string method, target;
  int status;
  std::string body, allow;
};

const std::vector<RouteRow>& RouteRows() {
  // Built once and kept until the program ends, so the returned reference stays good. A wrong
  // method on a known path is 405, and "get" counts as a wrong method. A trailing slash adds an
  // empty segment, which "{id}" does not match, hence 404 for "/api/pair/". The escaped slash in
  // "a%2Fb" does not split the segment, so the route still matches with the id "a/b".
  static const std::vector<RouteRow> rows = {
      {"GET", "/", 200, "root\n", ""},
      {"GET", "/index.html", 404, "404 page not found\n", ""},
      {"GET", "/api/hello", 200, "hello\n", ""},
      {"GET", "/api/hello/", 404, "404 page not found\n", ""},
      {"POST", "/api/hello", 405, "405 method not allowed\n", "GET, HEAD"},
      {"get", "/api/hello", 405, "405 method not allowed\n", "GET, HEAD"},
      {"post", "/api/pair", 405, "405 method not allowed\n", "POST"},
      {"POST", "/api/pair?x=1", 200, "pair\n", ""},
      {"GET", "/api/pair/abc", 200, "status abc\n", ""},
      {"GET", "/api/pair/a%2Fb", 200, "status a/b\n", ""},
      {"GET", "/api/pair/fixed", 200, "fixed\n", ""},
      {"GET", "/api/pair/", 404, "404 page not found\n", ""},
      {"GET", "/api/pair/a/b", 404, "404 page not found\n", ""},
      {"DELETE", "/api/pair/abc", 405, "405 method not allowed\n", "GET, HEAD"},
      {"POST", "/api/pair/abc/x", 200, "x abc\n", ""},
      {"GET", "/api/pair/abc/x", 405, "405 method not allowed\n", "POST"},
  };
  return rows;
}

// Takes the parts one by one, so that a Response and a reply read from a socket pass the same
// checks. The two content headers are expected on the router's own 404 and 405 answers too.
void ExpectRouted(const RouteRow& row, int status, const Headers& headers, const std::string& body) {
  EXPECT_EQ(status, row.status);
  EXPECT_EQ(body, row.body);
  EXPECT_EQ(headers.Get("Allow"), row.allow);
  EXPECT_EQ(headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, RoutesByExactMethodAndPath) {
  const Router router = TestRouter();
  for (const RouteRow& row : RouteRows()) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto request = Request::Make(row.method, row.target, {});
    ASSERT_TRUE(request.ok());
    Response res = router(*request);
    ExpectRouted(row, res.status, res.headers, res.body);
  }
}

// A body that is still on its way, as the listener's is until it is read.
class UnreadBody : public BodySource {
 public:
  // InHand is not overridden and stays false, which is what makes Router::Direct turn down a later
  // route. Read itself returns at once, so nothing can hang on this body.
  Result<std::string> Read(size_t) override { return std::string("late"); }
};

// Keeps what a responder sent.
class Kept : public Responder::Target {
 public:
  // All three ways of sending end in the same list, with the work run at once on the calling
  // thread. Nothing locks the list, so a test may read it only when no other thread can still be
  // answering.
  void Send(Response response) override { sent.push_back(std::move(response)); }
  void SendFrom(std::function<Response()> work) override { sent.push_back(work()); }
  void SendWith(std::function<Response()> work) override { sent.push_back(work()); }
  std::vector<Response> sent;
};

// A later route that answers "later <id> <body>" from another thread.
LaterHandler AnswersFromAThread() {
  // The text is put together in the capture list, on the calling thread, because the request may
  // be gone once the handler returns. The thread owns a string and a copy of the responder, and
  // that copy keeps the target alive until the answer is given, though nobody joins the thread.
  return [](Request& r, Responder answer) {
    std::thread([answer, text = "later " + r.Param("id") + " " + *r.ReadBody(100)] {
      answer.Answer(Response::PlainText(200, text));
    }).detach();
  };
}

TEST(RouterTest, DirectTakesWhatNeverBlocks) {
  Router router = TestRouter();
  router.HandleQuick("GET", "/quick/{id}", Says("quick"));
  router.HandleLater("POST", "/later/{id}", AnswersFromAThread());
  struct Row {
    std::string method, target;
    bool body_in_hand;
    bool taken;
    int status;  // answered at once; 0: not yet
  };
  // The two "/later/a" rows differ only in whether the body is in hand, and that alone decides
  // whether the later route is taken. The 404 and 405 rows are taken because no handler has to run
  // for them. HEAD on "/quick/a" is served by the GET route. The last three rows name routes added
  // with Handle, which are left to a thread that may block.
  const std::vector<Row> rows = {
      {"GET", "/quick/a", true, true, 200},      {"HEAD", "/quick/a", true, true, 200},
      {"POST", "/quick/a", true, true, 405},     {"GET", "/nowhere", true, true, 404},
      {"GET", "/api/pair/a/b", true, true, 404}, {"POST", "/later/a", true, true, 0},
      {"POST", "/later/a", false, false, 0},     {"GET", "/api/hello", true, false, 0},
      {"POST", "/api/pair", true, false, 0},     {"GET", "/api/pair/abc", true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target + (row.body_in_hand ? "" : " (body unread)"));
    // The overload without a body argument serves an empty string, which is in hand; the other one
    // gets a source that says it is not.
    auto request = row.body_in_hand
                       ? Request::Make(row.method, row.target, {})
                       : Request::Make(row.method, row.target, {}, std::make_shared<UnreadBody>(), "", "");
    ASSERT_TRUE(request.ok());
    auto kept = std::make_shared<Kept>();
    EXPECT_EQ(router.Direct(*request, Responder(kept)), row.taken);
    // Zero stands for two cases: the request was not taken, or it was taken and another thread
    // answers it. In the second case that thread may be adding to the unlocked list right now, so
    // the list must not be looked at.
    if (row.status == 0) continue;
    ASSERT_EQ(kept->sent.size(), 1u);
    EXPECT_EQ(kept->sent[0].status, row.status);
  }
  // Called as a plain handler, a later route is waited for.
  auto request = Request::Make("POST", "/later/b", {}, "xyz");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(router(*request).body, "later b xyz\n");
}

TEST(ResponderTest, FirstAnswerCountsAndAnUnansweredOneIs500) {
  auto kept = std::make_shared<Kept>();
  {
    // Both responders stand for one request, so "second" is lost even though it comes through the
    // other object. The scope ends before the checks so that dropping both is covered as well:
    // after an answer, that must not add a 500 to the list.
    Responder answer(kept);
    Responder edited = answer.Edited([](Response& r) { r.headers.Set("X-Edited", "yes"); });
    edited.Answer(Response::PlainText(200, "first"));
    answer.Answer(Response::PlainText(200, "second"));
  }
  ASSERT_EQ(kept->sent.size(), 1u);
  EXPECT_EQ(kept->sent[0].body, "first\n");
  EXPECT_EQ(kept->sent[0].headers.Get("X-Edited"), "yes");

  kept->sent.clear();
  {
    // Two responders go unanswered, yet one 500 is expected: the copy is destroyed first and must
    // send nothing, because the original still could answer.
    Responder answer(kept);
    Responder copy = answer.Edited([](Response& r) { r.headers.Set("X-Edited", "yes"); });
  }
  ASSERT_EQ(kept->sent.size(), 1u);
  EXPECT_EQ(kept->sent[0].status, 500);
}

// ---- Listener ----------------------------------------------------------------

// Lets a test hold a handler until it says so.
struct Gate {
  // Set by "/block". A promise takes its value once and throws on a second try, so one gate allows
  // a single "/block" request.
  std::promise<void> entered;
  std::promise<void> open;
  // Shared because several handlers wait on it at once. It must be declared after `open`, since
  // members are initialized in the order of declaration and this one takes its future from that
  // promise.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> holding{0};  // handlers inside "/hold"
};

// Waits up to 10 s for `pred`.
template <class Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // Asked once more, so that a condition that came true during the last sleep still counts. This
  // also means that `pred` is called again after it was true: it has to describe a state that
  // lasts.
  return pred();
}

// Each blocking handler keeps its own reference to the gate, so one that is still running after
// its listener has ended can go on waiting on it. Given back as a Handler, the router is used
// through operator() alone; Router::Direct plays no part and all these routes run on the pool.
Handler ServerRoutes(std::shared_ptr<Gate> gate) {
  Router router = TestRouter();
  router.Handle("GET", "/echo/{id}", [](Request& r) {
    return Response::PlainText(200, "method=" + r.Method() + "\npath=" + r.Path() + "\nid=" + r.Param("id") +
                                        "\nquery=" + r.RawQuery() + "\nk=" + r.Query("k") +
                                        "\nx-test=" + r.Header("X-Test") + "\nhost=" + r.Host() +
                                        "\nremote=" + r.RemoteAddr() + "\nlocal=" + r.LocalAddr());
  });
  router.Handle("POST", "/body", [](Request& r) {
    // Requests to "/body" must carry a numeric "limit" in the query, since stoul throws on an
    // empty string and the answer would then be 500.
    auto body = r.ReadBody(std::stoul(r.Query("limit")));
    if (!body.ok()) return Response::PlainText(400, "bad body: " + body.status().message());
    // Filled by hand because PlainText would add a line feed, and the tests compare the body byte
    // for byte.
    Response res;
    res.body = std::move(*body);
    return res;
  });
  router.Handle("GET", "/hold", [gate](Request&) {
    // Raised before the wait, so that HoldHandlers can tell from the count that this handler
    // occupies its thread.
    ++gate->holding;
    gate->opened.wait();
    --gate->holding;
    return Response::PlainText(200, "released");
  });
  router.Handle("GET", "/throw", [](Request&) -> Response { throw std::runtime_error("boom"); });
  router.Handle("GET", "/block", [gate](Request&) {
    gate->entered.set_value();
    gate->opened.wait();
    return Response::PlainText(200, "unblocked");
  });
  return router;
}

// Sends `count` requests for "/hold", each on a connection of its own, and
// waits until all their handlers hold. None when that fails.
std::vector<std::unique_ptr<Conn>> HoldHandlers(uint16_t port, Gate& gate, int count) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < count; ++i) {
    auto c = Conn::Open(port);
    if (!c.ok() || !(*c)->Send(RequestText(port, "GET", "/hold")).ok()) {
      // ASSERT macros work only in functions that return void, so a failure is recorded here and
      // an empty list returned; callers assert on its size before they go on.
      ADD_FAILURE() << "cannot send /hold";
      return {};
    }
    held.push_back(std::move(c).value());
  }
  // Compares for equality, so no other request may be holding on the same gate.
  if (!Eventually([&] { return gate.holding == count; })) {
    ADD_FAILURE() << gate.holding << " of " << count << " handlers hold";
    return {};
  }
  return held;
}

// Opens the gate; every held connection gets its handler's answer.
void ReleaseHeld(Gate& gate, const std::vector<std::unique_ptr<Conn>>& held) {
  // A promise can be set once, so a gate is released a single time; from then on new requests for
  // "/hold" are answered without waiting. The loop then reads one answer from each connection,
  // which shows that none of them was dropped while it was held.
  gate.open.set_value();
  for (const auto& c : held) {
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->body, "released\n");
  }
}

std::unique_ptr<Listener> MustListen(const Limits& limits, Handler handler) {
  // Port 0 lets the system choose a free port, so tests that run side by side do not collide;
  // callers ask Port() for it. A failure gives null, which callers have to check.
  auto l = Listen("127.0.0.1", 0, limits, std::move(handler));
  EXPECT_TRUE(l.ok()) << l.status().message();
  return l.ok() ? std::move(l).value() : nullptr;
}

// Gives each test a listener of its own with the default limits and all the test routes, and a
// gate that no other test shares. A fatal failure in SetUp keeps the test body from running, so
// tests may use the listener and the port without checking them again.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = MustListen(Limits(), ServerRoutes(gate_));
    ASSERT_NE(listener_, nullptr);
    port_ = listener_->Port();
    ASSERT_NE(port_, 0);
  }
  std::unique_ptr<Conn> Connect() {
    auto c = Conn::Open(port_);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

TEST_F(ListenerTest, RoutesOverTheWire) {
  for (const RouteRow& row : RouteRows()) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto reply = Fetch(port_, row.method, row.target);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    ExpectRouted(row, reply->status, reply->headers, reply->body);
    // The listener derives the length from the body, line feed included: 6 for "hello" and its
    // line feed.
    EXPECT_EQ(reply->headers.Get("Content-Length"), std::to_string(row.body.size()));
  }
}

TEST_F(ListenerTest, HeadAnswersWithoutBody) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(RequestText(port_, "HEAD", "/api/hello")).ok());
  // The reader has to be told that this answers a HEAD request: the Content-Length of 6 would
  // otherwise make it wait for six bytes that never come.
  auto head = conn->ReadReply(/*head=*/true);
  ASSERT_TRUE(head.ok()) << head.status().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "6");
  // Had the body been sent, it would be read here as the next answer.
  ASSERT_TRUE(conn->Send(RequestText(port_, "GET", "/api/hello")).ok());
  auto get = conn->ReadReply();
  ASSERT_TRUE(get.ok()) << get.status().message();
  EXPECT_EQ(get->body, "hello\n");
}

TEST_F(ListenerTest, RequestDetailsReachHandler) {
  Headers headers;
  headers.Add("x-test", "Yes");
  // "%26" is an escaped "&". The raw query keeps it as sent, and pairs are split before escapes
  // are resolved, so k is "v&w" and not "v". In the path, "%2F" stays within the segment and the
  // id becomes "a/b c".
  auto reply = Fetch(port_, "GET", "/echo/a%2Fb%20c?k=v%26w&x=1", headers);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->body,
            "method=GET\npath=/echo/a/b c\nid=a/b c\nquery=k=v%26w&x=1\nk=v&w\nx-test=Yes\nhost=127.0.0.1:" +
                std::to_string(port_) + "\nremote=127.0.0.1\nlocal=127.0.0.1\n");

  // The first target has a bad escape in its path; the second is neither a path nor an absolute
  // URL. Both must be answered, not just cut off.
  for (std::string target : {"/echo/%zz", "*"}) {
    auto bad = Fetch(port_, "GET", target);
    ASSERT_TRUE(bad.ok()) << bad.status().message();
    EXPECT_EQ(bad->status, 400) << target;
  }
  Headers no_host;
  // Add keeps both fields where Set would have left one. Two different hosts leave it open which
  // one is meant, so the answer is 400 although the route exists.
  no_host.Add("Host", "a");
  no_host.Add("Host", "b");
  auto two_hosts = Fetch(port_, "GET", "/api/hello", no_host);
  ASSERT_TRUE(two_hosts.ok());
  EXPECT_EQ(two_hosts->status, 400);
}

// Repeats the letters a to w. Their count, 23, does not divide the usual buffer sizes, so a piece
// that is lost, doubled or out of place changes the text: byte 65536 is "j" (65536 = 23 * 2849 +
// 9), while a text that started over there would show "a".
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
  return s;
}

TEST_F(ListenerTest, ReadBodyGivesFirstBytesAndEndsUnreadConnections) {
  struct Row {
    size_t body_size, limit;
    bool closed_after;
  };
  // With 70000 bytes sent and 65536 read, 4464 stay behind, and on a kept-alive connection they
  // would be taken for the start of the next request. The other rows read the body to its end, so
  // their connections must stay usable.
  const std::vector<Row> rows = {
      {70000, 65536, true},    // the rest stays unread: no keep-alive
      {70000, 200000, false},  // read to its end in several pieces
      {100, 65536, false},
      {0, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.body_size) + " bytes, limit " + std::to_string(row.limit));
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    std::string body = Pattern(row.body_size);
    ASSERT_TRUE(conn->Send(RequestText(port_, "POST", "/body?limit=" + std::to_string(row.limit), {}, body)).ok());
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->status, 200);
    // substr stops at the end of the string, so the same expression holds for limits larger than
    // the body.
    EXPECT_EQ(reply->body, body.substr(0, row.limit));
    // Checks both directions: "close" must be there when the body was left unread and must be
    // missing when it was not.
    EXPECT_EQ(reply->headers.Get("Connection") == "close", row.closed_after);
    if (row.closed_after) {
      EXPECT_TRUE(conn->ClosedWithin(5s));
    } else {
      // A second request on the same connection shows that the body was consumed to its last byte.
      ASSERT_TRUE(conn->Send(RequestText(port_, "GET", "/api/hello")).ok());
      auto next = conn->ReadReply();
      ASSERT_TRUE(next.ok()) << next.status().message();
      EXPECT_EQ(next->body, "hello\n");
    }
  }
}

TEST_F(ListenerTest, ChunkedBodyAndExpectContinue) {
  auto chunked = Connect();
  ASSERT_NE(chunked, nullptr);
  // Two chunks of 3 and 4 bytes make "abcdefg". The limit of 5 falls inside the second one, so the
  // answer "abcde" joins pieces of both and holds none of the chunk framing.
  ASSERT_TRUE(chunked
                  ->Send("POST /body?limit=5 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n")
                  .ok());
  auto reply = chunked->ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->body, "abcde");

  // The client holds the body back until the handler asks for it.
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send("POST /body?limit=100 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                         "Content-Length: 4\r\n\r\n")
                  .ok());
  // The interim answer has to come before any body byte is sent. If the listener waited for the
  // body first, each side would wait for the other until a time limit ended it.
  auto interim = conn->ReadReply();
  ASSERT_TRUE(interim.ok()) << interim.status().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn->Send("wxyz").ok());
  auto final_reply = conn->ReadReply();
  ASSERT_TRUE(final_reply.ok()) << final_reply.status().message();
  EXPECT_EQ(final_reply->status, 200);
  EXPECT_EQ(final_reply->body, "wxyz");
}

TEST_F(ListenerTest, OversizedHeaderIsRefused) {
  Headers big;
  // 20 KiB, over the default header limit of 16 KiB.
  big.Add("X-Big", std::string(20 * 1024, 'x'));
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(RequestText(port_, "GET", "/api/hello", big)).ok());
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(conn->ClosedWithin(5s));
}

TEST_F(ListenerTest, BlockedHandlerDoesNotHoldOthers) {
  auto blocked = std::async(std::launch::async, [this] { return Fetch(port_, "GET", "/block"); });
  // Waits until the handler is inside its thread. Without this the second request could be
  // answered before the first one blocks, and the test would show nothing.
  ASSERT_EQ(gate_->entered.get_future().wait_for(10s), std::future_status::ready);
  auto other = Fetch(port_, "GET", "/api/hello");
  ASSERT_TRUE(other.ok()) << other.status().message();
  EXPECT_EQ(other->body, "hello\n");
  gate_->open.set_value();
  auto reply = blocked.get();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->body, "unblocked\n");
}

TEST_F(ListenerTest, UnclearBodyEndsAreRefusedAndCloseTheConnection) {
  // Each "body" is a second request; serving it would let it slip past
  // whatever checked the first.
  const std::string hidden = "GET /api/hello HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Row {
    std::string name, fields;
    int status;
  };
  // 36 is the length of the hidden request: 23 bytes of request line, 7 of Host field and three
  // line ends of 2. By a length of 36 those bytes are a body; by a length of 0 they are the next
  // request. The two rows with "chunked" and a length cover both orders of the fields, since the
  // outcome must not depend on which comes first.
  const std::vector<Row> rows = {
      {"gzip", "Transfer-Encoding: gzip\r\n", 501},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 501},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", 501},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", 501},
      {"gzip field then chunked field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"chunked field twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 36\r\n", 400},
      {"a length with chunked", "Content-Length: 36\r\nTransfer-Encoding: chunked\r\n", 400},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 36\r\n", 400},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 36\r\n", 400},
      {"a list of lengths", "Content-Length: 0, 36\r\n", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Send("POST /body?limit=100 HTTP/1.1\r\nHost: h\r\n" + row.fields + "\r\n" + hidden).ok());
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->status, row.status);
    EXPECT_EQ(reply->headers.Get("Connection"), "close");
    EXPECT_FALSE(conn->ReadReply(false, 5s).ok()) << "the hidden request was served";
  }
}

TEST_F(ListenerTest, AbsoluteFormTargets) {
  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  // A URL without a path reaches the root route, with or without a query, and the scheme's letter
  // case does not matter. The last three rows are refused for another scheme, an empty host and a
  // user name before the host.
  const std::vector<Row> rows = {
      {"http://example.test:81/echo/a%20b?k=v", 200,
       "method=GET\npath=/echo/a b\nid=a b\nquery=k=v\nk=v\nx-test=\nhost=example.test:81\nremote=127.0.0.1\n"
       "local=127.0.0.1\n"},
      {"HTTP://example.test", 200, "root\n"},
      {"http://example.test?q=1", 200, "root\n"},
      {"ftp://example.test/", 400, "400 Bad Request\n"},
      {"http:///api/hello", 400, "400 Bad Request\n"},
      {"http://user@example.test/", 400, "400 Bad Request\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    // Each request also sends "Host: other", so the "host=example.test:81" in the first row shows
    // that the URL's authority has replaced that field.
    ASSERT_TRUE(conn->Send("GET " + row.target + " HTTP/1.1\r\nHost: other\r\n\r\n").ok());
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->status, row.status);
    EXPECT_EQ(reply->body, row.body);
  }
}

TEST_F(ListenerTest, ThrowingHandlerIsAnswered500AndLogged) {
  // The list is locked because the listener reports from handler threads, and both are shared
  // pointers so that the callback owns what it uses.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Limits limits;
  limits.log = [lines, mu](const std::string& line) {
    std::lock_guard<std::mutex> lock(*mu);
    lines->push_back(line);
  };
  // A second listener beside the fixture's, because the log callback is part of the limits given
  // when listening starts.
  auto listener = MustListen(limits, ServerRoutes(gate_));
  ASSERT_NE(listener, nullptr);
  auto conn = Conn::Open(listener->Port());
  ASSERT_TRUE(conn.ok());
  for (const char* target : {"/throw", "/api/hello"}) {  // the connection stays usable
    ASSERT_TRUE((*conn)->Send(RequestText(listener->Port(), "GET", target)).ok());
    auto reply = (*conn)->ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->status, std::string(target) == "/throw" ? 500 : 200);
  }
  std::lock_guard<std::mutex> lock(*mu);
  // Comparing the whole list also shows that the successful "/api/hello" left no line.
  EXPECT_EQ(*lines, std::vector<std::string>{"http: handler of GET /throw failed: boom"});
}

// ---- Admission and connection caps -----------------------------------------

TEST(AdmissionTest, RefusedAddressIsAnsweredAtAcceptAndNeverReachesHandler) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Limits limits;
  limits.admit = [](const std::string& ip) { return ip != "127.0.0.3"; };
  limits.refusal = Response::PlainText(403, "local network only");
  auto listener = MustListen(limits, [calls](Request&) {
    ++*calls;
    return Response::PlainText(200, "hello");
  });
  ASSERT_NE(listener, nullptr);
  const uint16_t port = listener->Port();

  // Answered before it says anything, and holding no place meanwhile.
  auto silent = Conn::Open(port, "127.0.0.3");
  ASSERT_TRUE(silent.ok()) << silent.status().message();
  auto early = (*silent)->ReadReply();
  ASSERT_TRUE(early.ok()) << early.status().message();
  EXPECT_EQ(early->status, 403);
  EXPECT_EQ(listener->OpenConnections(), 0u);
  EXPECT_TRUE((*silent)->ClosedWithin(5s));

  auto refused = FetchFrom("127.0.0.3", port, "GET", "/api/hello");
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "local network only\n");
  EXPECT_EQ(refused->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(refused->headers.Get("Connection"), "close");
  // Still zero after two refused connections, one silent and one that sent a full request. The 1
  // checked below shows that the counter does count.
  EXPECT_EQ(calls->load(), 0);

  auto admitted = FetchFrom("127.0.0.1", port, "GET", "/api/hello");
  ASSERT_TRUE(admitted.ok()) << admitted.status().message();
  EXPECT_EQ(admitted->status, 200);
  EXPECT_EQ(calls->load(), 1);
}

// The address of the i-th hog among `group`'s: four per address.
std::string HogAddress(int group, int i) { return "127.0." + std::to_string(group) + "." + std::to_string(i / 4 + 1); }

TEST(AdmissionTest, IdleAndStalledConnectionsNeverLockOthersOut) {
  struct Row {
    std::string name;
    size_t global, per_address;
    int idle, stalled;
    bool one_address;  // all hogs from 127.0.0.1, else spread over many
    size_t hogs_open;  // connections the hogs hold in the end
    bool uncapped = false;  // 127.0.0.1 is exempt from the per-address cap
  };
  // hogs_open follows from the tightest cap that applies. 200 connections from one address end at
  // its cap of 8. 40 from one address with a cap of 64 end at the global 16, and so do 40 when the
  // address is exempt from its cap of 8. The 60 of the last row stay under their address cap and
  // also end at 16.
  const std::vector<Row> rows = {
      {"one address, the usual caps", 128, 8, 200, 0, true, 8},
      {"one address over the global cap", 16, 64, 40, 0, true, 16},
      {"one uncapped address over the global cap", 16, 8, 40, 0, true, 16, true},
      {"idle and stalled from many addresses", 16, 8, 30, 30, false, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Limits limits;
    limits.max_connections = row.global;
    limits.max_connections_per_address = row.per_address;
    if (row.uncapped) limits.uncapped = [](const std::string& ip) { return ip == "127.0.0.1"; };
    auto listener = MustListen(limits, [](Request&) { return Response::PlainText(200, "hello"); });
    ASSERT_NE(listener, nullptr);
    const uint16_t port = listener->Port();
    std::vector<std::unique_ptr<Conn>> hogs;
    for (int i = 0; i < row.idle + row.stalled; ++i) {
      bool stalled = i >= row.idle;
      auto c = Conn::Open(port, row.one_address ? "127.0.0.1" : HogAddress(stalled ? 2 : 1, i));
      ASSERT_TRUE(c.ok()) << c.status().message();
      // A stalled one sends the start of a header and then nothing more.
      if (stalled) {
        ASSERT_TRUE((*c)->Send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ").ok());
      }
      // Keeps the client's end open, so that a connection that goes away was closed by the
      // listener.
      hogs.push_back(std::move(c).value());
    }
    ASSERT_TRUE(Eventually([&] { return listener->OpenConnections() == row.hogs_open; }))
        << listener->OpenConnections();
    // The caller's address is none of the hogs'. In the rows that end at 16 all places are taken,
    // so a hog has to give way; in the first row 120 of the 128 places are free.
    for (int i = 0; i < 5; ++i) {
      auto reply = FetchFrom("127.0.0.2", port, "GET", "/api/hello");
      ASSERT_TRUE(reply.ok()) << reply.status().message();
      EXPECT_EQ(reply->body, "hello\n");
    }
  }
}

TEST(AdmissionTest, NewConnectionIsClosedWhenEveryPlaceHasARequestInHand) {
  auto gate = std::make_shared<Gate>();
  Limits limits;
  limits.max_connections = 2;
  auto listener = MustListen(limits, ServerRoutes(gate));
  ASSERT_NE(listener, nullptr);
  const uint16_t port = listener->Port();
  const auto busy = HoldHandlers(port, *gate, 2);
  ASSERT_EQ(busy.size(), 2u);
  // Comes from an address that has no other connection, so only the global cap of 2 can turn it
  // away.
  auto over = Conn::Open(port, "127.0.0.2");
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE((*over)->ClosedWithin(5s));
  // Both held requests must still be answered: the newcomer took neither of their places.
  ReleaseHeld(*gate, busy);
}

// ---- Handler pool ----------------------------------------------------------

TEST(WorkerPoolTest, GrowsToCapQueuesRefusesAndShrinks) {
  internal::WorkerPool pool({/*max_threads=*/2, /*max_queued=*/1, /*idle_exit=*/50ms});
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> inside{0}, done{0};
  // The task uses locals by reference, so each accepted one has to finish before the test returns;
  // the counts of `done` and the Shutdown below see to that.
  auto task = [&] {
    ++inside;
    opened.wait();
    ++done;
  };
  EXPECT_TRUE(pool.Submit(task));
  EXPECT_TRUE(pool.Submit(task));
  // Both threads must be inside their tasks before more is submitted. Only then is it certain that
  // the third task goes to the queue and the fourth finds two running and one queued.
  ASSERT_TRUE(Eventually([&] { return inside == 2; }));
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_TRUE(pool.Submit(task));   // queued
  EXPECT_FALSE(pool.Submit(task));  // cap and queue full
  // The queued task has not started, and the refused one never will: `done` ends at 3 for this
  // round.
  EXPECT_EQ(inside.load(), 2);
  open.set_value();
  ASSERT_TRUE(Eventually([&] { return done == 3; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));  // idle threads end
  // The pool has shrunk to no threads, so this must start a new one. The gate is already open,
  // which lets the task end at once and Shutdown report that all work is done.
  EXPECT_TRUE(pool.Submit(task));
  EXPECT_TRUE(pool.Shutdown(5s));
  EXPECT_EQ(done.load(), 4);
  EXPECT_FALSE(pool.Submit(task));
}

TEST(WorkerPoolTest, ListenerAnswers503WhenEveryHandlerIsBusy) {
  auto gate = std::make_shared<Gate>();
  Limits limits;
  limits.max_handlers = 2;
  // With no queue, a third request is refused at once instead of waiting for a thread.
  limits.max_queued = 0;
  auto listener = MustListen(limits, ServerRoutes(gate));
  ASSERT_NE(listener, nullptr);
  const uint16_t port = listener->Port();
  const auto busy = HoldHandlers(port, *gate, 2);
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(listener->HandlerThreads(), 2u);
  auto refused = Fetch(port, "GET", "/api/hello");
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, std::string(kBusy) + "\n");
  ReleaseHeld(*gate, busy);
  auto after = Fetch(port, "GET", "/api/hello");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 200);
  EXPECT_LE(listener->HandlerThreads(), 2u);  // the threads were reused
}

// What the service takes directly skips the pool: quick and later routes
// are answered while every handler thread is busy and nothing more may
// queue. A later answer holds no thread while it is awaited.
TEST(DirectTest, DirectRequestsHoldNoHandlerThread) {
  auto gate = std::make_shared<Gate>();
  Router router;
  router.Handle("GET", "/hold", [gate](Request&) {
    ++gate->holding;
    gate->opened.wait();
    return Response::PlainText(200, "released");
  });
  router.HandleQuick("GET", "/hello", Says("hello"));
  router.HandleQuick("POST", "/quick-body", [](Request& r) {
    auto body = r.ReadBody(100);
    return body.ok() ? Response::PlainText(200, "body " + *body) : Response::PlainText(400, body.status().message());
  });
  router.HandleLater("POST", "/later/{id}", AnswersFromAThread());
  // Returns without an answer, so its responder is dropped and the client must get a 500 rather
  // than wait.
  router.HandleLater("POST", "/forgets", [](Request&, Responder) {});
  router.HandleLater("POST", "/pooled-work", [](Request&, Responder answer) {
    answer.AnswerFrom([] { return Response::PlainText(200, "from the pool"); });
  });
  router.HandleLater("POST", "/throws", [](Request&, Responder) -> void { throw std::runtime_error("boom"); });
  router.HandleLater("POST", "/throws-later", [](Request&, Responder answer) {
    std::thread([answer] {
      // An exception that leaves a thread's function ends the whole program, so AnswerWith has to
      // catch this one. The join makes the handler return only after that has happened.
      answer.AnswerWith([]() -> Response { throw std::runtime_error("late boom"); });
    }).join();  // the thread that ran it lives on
  });
  // Both functions of the Service below need the same router, so they share it.
  auto shared = std::make_shared<Router>(std::move(router));
  std::vector<std::string> logged;
  std::mutex log_mu;
  Limits limits;
  limits.max_handlers = 1;
  limits.max_queued = 0;
  // The list and its mutex are captured by reference. They are declared before the listener, so
  // they are destroyed after it has stopped.
  limits.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mu);
    logged.push_back(line);
  };
  auto l = Listen("127.0.0.1", 0, limits,
                  Service{[shared](Request& r) { return (*shared)(r); },
                          [shared](Request& r, const Responder& answer) { return shared->Direct(r, answer); }});
  ASSERT_TRUE(l.ok()) << l.status().message();
  const uint16_t port = (*l)->Port();

  // Takes the one handler thread. With no queue either, whatever needs the pool is now answered
  // 503, so a 200 in the rows below means that the request was served without it.
  const auto held = HoldHandlers(port, *gate, 1);
  ASSERT_EQ(held.size(), 1u);

  struct Row {
    std::string method, target;
    std::string body;
    int status;
    std::string answer;
  };
  // "/pooled-work" and "/hold" are the counterpart of the rows above them: one is taken directly
  // but hands its work to the pool, the other is left to the pool from the start, and both find it
  // full.
  const std::vector<Row> rows = {
      {"GET", "/hello", "", 200, "hello\n"},
      {"GET", "/nowhere", "", 404, "404 page not found\n"},
      {"POST", "/quick-body", "abc", 200, "body abc\n"},  // came with the header
      {"POST", "/later/7", "abc", 200, "later 7 abc\n"},
      {"POST", "/forgets", "", 500, "500 Internal Server Error\n"},
      {"POST", "/throws", "", 500, "500 Internal Server Error\n"},
      {"POST", "/throws-later", "", 500, "500 Internal Server Error\n"},
      {"POST", "/pooled-work", "", 503, std::string(kBusy) + "\n"},
      {"GET", "/hold", "", 503, std::string(kBusy) + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto reply = Fetch(port, row.method, row.target, {}, row.body);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->status, row.status);
    EXPECT_EQ(reply->body, row.answer);
  }
  {
    std::lock_guard<std::mutex> lock(log_mu);
    // "/forgets" also got a 500 but leaves no line here, because nothing was thrown.
    EXPECT_EQ(logged, (std::vector<std::string>{"http: handler of POST /throws failed: boom",
                                                "http: handler of POST /throws-later failed: late boom"}));
  }

  // A body still on its way cannot be waited for on the I/O thread: the
  // handler hears so at once, and the listener goes on serving.
  auto waiting = Conn::Open(port);
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE((*waiting)->Send("POST /quick-body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n").ok());
  auto refused = (*waiting)->ReadReply();
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "read body: a handler on the I/O thread cannot wait for a body\n");
  EXPECT_EQ(refused->headers.Get("Connection"), "close");

  ReleaseHeld(*gate, held);
  // Once a thread is free, work handed to the pool is done there, and a
  // later route whose body comes after its header runs on the pool too.
  auto pooled = Fetch(port, "POST", "/pooled-work");
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(pooled->body, "from the pool\n");
  auto late = Conn::Open(port);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE((*late)->Send("POST /later/8 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n").ok());
  // If the body arrived together with the header, the route would be taken on the I/O thread; the
  // answer would be the same, but the way through the pool would go untested.
  std::this_thread::sleep_for(50ms);  // lets the header be read on its own
  ASSERT_TRUE((*late)->Send("xyz").ok());
  auto split = (*late)->ReadReply();
  ASSERT_TRUE(split.ok()) << split.status().message();
  EXPECT_EQ(split->body, "later 8 xyz\n");
}

// Small bodies are taken from the read buffer with their header; requests
// sent back to back in one segment must each get their own body.
TEST_F(ListenerTest, BackToBackRequestsWithBodiesKeepTheirBodies) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // The second request reads 3 of its 6 bytes and still keeps the connection, because its whole
  // body was already in memory and the end of it is known. The empty body must not take bytes from
  // the request that follows.
  ASSERT_TRUE(conn->Send(RequestText(port_, "POST", "/body?limit=100", {}, "first") +
                         RequestText(port_, "POST", "/body?limit=3", {}, "second") +
                         RequestText(port_, "POST", "/body?limit=100", {}, "") +
                         RequestText(port_, "GET", "/api/hello"))
                  .ok());
  for (std::string want : {"first", "sec", "", "hello\n"}) {
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, want);
    EXPECT_NE(reply->headers.Get("Connection"), "close");
  }
}

// ---- Stop ------------------------------------------------------------------

TEST(StopTest, AnswersRequestsInHandAndClosesTheRest) {
  auto gate = std::make_shared<Gate>();
  auto listener = MustListen(Limits(), ServerRoutes(gate));
  ASSERT_NE(listener, nullptr);
  const uint16_t port = listener->Port();
  auto idle = Conn::Open(port);
  auto busy = Conn::Open(port);
  ASSERT_TRUE(idle.ok() && busy.ok());
  ASSERT_TRUE((*busy)->Send(RequestText(port, "GET", "/block")).ok());
  ASSERT_EQ(gate->entered.get_future().wait_for(10s), std::future_status::ready);

  // Stop waits for the blocked handler, so it runs on a thread of its own while the test looks at
  // the listener and then opens the gate.
  std::thread stopper([&] { listener->Stop(); });
  // The end of this connection also shows that Stop has begun, so the attempt to connect on the
  // next line does not come too early.
  EXPECT_TRUE((*idle)->ClosedWithin(5s));  // while the handler still runs
  EXPECT_FALSE(Conn::Open(port).ok());      // no longer accepting
  gate->open.set_value();
  auto reply = (*busy)->ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->body, "unblocked\n");
  EXPECT_EQ(reply->headers.Get("Connection"), "close");
  EXPECT_TRUE((*busy)->ClosedWithin(5s));
  stopper.join();
  EXPECT_EQ(listener->OpenConnections(), 0u);
}

TEST(StopTest, HandlerPastTheBoundKeepsRunningButItsAnswerIsDropped) {
  auto gate = std::make_shared<Gate>();
  Limits limits;
  limits.stop_bound = 200ms;
  auto listener = MustListen(limits, ServerRoutes(gate));
  ASSERT_NE(listener, nullptr);
  auto conn = Conn::Open(listener->Port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Send(RequestText(listener->Port(), "GET", "/block")).ok());
  ASSERT_EQ(gate->entered.get_future().wait_for(10s), std::future_status::ready);
  // Returns once the 200 ms are over, with the handler still blocked: the gate opens only after
  // the client has seen its connection close without an answer.
  listener->Stop();
  EXPECT_TRUE((*conn)->ClosedWithin(5s));
  gate->open.set_value();
  // Everything the late handler held is freed: the test's reference to the
  // gate becomes the only one.
  listener.reset();
  EXPECT_TRUE(Eventually([&] { return gate.use_count() == 1; }));
}

// A request that `direct` took may wait elsewhere (on a save) and answer
// later: while it is unanswered, what it uses must outlive the listener,
// so Stop must not report drained. Answered within the bound, it does.
TEST(StopTest, UnansweredDirectRequestIsNotDrained) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered during the stop" : "still waiting");
    // What the listener's function captures by reference is declared before the listener, so that
    // it is destroyed later.
    std::mutex mu;
    std::vector<Responder> waiting;
    std::promise<void> taken;
    Limits limits;
    limits.stop_bound = 300ms;
    auto l = Listen("127.0.0.1", 0, limits,
                    Service{[](Request&) { return Response::PlainText(200, "pool"); },
                            [&](Request&, const Responder& answer) {
                              std::lock_guard<std::mutex> lock(mu);
                              // The stored copy is what keeps the request open. Without it the
                              // last responder would be dropped on return and the request answered
                              // 500.
                              waiting.push_back(answer);
                              taken.set_value();
                              return true;
                            }});
    ASSERT_TRUE(l.ok()) << l.status().message();
    auto conn = Conn::Open((*l)->Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Send(RequestText((*l)->Port(), "GET", "/save")).ok());
    ASSERT_EQ(taken.get_future().wait_for(10s), std::future_status::ready);
    std::thread saver;
    if (answered) {
      saver = std::thread([&] {
        // Answers 50 ms into a bound of 300 ms, so that Stop is most likely waiting already and
        // has to notice the answer.
        std::this_thread::sleep_for(50ms);
        std::lock_guard<std::mutex> lock(mu);
        waiting.back().Answer(Response::PlainText(200, "saved"));
      });
    }
    // True only in the round with an answer; in the other one Stop waits out its bound and reports
    // that something is still open.
    EXPECT_EQ((*l)->Stop(), answered);
    EXPECT_EQ((*l)->Stop(), answered);  // a later call answers the same
    // Only the answered round started a thread, and a thread that is still joinable when destroyed
    // ends the program.
    if (saver.joinable()) saver.join();
    std::lock_guard<std::mutex> lock(mu);
    // Drops the unanswered responder while its stopped listener still exists; left alone, the list
    // would be destroyed after the listener.
    waiting.clear();
  }
}

TEST(ListenerTimeTest, SlowAndIdleConnectionsAreClosed) {
  // The settings page's limits: a header limit and no other.
  Limits limits;
  // With no read limit, this limit also closes connections that wait for a request, so it is the
  // one at work in all three rows.
  limits.header_timeout = 200ms;
  limits.read_timeout = 0ms;
  limits.write_timeout = 0ms;
  auto listener = MustListen(limits, ServerRoutes(std::make_shared<Gate>()));
  ASSERT_NE(listener, nullptr);
  const uint16_t port = listener->Port();
  struct Row {
    std::string name, sent;
    bool answered_first;
  };
  // The header cut short lacks the empty line that would end it, so the listener goes on waiting
  // for more.
  const std::vector<Row> rows = {
      {"nothing sent", "", false},
      {"header cut short", "GET /api/hello HTTP/1.1\r\nHost: h\r\n", false},
      {"idle after an answer", RequestText(port, "GET", "/api/hello"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto conn = Conn::Open(port);
    ASSERT_TRUE(conn.ok());
    if (!row.sent.empty()) {
      ASSERT_TRUE((*conn)->Send(row.sent).ok());
    }
    if (row.answered_first) {
      ASSERT_TRUE((*conn)->ReadReply().ok());
    }
    EXPECT_TRUE((*conn)->ClosedWithin(10s));
  }
}

TEST(ListenerTimeTest, BodyCutShortFailsReadBody) {
  Limits limits;
  limits.read_timeout = 300ms;
  auto listener = MustListen(limits, ServerRoutes(std::make_shared<Gate>()));
  ASSERT_NE(listener, nullptr);
  auto conn = Conn::Open(listener->Port());
  ASSERT_TRUE(conn.ok());
  // Announces 10 bytes and sends 3. ReadBody asks for up to 100 and so waits for the missing 7
  // until the read limit of 300 ms runs out. The 400 comes from the test's own handler, which
  // turns the error into an answer.
  ASSERT_TRUE((*conn)->Send("POST /body?limit=100 HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc").ok());
  auto reply = (*conn)->ReadReply();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->status, 400);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(reply->body.rfind("bad body: read body: ", 0), 0u) << reply->body;
  EXPECT_TRUE((*conn)->ClosedWithin(5s));
}

TEST(ListenTest, PortIsExclusiveAndRebindsAfterStop) {
  Handler hello = [](Request&) { return Response::PlainText(200, "hello"); };
  auto first = MustListen(Limits(), hello);
  ASSERT_NE(first, nullptr);
  const uint16_t port = first->Port();

  auto second = Listen("127.0.0.1", port, Limits(), hello);
  ASSERT_FALSE(second.ok());
  const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ";
  EXPECT_EQ(second.status().message().rfind(prefix, 0), 0u) << second.status().message();
  // The reason is in the system's words and may differ, so it is only required to be there.
  EXPECT_GT(second.status().message().size(), prefix.size());

  // The server ends this connection first, leaving it in TIME_WAIT on the
  // listener's port.
  auto served = Fetch(port, "GET", "/");
  ASSERT_TRUE(served.ok()) << served.status().message();
  first->Stop();
  // Binding the same port again must work even though an old connection still lingers on it, while
  // the attempt above had to fail because a live socket held the port.
  auto again = Listen("127.0.0.1", port, Limits(), hello);
  ASSERT_TRUE(again.ok()) << again.status().message();
  auto reply = Fetch(port, "GET", "/");
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->body, "hello\n");

  // A valid address, but IPv6. The message has no "bind: " part, unlike the one for the port that
  // was taken.
  auto bad = Listen("::1", 0, Limits(), hello);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "listen tcp ::1:0: not an IPv4 address");
}

}  // namespace
}  // namespace quillora::http
