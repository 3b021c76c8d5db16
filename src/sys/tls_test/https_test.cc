// The HTTPS client against real TLS servers with a test authority (run by
// tls_env.py): what a trusted server gives, and every certificate that
// must be refused.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "sys/https.h"
#include "sys/tls_test/tls_env.h"

namespace quillora::sys {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test builds a request with Get, passes it to HttpsFetch or HttpsStream and checks the
// Result. Two kinds of outcome are kept apart: an HTTP answer, even a 302 or 403, is an ok Result
// carrying its status, while a broken limit, a refused certificate or an error from a callback is
// a failed one. SetUp fills servers_ before each test body, and the addresses are built from the
// ports found there.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::ReadTlsServers();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // servers_.
    ASSERT_TRUE(s.has_value()) << "QUILLORA_TLS_TEST is not set: run this program through tls_env.py";
    servers_ = *s;
  }

  // The path is appended straight after the port, so it must begin with a slash.
  std::string Good(const std::string& path) const { return servers_.URL("good", path); }

  HttpsRequest Get(const std::string& url) const {
    HttpsRequest r;
    r.url = url;
    r.timeout = seconds(20);
    return r;
  }

  testing::TlsServers servers_;
};

TEST_F(Https, GetsFromATrustedServer) {
  Result<HttpsResponse> r = HttpsFetch(Get(Good("/hello")));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->url, Good("/hello"));
  EXPECT_FALSE(r->truncated);
}

TEST_F(Https, PostsABodyWithItsHeaders) {
  HttpsRequest post = Get(Good("/api/ping"));
  post.method = "POST";
  post.body = R"({"e":"install","v":"1.0.0"})";
  post.headers = {{"Content-Type", "application/json"}, {"User-Agent", "QuilloraPC/1.0.0"}};
  Result<HttpsResponse> r = HttpsFetch(post);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);

  // /last reports the request the server saw before this one, so nothing else may be sent to it
  // between the POST and this call.
  Result<HttpsResponse> last = HttpsFetch(Get(Good("/last")));
  ASSERT_TRUE(last.ok()) << last.status().message();
  Result<Json> seen = ParseJson(last->body);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ((*seen)["path"], "/api/ping");
  EXPECT_EQ((*seen)["body"], post.body);
  EXPECT_EQ((*seen)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*seen)["headers"]["user-agent"], "QuilloraPC/1.0.0");
  // The test never sets this header; the client has to derive it from the body, here 27 bytes.
  EXPECT_EQ((*seen)["headers"]["content-length"], std::to_string(post.body.size()));
}

TEST_F(Https, StreamsABodyInPiecesAndChecksEveryByte) {
  // The extra 17 bytes keep the size off a round buffer multiple, so the end of the body has to
  // arrive as a partial block.
  constexpr int64_t kSize = 3 * 1024 * 1024 + 17;
  int64_t seen = 0, pieces = 0;
  bool pattern = true;
  HttpsRequest r = Get(Good("/bytes/" + std::to_string(kSize)));
  r.max_body_bytes = 200 * 1024 * 1024;
  Result<HttpsResponse> got = HttpsStream(r, [&](std::string_view chunk) {
    // Byte n of the body is n % 251, and seen runs on across chunks, so a lost or reordered piece
    // shows: dropping 4096 bytes shifts the pattern by 80. The cast matters where char is signed,
    // as values above 127 would compare as negative. After a mismatch the && stops seen from
    // advancing.
    for (char c : chunk) pattern = pattern && static_cast<unsigned char>(c) == seen++ % 251;
    ++pieces;
    return Status::OK();
  });
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(seen, kSize);
  EXPECT_EQ(got->body_bytes, kSize);
  EXPECT_TRUE(got->body.empty());
  EXPECT_TRUE(pattern);
  // More than one call shows that the body was not collected whole before reaching the sink.
  EXPECT_GT(pieces, 1);
}

TEST_F(Https, StreamHandsOnlyA2xxBodyToTheSink) {
  bool called = false;
  Result<HttpsResponse> r = HttpsStream(Get(Good("/status/403")), [&](std::string_view) {
    called = true;
    return Status::OK();
  });
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(called);
}

TEST_F(Https, SinkErrorEndsTheRequestWithThatError) {
  // The sink's own status must come back, so that a caller can tell a failed write from a failed
  // transfer.
  const Status full = Status::Error("disk full");
  Result<HttpsResponse> r = HttpsStream(Get(Good("/bytes/100000")), [&](std::string_view) { return full; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(full));
}

TEST_F(Https, BodyLimitFailsOrCuts) {
  HttpsRequest r = Get(Good("/bytes/5000"));
  r.max_body_bytes = 4096;
  Result<HttpsResponse> over = HttpsFetch(r);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().message(), "GET " + Good("/bytes/5000") + ": the body is larger than 4096 bytes");

  r.cut_at_limit = true;
  Result<HttpsResponse> cut = HttpsFetch(r);
  ASSERT_TRUE(cut.ok()) << cut.status().message();
  EXPECT_EQ(cut->body.size(), 4096u);
  EXPECT_TRUE(cut->truncated);
  // The last byte kept is index 4095, with value 79, which shows that the cut keeps the start of
  // the body.
  EXPECT_EQ(static_cast<unsigned char>(cut->body[4095]), 4095 % 251);

  r.max_body_bytes = 5000;  // exactly the body: neither an error nor cut
  r.cut_at_limit = false;
  Result<HttpsResponse> exact = HttpsFetch(r);
  ASSERT_TRUE(exact.ok()) << exact.status().message();
  EXPECT_EQ(exact->body.size(), 5000u);
  EXPECT_FALSE(exact->truncated);
}

TEST_F(Https, TimeoutAndDeadlineEndASlowAnswer) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "timeout");
    HttpsRequest r = Get(Good("/slow"));
    if (by_deadline) {
      // The deadline is a fixed point in time, whereas timeout is a duration. Get's 20 second
      // timeout still applies in this pass, so only the deadline can end the request early enough.
      r.deadline = std::chrono::steady_clock::now() + milliseconds(1500);
    } else {
      r.timeout = milliseconds(1500);
    }
    const auto start = std::chrono::steady_clock::now();
    Result<HttpsResponse> got = HttpsFetch(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok());
    // The answer began, so the request failed on the limit and on nothing else.
    EXPECT_EQ(got.status().message().rfind("GET " + Good("/slow") + ": ", 0), 0u) << got.status().message();
    EXPECT_NE(got.status().message().find("timed out"), std::string::npos) << got.status().message();
    // The server would finish after 8 seconds.
    EXPECT_GE(took, milliseconds(1000));
    // Six seconds lies between the 1.5 second limit and the server's own finish, leaving room for
    // a slow machine.
    EXPECT_LT(took, seconds(6));
  }
}

TEST_F(Https, RedirectsAreFollowedOnlyAsAllowed) {
  const std::string to_hello = Good("/redirect?to=/hello");
  // Not followed: the 3xx is the answer.
  Result<HttpsResponse> plain = HttpsFetch(Get(to_hello));
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->status, 302);

  HttpsRequest follow = Get(to_hello);
  std::vector<std::string> asked;
  // The callback is asked about the redirect target and decides by its status: OK lets the client
  // go on, an error ends the fetch with that error.
  follow.follow = [&](const URL& next) {
    asked.push_back(FormatURL(next));
    return Status::OK();
  };
  Result<HttpsResponse> followed = HttpsFetch(follow);
  ASSERT_TRUE(followed.ok()) << followed.status().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
  EXPECT_EQ(followed->url, Good("/hello"));
  EXPECT_EQ(asked, std::vector<std::string>{Good("/hello")});

  const Status refused = Status::Error("update host not allowed: localhost");
  follow.follow = [&](const URL&) { return refused; };
  Result<HttpsResponse> stopped = HttpsFetch(follow);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.status().Is(refused));

  // This callback permits every target, so the refusal below must come from the client's own https
  // check.
  follow.follow = [](const URL&) { return Status::OK(); };
  follow.url = Good("/redirect?to=http://localhost:1/hello");
  Result<HttpsResponse> insecure = HttpsFetch(follow);
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.status().message(),
            "GET " + follow.url + ": redirected to an address that is not https: http://localhost:1/hello");
}

TEST_F(Https, RefusesEveryCertificateItCannotTrust) {
  for (const char* server : {"wronghost", "expired", "selfsigned"}) {
    SCOPED_TRACE(server);
    // Both entry points are tried, since each must refuse the server by itself.
    for (bool stream : {false, true}) {
      const HttpsRequest r = Get(servers_.URL(server, "/hello"));
      bool called = false;
      Result<HttpsResponse> got = stream ? HttpsStream(r,
                                                       [&](std::string_view) {
                                                         called = true;
                                                         return Status::OK();
                                                       })
                                         : HttpsFetch(r);
      // The message is evaluated only when the assertion fails, which is when got holds a
      // response, so reading its status is valid there.
      ASSERT_FALSE(got.ok()) << "status " << got->status;
      EXPECT_EQ(got.status().message().rfind("GET " + r.url + ": ", 0), 0u) << got.status().message();
      // Refused for its certificate, not for some other reason.
      EXPECT_NE(got.status().message().find("certificate"), std::string::npos) << got.status().message();
      // This matters in the streaming pass: no body byte may reach the sink from a server whose
      // certificate is refused.
      EXPECT_FALSE(called);
    }
  }
}

TEST_F(Https, OnlyHttpsIsSpoken) {
  // The port is that of a running server, so the failure cannot be put down to a closed port; the
  // exact message ties it to the scheme.
  HttpsRequest r = Get("http://localhost:" + std::to_string(servers_.ports.at("good")) + "/hello");
  Result<HttpsResponse> got = HttpsFetch(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "GET " + r.url + ": only https addresses are allowed");
}

}  // namespace
}  // namespace quillora::sys
