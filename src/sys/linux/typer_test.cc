// The Linux typer's failures: no display, a server without XTEST, and a
// server that goes away in the middle of a plan. The typing itself is
// proven against a recording window by tests/e2e.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/linux/test_support.h"
#include "sys/sys.h"

#include <X11/Xlib.h>
#undef Status

#include "sys/linux/focused_window_testing.h"

extern char** environ;

namespace quillora::sys {
namespace {

using testing::PrivateXServer;
using testing::ScopedEnv;

// A focused window on `display` that sees the keys typed into it: the sign
// that a typer is connected and typing.
class KeyWatcher {
 public:
  explicit KeyWatcher(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ != nullptr) testing::MapFocusedWindow(d_);
  }
  ~KeyWatcher() { Close(); }
  KeyWatcher(const KeyWatcher&) = delete;
  KeyWatcher& operator=(const KeyWatcher&) = delete;

  // Whether a key press arrived within `limit`.
  bool WaitForKey(std::chrono::seconds limit) {
    if (d_ == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == KeyPress) return true;
      }
      pollfd p = {ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  }

  // Before the server goes: Xlib ends the process when a server it is
  // connected to disappears.
  void Close() {
    if (d_ != nullptr) XCloseDisplay(d_);
    d_ = nullptr;
  }

 private:
  Display* d_;
};

const std::vector<Key> kPlan = {Key::Char('a'), Key::Char('b'), Key::Char(0xE9), Key::Enter()};
constexpr TypingMethod kMethods[] = {TypingMethod::kUnicode, TypingMethod::kKeys, TypingMethod::kPaste};

TEST(LinuxTyperTest, WithoutADisplayTypingFailsButAnEmptyPlanDoesNot) {
  for (const char* display : {"", ":97531"}) {
    for (const TypingMethod method : kMethods) {
      SCOPED_TRACE(std::string(display) + " method " + std::to_string(static_cast<int>(method)));
      ScopedEnv env("DISPLAY", display);
      const Status s = NewTyper()->Type(kPlan, 0, method);
      EXPECT_EQ(s.message(), "Quillora can't type: no X display is available.");
      EXPECT_TRUE(NewTyper()->Type({}, 0, method).ok());
    }
  }
}

TEST(LinuxTyperTest, ServerWithoutXTestIsNamed) {
  PrivateXServer server({"-extension", "XTEST"});
  ASSERT_FALSE(server.name().empty()) << "Xvfb is not available";
  ScopedEnv env("DISPLAY", server.name());
  for (const TypingMethod method : kMethods) {
    EXPECT_EQ(NewTyper()->Type(kPlan, 0, method).message(),
              "Quillora can't type: the X server has no XTEST extension.");
  }
}

TEST(LinuxTyperTest, ServerGoingAwayEndsTheTypingWithAnError) {
  PrivateXServer server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb is not available";
  ScopedEnv env("DISPLAY", server.name());
  ASSERT_TRUE(NewTyper()->Type(kPlan, 0, TypingMethod::kUnicode).ok());
  // Half a minute of typing, cut short by the server's end once the typer
  // is seen typing.
  KeyWatcher watcher(server.name());
  auto typing = std::async(std::launch::async, [] {
    return NewTyper()->Type(std::vector<Key>(8000, Key::Char('k')), 2, TypingMethod::kUnicode);
  });
  const bool typing_seen = watcher.WaitForKey(std::chrono::seconds(30));
  watcher.Close();
  server.Stop();
  ASSERT_TRUE(typing_seen);
  ASSERT_EQ(typing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(typing.get().message(), "Quillora can't type: the connection to the X display was lost.");
}

}  // namespace
}  // namespace quillora::sys
