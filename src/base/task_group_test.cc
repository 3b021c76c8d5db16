#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace quillora {
namespace {

TEST(TaskGroup, CloseWaitsForEveryRunningTask) {
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(g.Spawn([&done, gate] {
      gate.wait();
      ++done;
    }));
  }
  EXPECT_EQ(g.Running(), 8u);
  std::thread closer([&g] { g.Close(); });
  release.set_value();
  closer.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, CloseWithALimitReportsTasksStillRunning) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  TaskGroup g;
  ASSERT_TRUE(g.Spawn([gate] { gate.wait(); }));
  EXPECT_FALSE(g.Close(std::chrono::milliseconds(20)));
  EXPECT_EQ(g.Running(), 1u);
  EXPECT_FALSE(g.Spawn([] {}));  // closed, though not yet drained
  release.set_value();
  EXPECT_TRUE(g.Close());
}

TEST(TaskGroup, RefusesTasksOnceClosed) {
  TaskGroup g;
  g.Close();
  bool ran = false;
  EXPECT_FALSE(g.Spawn([&ran] { ran = true; }));
  g.Close();  // idempotent
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillora
