// The count of the listeners' work, against a real listener on a loopback
// port: handlers, work handed to the pool and answers given later from
// another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/in_flight.h"
#include "http/testing.h"

namespace quillora::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Work that says when it began and blocks until it is let go.
struct Held {
  // A promise can be set only once, so one Held serves a single Run; a second would throw from
  // set_value.
  std::promise<void> began;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};

  // Blocks the calling thread until `release` is set. `finished` turns true only after that wait,
  // so a test that sees it knows the work ran to its end and was not dropped.
  http::Response Run(const std::string& text) {
    began.set_value();
    released.wait();
    finished = true;
    return http::Response::PlainText(200, text);
  }
};

// A bound of 50 ms makes Stop give up soon on a handler that the test still holds.
http::Limits ShortStop() {
  http::Limits l;
  l.stop_bound = milliseconds(50);
  return l;
}

// Port 0 lets the system pick a free port, which the tests read back through Port(). On failure
// the result is null, so each caller asserts before using it.
std::unique_ptr<http::Listener> Serve(http::Service service) {
  auto l = http::Listen("127.0.0.1", 0, ShortStop(), std::move(service));
  EXPECT_TRUE(l.ok()) << l.status().message();
  return l.ok() ? std::move(l).value() : nullptr;
}

// Runs the request on its own thread, as the test must act while the reply is outstanding. The
// destructor of such a future blocks until the fetch ends, so held work has to be released first.
std::future<Result<http::testing::Reply>> FetchLater(uint16_t port, const std::string& path) {
  return std::async(std::launch::async, [port, path] { return http::testing::Fetch(port, "GET", path); });
}

TEST(InFlightTest, AHandlerIsCountedUntilItReturnsEvenAfterItsListenerGaveUp) {
  auto in_flight = InFlight::New();
  Held held;
  auto listener = Serve(in_flight->Counted(http::Handler([&](http::Request&) { return held.Run("late"); })));
  ASSERT_NE(listener, nullptr);
  auto reply = FetchLater(listener->Port(), "/");
  // Once the handler has begun, its token is already taken, so the count below cannot race with
  // the request's arrival.
  held.began.get_future().wait();
  EXPECT_EQ(in_flight->Count(), 1u);
  EXPECT_FALSE(listener->Stop()) << "the listener stops without the handler";
  EXPECT_FALSE(in_flight->WaitIdle(milliseconds(50)));
  held.release.set_value();
  EXPECT_TRUE(in_flight->WaitIdle(seconds(10)));
  EXPECT_TRUE(held.finished);
  EXPECT_EQ(in_flight->Count(), 0u);
  (void)reply.get();
}

// A service whose direct part hands "/pool" to the pool through the
// answer, keeps the answer of "/kept" for the test to give, leaves
// "/dropped" unanswered and declines the rest, which the handler serves.
struct Split {
  // The callbacks capture `this`, so a Split is declared before the listener that uses it and is
  // destroyed after it.
  Held held;
  std::promise<http::Responder> kept;
  http::Service Service() {
    return http::Service{
        [](http::Request&) { return http::Response::PlainText(200, "handler"); },
        [this](http::Request& r, const http::Responder& answer) {
          if (r.Path() == "/pool") {
            answer.AnswerFrom([this] { return held.Run("pooled"); });
          } else if (r.Path() == "/kept") {
            // The copy in the promise keeps the answer alive after this callback returns;
            // otherwise it would be dropped unanswered, like "/dropped".
            kept.set_value(answer);
          } else if (r.Path() != "/dropped") {
            // Declining makes the counted wrapper disarm its responder, so dropping it sends
            // nothing and the handler's response is the one that arrives.
            return false;
          }
          return true;
        }};
  }
};

TEST(InFlightTest, DirectAnswersKeepTheirMeaning) {
  auto in_flight = InFlight::New();
  Split split;
  auto listener = Serve(in_flight->Counted(split.Service()));
  ASSERT_NE(listener, nullptr);
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/declined", 200, "handler\n"},  // not answered 500 by the answer it did not use
      {"/dropped", 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    Result<http::testing::Reply> r = http::testing::Fetch(listener->Port(), "GET", c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.status().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  // The handler's token goes when the handler returns, before its response can be sent, so no wait
  // is needed here.
  EXPECT_EQ(in_flight->Count(), 0u);
}

TEST(InFlightTest, WorkHandedToThePoolIsCountedUntilItReturns) {
  auto in_flight = InFlight::New();
  Split split;
  auto listener = Serve(in_flight->Counted(split.Service()));
  ASSERT_NE(listener, nullptr);
  auto reply = FetchLater(listener->Port(), "/pool");
  split.held.began.get_future().wait();
  EXPECT_EQ(in_flight->Count(), 1u);
  EXPECT_FALSE(in_flight->WaitIdle(milliseconds(50)));
  split.held.release.set_value();
  Result<http::testing::Reply> r = reply.get();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "pooled\n");
  // The reply can arrive before the pool has destroyed the work and the token inside it, so this
  // waits instead of reading the count once.
  EXPECT_TRUE(in_flight->WaitIdle(seconds(10)));
  EXPECT_TRUE(split.held.finished);
}

TEST(InFlightTest, WorkRunAtOnceOnAnotherThreadIsCountedWhileItRuns) {
  auto in_flight = InFlight::New();
  Split split;
  auto listener = Serve(in_flight->Counted(split.Service()));
  ASSERT_NE(listener, nullptr);
  auto reply = FetchLater(listener->Port(), "/kept");
  http::Responder answer = split.kept.get_future().get();
  // Keeping a responder takes no token; one is taken only when work is given to it.
  EXPECT_EQ(in_flight->Count(), 0u) << "nothing runs yet";
  size_t counted_inside = 0;
  std::thread([&] {
    answer.AnswerWith([&] {
      counted_inside = in_flight->Count();
      return http::Response::PlainText(200, "with");
    });
  }).join();
  // The join above orders the other thread's write of `counted_inside` before this read.
  EXPECT_EQ(counted_inside, 1u);
  EXPECT_EQ(in_flight->Count(), 0u);
  Result<http::testing::Reply> r = reply.get();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "with\n");
}

}  // namespace
}  // namespace quillora::app
