// The desktop and process operations' contract as it holds on every system.
// Per-user state is kept out of the real session: on Linux the system's test
// file points the XDG folders at a temporary folder for the whole program;
// Windows runs use the throw-away Wine prefix.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

TEST(AutoStartTest, OnThenOffThenOffAgain) {
  if (AutoStartEnabled()) {
    QUILLORA_SKIP_FOR("an installed copy's start entry exists; leaving it alone");
  }
  const std::string exe = JoinPath(JoinPath(TempDir(), "Quillora for PC (test)"), "QuilloraPC.exe");

  ASSERT_TRUE(SetAutoStart(true, exe).ok());
  EXPECT_TRUE(AutoStartEnabled());
  // Writing over an existing entry is fine too.
  ASSERT_TRUE(SetAutoStart(true, exe).ok());
  EXPECT_TRUE(AutoStartEnabled());

  const Status off = SetAutoStart(false, exe);
  EXPECT_TRUE(off.ok()) << off.message();
  EXPECT_FALSE(AutoStartEnabled());
  const Status again = SetAutoStart(false, exe);
  EXPECT_TRUE(again.ok()) << again.message();
  EXPECT_FALSE(AutoStartEnabled());
}

TEST(PCNameTest, IsAShortNonEmptyText) {
  const std::string name = PCName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 255u * 3);
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

TEST(PackagedTest, PlainTestRunIsNotPackaged) { EXPECT_FALSE(Packaged()); }

TEST(SingleInstanceTest, SecondHolderIsTurnedAwayUntilRelease) {
  InstanceLock first = SingleInstance();
  if (!first.first) {
    QUILLORA_SKIP_FOR("a running copy holds the lock");
  }
  ASSERT_TRUE(first.release);

  InstanceLock second = SingleInstance();
  EXPECT_FALSE(second.first);
  ASSERT_TRUE(second.release);
  // The loser's release must not free the holder's lock.
  second.release();
  InstanceLock third = SingleInstance();
  EXPECT_FALSE(third.first);
  third.release();

  first.release();
  InstanceLock after = SingleInstance();
  EXPECT_TRUE(after.first);
  after.release();
}

TEST(SingleInstanceTest, ExactlyOneOfManyThreadsWins) {
  constexpr int kThreads = 8;
  std::vector<InstanceLock> locks(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      locks[i] = SingleInstance();
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();

  int winners = 0;
  for (const InstanceLock& lock : locks) winners += lock.first ? 1 : 0;
  EXPECT_EQ(winners, 1);
  for (InstanceLock& lock : locks) lock.release();
  InstanceLock after = SingleInstance();
  EXPECT_TRUE(after.first);
  after.release();
}

}  // namespace
}  // namespace quillora::sys
