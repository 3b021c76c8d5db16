// The pairing boxes' bounds and closing, with a stand-in box that stays
// open until the user (the test) answers it or its closer closes it.
#include "app/pairing_boxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using Outcome = PairingBoxes::Outcome;

// Boxes that block like the system's: each waits for an answer from the
// test or for its closer, and records how many were ever open at once.
class FakeDesktop {
 public:
  std::function<sys::Answer(sys::BoxCloser*)> Box(const std::string& id) {
    return [this, id](sys::BoxCloser* closer) {
      // The close runs under the closer's lock: it only wakes the box,
      // which looks again at least every few milliseconds.
      if (!closer->WhileOpen([this] { cv_.notify_all(); })) return sys::Answer{};
      std::unique_lock<std::mutex> lock(mu_);
      showing_.insert(id);
      most_ = std::max(most_, showing_.size());
      cv_.notify_all();
      while (!closer->Closed() && answers_.count(id) == 0) cv_.wait_for(lock, 5ms);
      showing_.erase(id);
      const sys::Answer answer = closer->Closed() ? sys::Answer{} : answers_[id];
      lock.unlock();
      closer->Ended();
      return answer;
    };
  }
  void Answer(const std::string& id, bool allow) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[id] = sys::Answer{true, allow};
    cv_.notify_all();
  }
  bool WaitShowing(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return showing_.size() == n; });
  }
  size_t Most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> showing_;
  std::map<std::string, sys::Answer> answers_;
  size_t most_ = 0;
};

class PairingBoxesTest : public ::testing::Test {
 protected:
  bool Pending(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return decided_.count(id) == 0;
  }
  void DecideElsewhere(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    decided_.insert(id);
  }
  std::future<Outcome> ShowAsync(PairingBoxes& boxes, const std::string& id) {
    return std::async(std::launch::async, [&boxes, this, id] { return boxes.Show(id, desktop_.Box(id)); });
  }

  std::mutex mu_;
  std::set<std::string> decided_;
  FakeDesktop desktop_;
};

TEST_F(PairingBoxesTest, AtMostThreeOpenAndAnswersDecide) {
  PairingBoxes boxes([this](const std::string& id) { return Pending(id); }, 10s);
  std::vector<std::future<Outcome>> shown;
  for (const char* id : {"a", "b", "c"}) shown.push_back(ShowAsync(boxes, id));
  ASSERT_TRUE(desktop_.WaitShowing(3));
  // A flood of further requests never opens a fourth box.
  for (int i = 0; i < 20; i++) EXPECT_EQ(boxes.Show("x" + std::to_string(i), desktop_.Box("x")), Outcome::kNoRoom);
  EXPECT_EQ(desktop_.Most(), 3u);
  desktop_.Answer("a", true);
  desktop_.Answer("b", false);
  EXPECT_EQ(shown[0].get(), Outcome::kAllowed);
  EXPECT_EQ(shown[1].get(), Outcome::kDenied);
  // The freed places take new boxes.
  auto d = ShowAsync(boxes, "d");
  ASSERT_TRUE(desktop_.WaitShowing(2));
  EXPECT_EQ(boxes.Open(), 2u);
  desktop_.Answer("c", true);
  desktop_.Answer("d", true);
  EXPECT_EQ(shown[2].get(), Outcome::kAllowed);
  EXPECT_EQ(d.get(), Outcome::kAllowed);
  EXPECT_EQ(desktop_.Most(), 3u);
}

TEST_F(PairingBoxesTest, BoxClosesWhenItsRequestStopsPending) {
  struct Case {
    const char* name;
    bool recheck;  // told at once, or found at the next periodic check
  };
  for (const Case& c : {Case{"told", true}, Case{"checked", false}}) {
    SCOPED_TRACE(c.name);
    // Told: the periodic check is too far off to be what closes it.
    PairingBoxes boxes([this](const std::string& id) { return Pending(id); }, c.recheck ? 60s : 50ms);
    auto a = ShowAsync(boxes, std::string("a-") + c.name);
    auto b = ShowAsync(boxes, std::string("b-") + c.name);
    ASSERT_TRUE(desktop_.WaitShowing(2));
    DecideElsewhere(std::string("a-") + c.name);
    if (c.recheck) boxes.Recheck();
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(a.get(), Outcome::kClosed);
    EXPECT_EQ(boxes.Open(), 1u);  // the other request still pends
    desktop_.Answer(std::string("b-") + c.name, false);
    EXPECT_EQ(b.get(), Outcome::kDenied);
  }
}

TEST_F(PairingBoxesTest, CloseAllClosesOpenBoxesAndOpensNoMore) {
  PairingBoxes boxes([this](const std::string& id) { return Pending(id); }, 60s);
  std::vector<std::future<Outcome>> shown;
  for (const char* id : {"a", "b", "c"}) shown.push_back(ShowAsync(boxes, id));
  ASSERT_TRUE(desktop_.WaitShowing(3));
  boxes.CloseAll();
  for (auto& f : shown) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), Outcome::kClosed);
  }
  EXPECT_EQ(boxes.Open(), 0u);
  bool asked = false;
  EXPECT_EQ(boxes.Show("late", [&](sys::BoxCloser*) {
    asked = true;
    return sys::Answer{true, true};
  }),
            Outcome::kClosed);
  EXPECT_FALSE(asked);
}

TEST_F(PairingBoxesTest, WithoutABoxThePageOpensOnceForAFlood) {
  PairingBoxes boxes([this](const std::string& id) { return Pending(id); }, 60s);
  const auto no_box = [](sys::BoxCloser*) { return sys::Answer{}; };
  EXPECT_EQ(boxes.Show("a", no_box), Outcome::kOpenPage);
  for (int i = 0; i < 50; i++) EXPECT_EQ(boxes.Show("f" + std::to_string(i), no_box), Outcome::kNoBox);
  EXPECT_EQ(boxes.Open(), 0u);
}

}  // namespace
}  // namespace quillora::app
