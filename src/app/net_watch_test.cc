// The network watch's state, with a stand-in for the system's query and
// switch (the real ones run PowerShell and are tested in sys under Wine).
#include "app/net_watch.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::app {
namespace {

// The callbacks use members declared after `watch_`. That works because the constructor only
// stores them; the first call comes from a test, when the whole fixture is built.
class NetWatchTest : public ::testing::Test {
 protected:
  NetWatch watch_{[this]() -> Result<sys::NetProfiles> {
                    // Counted before the answer is chosen, so failed queries count too.
                    ++queries_;
                    if (!answer_.ok()) return answer_;
                    return sys::ParseNetProfiles(output_);
                  },
                  [this](const std::string& ip) {
                    switched_.push_back(ip);
                    // Replaces the whole output, so the next query finds this address Private and
                    // no other address at all.
                    if (switch_makes_private_ && switch_answer_.ok()) output_ = ip + "=Private=Home (Wi-Fi)";
                    return switch_answer_;
                  }};
  Status answer_;
  std::string output_;
  int queries_ = 0;
  std::vector<std::string> switched_;
  Status switch_answer_;
  bool switch_makes_private_ = true;
};

TEST_F(NetWatchTest, UnknownUntilTheFirstQuery) {
  EXPECT_FALSE(watch_.IsPublic("192.168.1.20"));
  EXPECT_EQ(watch_.Name("192.168.1.20"), "");
  EXPECT_EQ(queries_, 0);
}

TEST_F(NetWatchTest, AFailedQueryHidesPublicButKeepsNames) {
  output_ = "192.168.1.20=Public=Cafe (Wi-Fi)\n10.0.0.5=Private=Home (Ethernet)";
  watch_.Refresh();
  EXPECT_TRUE(watch_.IsPublic("192.168.1.20"));
  EXPECT_FALSE(watch_.IsPublic("10.0.0.5"));
  // An address the query did not list is not Public either.
  EXPECT_FALSE(watch_.IsPublic("10.9.9.9"));
  EXPECT_EQ(watch_.Name("192.168.1.20"), "Cafe (Wi-Fi)");

  // The output still says Public, so the false below comes from the failure alone.
  answer_ = Status::Error("powershell.exe exited with status 1");
  watch_.Refresh();
  EXPECT_FALSE(watch_.IsPublic("192.168.1.20"));
  EXPECT_EQ(watch_.Name("192.168.1.20"), "Cafe (Wi-Fi)");

  answer_ = Status::OK();
  output_ = "10.0.0.5=Public=Other";
  watch_.Refresh();
  EXPECT_TRUE(watch_.IsPublic("10.0.0.5"));
  EXPECT_FALSE(watch_.IsPublic("192.168.1.20"));
  EXPECT_EQ(watch_.Name("192.168.1.20"), "");  // replaced whole
}

TEST_F(NetWatchTest, MakePrivateChecksAgainAfterTheSwitch) {
  output_ = "192.168.1.20=Public=Cafe (Wi-Fi)";
  watch_.Refresh();
  ASSERT_TRUE(watch_.IsPublic("192.168.1.20"));

  // The switch fails: its error unchanged, no new query.
  const Status closed = Status::Error("the Windows prompt was closed");
  switch_answer_ = closed;
  // The failed switch returns before Refresh, which leaves the count at the one query made above.
  EXPECT_TRUE(watch_.MakePrivate("192.168.1.20").Is(closed));
  EXPECT_EQ(queries_, 1);

  // It ran, but Windows still says Public.
  switch_answer_ = Status::OK();
  switch_makes_private_ = false;
  EXPECT_EQ(watch_.MakePrivate("192.168.1.20").message(), "Windows still lists this network as Public");
  // One query from the setup and one from the check after this switch.
  EXPECT_EQ(queries_, 2);

  switch_makes_private_ = true;
  EXPECT_TRUE(watch_.MakePrivate("192.168.1.20").ok());
  EXPECT_FALSE(watch_.IsPublic("192.168.1.20"));

  // The switch worked but the check fails: success, and not Public.
  output_ = "192.168.1.20=Public=Cafe (Wi-Fi)";
  // Makes the address Public and known again, so that the last check proves a failed query hides
  // it.
  watch_.Refresh();
  answer_ = Status::Error("timed out");
  switch_makes_private_ = false;
  EXPECT_TRUE(watch_.MakePrivate("192.168.1.20").ok());
  EXPECT_FALSE(watch_.IsPublic("192.168.1.20"));
  // The fake records failed switches too: the closed prompt, the one without effect, the one that
  // worked and the one whose check failed.
  EXPECT_EQ(switched_.size(), 4u);
}

TEST_F(NetWatchTest, LoopRefreshesAtOnceThenEveryFiveMinutesUntilStopped) {
  std::vector<std::chrono::milliseconds> waits;
  watch_.Loop([&](std::chrono::milliseconds d) {
    waits.push_back(d);
    // Queries run before the first wait and after the first and second; the third wait returns
    // true and ends the loop, which makes three.
    return waits.size() == 3;  // two ticks, then the stop signal
  });
  EXPECT_EQ(queries_, 3);
  // The five minutes reach the callback converted, as 300000 ms.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, std::chrono::minutes(5)));
}

TEST(NetWatchLockTest, ReadersDoNotWaitForARunningQuery) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  NetWatch watch([&]() -> Result<sys::NetProfiles> {
    started.set_value();
    released.wait();
    return sys::ParseNetProfiles("10.0.0.5=Public=X");
  });
  std::thread refresher([&] { watch.Refresh(); });
  // From here the refresher is inside the query, and it stays there until `release` is set below.
  // If Refresh held the lock meanwhile, the two reads would block forever.
  started.get_future().wait();
  EXPECT_FALSE(watch.IsPublic("10.0.0.5"));  // answered while the query runs
  EXPECT_EQ(watch.Name("10.0.0.5"), "");
  release.set_value();
  refresher.join();
  EXPECT_TRUE(watch.IsPublic("10.0.0.5"));
}

}  // namespace
}  // namespace quillora::app
