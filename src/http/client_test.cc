/*
 * Runs the blocking client against a real listener on the loopback interface and checks both the
 * replies and the exact error texts. A fixture starts the listener with one route that reflects
 * the request, one with a 5000-byte body and one that stalls; the tests then go through Send, or
 * drive a ClientConn by hand. What the server saw comes back as X- headers, so assertions on a
 * reply also check the bytes sent. Teardown has to release the stalled route before it stops the
 * listener.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quillora::http {
namespace {

using namespace std::chrono_literals;

// A server that tells what it received, plus routes that misbehave.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    // Reflects the parsed request in headers and its body in the body. The 201 sets these answers
    // apart from the 200 of the other routes.
    auto echo = [](Request& req) {
      auto body = req.ReadBody(1 << 20);
      Response res;
      res.status = 201;
      res.headers.Set("X-Method", req.Method());
      res.headers.Set("X-Path", req.Path());
      res.headers.Set("X-Query", req.RawQuery());
      res.headers.Set("X-Host", req.Host());
      res.headers.Set("X-Length", req.Header("Content-Length"));
      res.headers.Set("X-Token", req.Header("X-Token"));
      res.headers.Set("X-From", req.RemoteAddr());
      res.body = body.ok() ? *body : "unreadable";
      return res;
    };
    router.Handle("POST", "/echo/{id}", echo);
    router.Handle("GET", "/echo/{id}", echo);
    router.Handle("GET", "/big", [](Request&) {
      Response res;
      res.body.assign(5000, 'x');
      return res;
    });
    // The lambda holds its own copy of the shared future, so the wait does not reach back into the
    // fixture. It ends when TearDown sets the promise, or after 10 s at the latest.
    router.Handle("GET", "/slow", [released = released_](Request&) {
      released.wait_for(10s);
      return Response::PlainText(200, "late");
    });
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the tests read the
    // choice from port_.
    auto listener = Listen("127.0.0.1", 0, Limits(), router);
    ASSERT_TRUE(listener.ok()) << listener.status().message();
    listener_ = std::move(listener).value();
    port_ = listener_->Port();
  }
  void TearDown() override {
    // Comes before Stop so that a /slow handler still waiting returns at once instead of sitting
    // out its 10 s.
    release_.set_value();
    // Null when Listen failed in SetUp, as TearDown runs even then.
    if (listener_) listener_->Stop();
  }

  // A valid request to the fixture's listener; timeout and body limit keep their defaults of 10 s
  // and 1 MiB.
  ClientRequest To(std::string method, std::string target) {
    ClientRequest r;
    r.host = "127.0.0.1";
    r.port = port_;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
  }

  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

TEST_F(ClientTest, SendsRequestAndReadsReply) {
  ClientRequest post = To("POST", "/echo/a%20b?x=1&y=2");
  post.headers.Set("X-Token", "t-1");
  post.headers.Set("Content-Length", "999");  // ignored: the client frames the body itself
  // 14 bytes, as the accented letter takes two; X-Length must therefore come back as 14, not the
  // 999 set above.
  post.body = "{\"code\":\"\xC3\xA9\"}\n";
  auto reply = Send(post);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->headers.Get("X-Method"), "POST");
  EXPECT_EQ(reply->headers.Get("X-Path"), "/echo/a b");
  EXPECT_EQ(reply->headers.Get("X-Query"), "x=1&y=2");
  EXPECT_EQ(reply->headers.Get("X-Host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(reply->headers.Get("X-Length"), std::to_string(post.body.size()));
  EXPECT_EQ(reply->headers.Get("X-Token"), "t-1");
  EXPECT_EQ(reply->body, post.body);

  // An empty POST still says how long its body is.
  auto empty = Send(To("POST", "/echo/1"));
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(empty->headers.Get("X-Length"), "0");
  EXPECT_EQ(empty->body, "");

  // HEAD: the header of the GET answer, no body to wait for.
  auto head = Send(To("HEAD", "/big"));
  ASSERT_TRUE(head.ok()) << head.status().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "5000");
  EXPECT_EQ(head->body, "");

  // Error statuses are answers, not failures.
  auto missing = Send(To("GET", "/nowhere"));
  ASSERT_TRUE(missing.ok()) << missing.status().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // A host name resolves.
  ClientRequest named = To("GET", "/echo/n");
  named.host = "localhost";
  named.headers.Set("Host", "pc.example:1");  // a given Host is sent as it is
  auto by_name = Send(named);
  ASSERT_TRUE(by_name.ok()) << by_name.status().message();
  EXPECT_EQ(by_name->headers.Get("X-Host"), "pc.example:1");
}

TEST_F(ClientTest, BoundedReplies) {
  ClientRequest big = To("GET", "/big");
  // The limit is inclusive: a body of exactly 5000 bytes passes, and one byte less of allowance
  // below fails.
  big.max_body_bytes = 5000;
  auto fits = Send(big);
  ASSERT_TRUE(fits.ok()) << fits.status().message();
  EXPECT_EQ(fits->body.size(), 5000u);

  big.max_body_bytes = 4999;
  auto over = Send(big);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().message(),
            "read reply from 127.0.0.1:" + std::to_string(port_) + ": body larger than 4999 bytes");

  ClientRequest slow = To("GET", "/slow");
  // Far shorter than the handler's wait. Connecting and sending succeed within it, so the error
  // names the read step.
  slow.timeout = 300ms;
  auto late = Send(slow);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.status().message(), "read reply from 127.0.0.1:" + std::to_string(port_) + ": timed out");
}

TEST_F(ClientTest, Failures) {
  // TearDown calls Stop again after this, so Stop has to bear a second call.
  listener_->Stop();  // the port is now closed
  auto refused = Send(To("GET", "/echo/1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "connect 127.0.0.1:" + std::to_string(port_) + ": connection refused");

  struct Row {
    const char* what;
    ClientRequest request;
    std::string message;
  };
  // Each row starts from a valid request and spoils one thing, so its message can come only from
  // that check.
  auto with = [&](auto change) {
    ClientRequest r = To("GET", "/echo/1");
    change(r);
    return r;
  };
  const std::vector<Row> rows = {
      {"blank in target", with([](ClientRequest& r) { r.target = "/a b"; }), "bad request: bad target"},
      {"relative target", with([](ClientRequest& r) { r.target = "a"; }), "bad request: bad target"},
      {"method with blank", with([](ClientRequest& r) { r.method = "GET /x"; }), "bad request: bad method"},
      {"empty method", with([](ClientRequest& r) { r.method = ""; }), "bad request: bad method"},
      {"line break in value", with([](ClientRequest& r) { r.headers.Set("X-A", "1\r\nX-B: 2"); }),
       "bad request: bad header field"},
      {"colon in name", with([](ClientRequest& r) { r.headers.Set("X:A", "1"); }), "bad request: bad header field"},
      {"empty host", with([](ClientRequest& r) { r.host = ""; }), "bad request: bad host \"\""},
      {"port 0", with([](ClientRequest& r) { r.port = 0; }), "bad request: port 0"},
      {"no time", with([](ClientRequest& r) { r.timeout = 0ms; }), "bad request: timeout must be positive"},
  };
  // The port is closed by now, so a request that slipped past the checks would fail with a
  // "connect" message instead.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = Send(row.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), row.message);
  }
}

// The connection under Send, driven with bytes of the caller's own: answers
// to requests written at once are read in turn, each read keeps to its own
// limit, and the peer closing is told apart from its silence.
TEST_F(ClientTest, ConnReadsAnswersInTurn) {
  // A fresh deadline for each call, so a slow step does not eat into the time of the next.
  auto soon = [](std::chrono::milliseconds bound) { return std::chrono::steady_clock::now() + bound; };
  auto conn = ClientConn::Open("127.0.0.1", port_, "127.0.0.2", soon(5s));
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ClientConn& c = **conn;

  ASSERT_TRUE(c.Write("GET /echo/1 HTTP/1.1\r\nHost: h\r\n\r\nHEAD /big HTTP/1.1\r\nHost: h\r\n\r\n", soon(5s)).ok());
  std::this_thread::sleep_for(200ms);  // both answers arrive, so the first read takes in bytes of the second
  auto echo = c.ReadReply(/*head=*/false, 1024, soon(5s));
  ASSERT_TRUE(echo.ok()) << echo.status().message();
  EXPECT_EQ(echo->status, 201);
  EXPECT_EQ(echo->headers.Get("X-Path"), "/echo/1");
  EXPECT_EQ(echo->headers.Get("X-From"), "127.0.0.2");
  // The declared 5000 bytes exceed the 1024 allowed here, yet the read succeeds: with `head` set
  // the answer is complete after its header, and the limit is not applied.
  auto head = c.ReadReply(/*head=*/true, 1024, soon(5s));
  ASSERT_TRUE(head.ok()) << head.status().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "5000");
  EXPECT_EQ(head->body, "");

  // Silence is not closing, and the connection still serves.
  EXPECT_FALSE(c.ClosedBefore(soon(200ms)));
  // Connection: close makes the server end the connection after this answer, which the last check
  // waits for.
  ASSERT_TRUE(c.Write("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", soon(5s)).ok());
  auto over = c.ReadReply(/*head=*/false, 4999, soon(5s));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().message(),
            "read reply from 127.0.0.1:" + std::to_string(port_) + ": body larger than 4999 bytes");
  // Works even after the failed read, since it drops whatever is left of the body and looks only
  // for the end of the connection.
  EXPECT_TRUE(c.ClosedBefore(soon(5s)));
}

}  // namespace
}  // namespace quillora::http
