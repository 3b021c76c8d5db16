// The Linux typer against a real X server: plans typed into the xrecorder
// window must arrive exactly, and the keyboard must be left as it was (same
// map, no key down). Runs on the display in $DISPLAY (CI gives it an Xvfb);
// fails without one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/keys.h"
#include "sys/sys.h"
#include "typing_cases.h"

#include <X11/Xlib.h>
#undef Status

extern char** environ;

namespace quillora::sys {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The xrecorder program, focused and recording into a fresh file.
class Recorder {
 public:
  explicit Recorder(const std::string& file) : file_(file) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = QUILLORA_XRECORDER;
    std::vector<char*> argv = {program.data(), file_.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ready_ = pid_ > 0 && ReadReadyLine(out[0]);
    ::close(out[0]);
  }
  ~Recorder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool ready() const { return ready_; }

  // What was typed, once `size` bytes have arrived and nothing more came
  // for a moment (or after the time limit).
  std::string WaitForText(size_t size) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadAll(file_).size() < size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ReadAll(file_);
  }

 private:
  static bool ReadReadyLine(int fd) {
    std::string line;
    pollfd p = {fd, POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1) {
      if (c == '\n') return line == "ready";
      line += c;
    }
    return false;
  }

  std::string file_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class LinuxTyperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Getenv("DISPLAY").empty()) << "no X display ($DISPLAY is not set)";
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "cannot open $DISPLAY";
    char pattern[] = "/tmp/quillora-typer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<KeySym> KeyboardMap() {
    int min = 0, max = 0, width = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &width);
    std::vector<KeySym> all(map, map + static_cast<size_t>(max - min + 1) * width);
    XFree(map);
    all.push_back(static_cast<KeySym>(width));
    return all;
  }

  // Whether any key is down on the server.
  bool AnyKeyDown() {
    char keys[32];
    XQueryKeymap(d_, keys);
    for (char k : keys) {
      if (k != 0) return true;
    }
    return false;
  }

  Display* d_ = nullptr;
  std::string dir_;
};

TEST_F(LinuxTyperTest, PlansArriveExactlyAndTheKeyboardIsLeftAsItWas) {
  const std::vector<e2e::TypingCase> cases = e2e::TypingCases();
  const std::vector<KeySym> map_before = KeyboardMap();
  for (size_t i = 0; i < cases.size(); ++i) {
    const e2e::TypingCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Recorder recorder(dir_ + "/typed-" + std::to_string(i) + ".txt");
    ASSERT_TRUE(recorder.ready()) << "the recorder window did not get the focus";
    const Status s = NewTyper()->Type(server::KeysOf(c.steps), c.key_delay_ms);
    ASSERT_TRUE(s.ok()) << s.message();
    const std::string expected = e2e::ExpectedText(c.steps);
    EXPECT_EQ(recorder.WaitForText(expected.size()), expected);
    EXPECT_EQ(KeyboardMap(), map_before);
    EXPECT_FALSE(AnyKeyDown());
  }
}

TEST_F(LinuxTyperTest, EmptyPlanTypesNothing) {
  Recorder recorder(dir_ + "/empty.txt");
  ASSERT_TRUE(recorder.ready());
  EXPECT_TRUE(NewTyper()->Type({}, 0).ok());
  EXPECT_TRUE(NewTyper()->Type(server::KeysOf({{"Enter", ""}, {"text", ""}}), 5).ok());
  EXPECT_TRUE(NewTyper()->Type(server::KeysOf({{"text", "x"}}), 0).ok());
  // Only the last plan typed anything.
  EXPECT_EQ(recorder.WaitForText(1), "x");
}

}  // namespace
}  // namespace quillora::sys
