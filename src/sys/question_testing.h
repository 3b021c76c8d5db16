// Test support: a question box that nobody answers, closed from another
// thread, the same check for every system's box.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sys/sys.h"

namespace quillora::sys::testing {

// Asks `title` with a closer on a thread of its own; once `shown` says the
// box is up, checks that it keeps waiting for an answer, then closes it:
// the box must end at once, unanswered.
inline void ExpectClosingEndsTheQuestion(const std::string& title, const std::function<bool()>& shown) {
  BoxCloser closer;
  std::promise<Answer> answer;
  std::future<Answer> answered = answer.get_future();
  std::thread box([&] { answer.set_value(AskAllow(title, "Nobody answers this", &closer)); });
  EXPECT_TRUE(shown()) << "the box never opened";
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  closer.Close();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  box.join();
  const Answer a = answered.get();
  EXPECT_FALSE(a.answered);
  EXPECT_FALSE(a.allowed);
}

}  // namespace quillora::sys::testing
