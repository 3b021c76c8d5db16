// Usage counts against a local HTTPS endpoint (run by sys/tls_test/tls_env.py).
#include "ping/ping.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/testing.h"
#include "sys/https.h"
#include "sys/sys.h"
#include "sys/tls_test/tls_env.h"

namespace quillora::ping {
namespace {

TEST(PingIDTest, IsTheKeyedDigestOfTheSecret) {
  // Computed apart: HMAC-SHA256(b"0123456789abcdef", b"EcakeahhXW/ynpe/r4").hexdigest()[:32].
  EXPECT_EQ(ID("0123456789abcdef"), "6f6d129c93ab45c1974b1b7b370f4c32");
  EXPECT_EQ(ID("a").size(), 32u);
  EXPECT_NE(ID("a"), ID("b"));
}

TEST(PingEventsTest, OnlyTheTwoEvents) {
  EXPECT_TRUE(IsEvent("install"));
  EXPECT_TRUE(IsEvent("paired"));
  EXPECT_FALSE(IsEvent("instal"));
  EXPECT_FALSE(IsEvent(""));
}

class PingEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sys::testing::ReadTlsServers();
    ASSERT_TRUE(s.has_value()) << "QUILLORA_TLS_TEST is not set: run this program through tls_env.py";
    servers_ = *s;
    sys::SetEnv("QUILLORA_NO_PING", "");
    Result<config::Store::Loaded> loaded = config::Store::Load(dir_.path());
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    cfg_ = std::move(loaded->store);
    from_ = {servers_.URL("good", "/api/ping"), "1.0.0", "web", "windows"};
  }
  void TearDown() override { sys::SetEnv("QUILLORA_NO_PING", ""); }

  std::string GetText(const std::string& path) {
    sys::HttpsRequest r;
    r.url = servers_.URL("good", path);
    Result<sys::HttpsResponse> got = sys::HttpsFetch(r);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? got->body : "";
  }
  int Requests() { return std::stoi(GetText("/count")); }

  sys::testing::TlsServers servers_;
  quillora::testing::TempDir dir_;
  std::unique_ptr<config::Store> cfg_;
  Sender from_;
};

TEST_F(PingEndpoint, SendsTheExactBody) {
  ASSERT_TRUE(Send(from_, "6f6d129c93ab45c1974b1b7b370f4c32", "install").ok());
  Result<Json> seen = ParseJson(GetText("/last"));
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ((*seen)["path"], "/api/ping");
  EXPECT_EQ((*seen)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*seen)["body"],
            R"({"ch":"web","e":"install","id":"6f6d129c93ab45c1974b1b7b370f4c32","os":"windows","v":"1.0.0"})");
}

TEST_F(PingEndpoint, CountsOnceWithTheIdOfTheSecret) {
  const int before = Requests();
  Count(*cfg_, from_, "install");
  EXPECT_EQ(Requests(), before + 1);
  Result<Json> seen = ParseJson(GetText("/last"));
  ASSERT_TRUE(seen.ok());
  Result<Json> body = ParseJson((*seen)["body"].get<std::string>());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["id"], ID(cfg_->Get().secret));
  EXPECT_EQ((*body)["e"], "install");
  EXPECT_EQ(cfg_->Get().pinged, std::vector<std::string>{"install"});

  Count(*cfg_, from_, "install");  // delivered before: nothing
  EXPECT_EQ(Requests(), before + 1);
  Count(*cfg_, from_, "paired");  // same installation, same id
  EXPECT_EQ(Requests(), before + 2);
  Result<Json> second = ParseJson(ParseJson(GetText("/last"))->at("body").get<std::string>());
  EXPECT_EQ((*second)["id"], (*body)["id"]);
  EXPECT_EQ(cfg_->Get().pinged, (std::vector<std::string>{"install", "paired"}));

  // The record survives a reload.
  Result<config::Store::Loaded> again = config::Store::Load(dir_.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->store->Get().pinged, (std::vector<std::string>{"install", "paired"}));
}

TEST_F(PingEndpoint, AnErrorAnswerStillCountsAsDelivered) {
  from_.url = servers_.URL("good", "/status/500");
  const int before = Requests();
  Count(*cfg_, from_, "paired");
  EXPECT_EQ(Requests(), before + 1);
  EXPECT_EQ(cfg_->Get().pinged, std::vector<std::string>{"paired"});
}

TEST_F(PingEndpoint, NothingIsSentWhenSwitchedOffOrUnknown) {
  const int before = Requests();
  sys::SetEnv("QUILLORA_NO_PING", "1");
  Count(*cfg_, from_, "install");
  sys::SetEnv("QUILLORA_NO_PING", "");
  ASSERT_TRUE(cfg_->Update([](config::File& f) { f.settings.usage_counts = false; }).ok());
  Count(*cfg_, from_, "paired");
  ASSERT_TRUE(cfg_->Update([](config::File& f) { f.settings.usage_counts = true; }).ok());
  Count(*cfg_, from_, "uninstall");
  EXPECT_EQ(Requests(), before);
  EXPECT_TRUE(cfg_->Get().pinged.empty());
}

TEST_F(PingEndpoint, TransportFailuresRecordNothing) {
  for (const std::string& url : {servers_.URL("selfsigned", "/api/ping"), std::string("https://localhost:1/api/ping")}) {
    SCOPED_TRACE(url);
    from_.url = url;
    EXPECT_FALSE(Send(from_, ID("x"), "install").ok());
    Count(*cfg_, from_, "install");
    EXPECT_TRUE(cfg_->Get().pinged.empty());
  }
}

}  // namespace
}  // namespace quillora::ping
