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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/keys.h"
#include "sys/sys.h"
#include "typing_cases.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include "sys/linux/focused_window_testing.h"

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

// Another program's clipboard: it owns CLIPBOARD with `text` on a
// connection of its own and gives the text as UTF-8 from a thread of its
// own, until another program takes the clipboard.
class OtherClipboardOwner {
 public:
  explicit OtherClipboardOwner(std::string text) : text_(std::move(text)), d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    owns_ = XGetSelectionOwner(d_, clipboard_) == w_;
    thread_ = std::thread([this] { Serve(); });
  }
  ~OtherClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  OtherClipboardOwner(const OtherClipboardOwner&) = delete;
  OtherClipboardOwner& operator=(const OtherClipboardOwner&) = delete;

  bool owns() const { return owns_; }

 private:
  void Serve() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == SelectionClear) owns_ = false;
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XEvent reply = {};
        reply.xselection = {SelectionNotify, 0, True, d_, req.requestor, req.selection, req.target, None, req.time};
        if (req.target == utf8_) {
          XChangeProperty(d_, req.requestor, req.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
          reply.xselection.property = req.property;
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
        XFlush(d_);
      }
      pollfd p = {ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  const std::string text_;
  Display* const d_;
  Window w_ = None;
  Atom clipboard_ = None;
  Atom utf8_ = None;
  std::atomic<bool> owns_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A focused window that reads keys but never pastes.
class DeafWindow {
 public:
  explicit DeafWindow(Display* d) : d_(d), w_(testing::MapFocusedWindow(d)) {}
  ~DeafWindow() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  DeafWindow(const DeafWindow&) = delete;
  DeafWindow& operator=(const DeafWindow&) = delete;

 private:
  Display* const d_;
  const Window w_;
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

  // Runs setxkbmap with `args` on the display; whether it succeeded.
  static bool SetLayout(std::vector<std::string> args) {
    std::string program = "setxkbmap";
    std::vector<char*> argv = {program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void SetCapsLock(bool on) {
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(d_, False);
  }

  // The modifiers in force: held, latched and locked.
  unsigned Modifiers() {
    XkbStateRec state = {};
    XkbGetState(d_, XkbUseCoreKbd, &state);
    return state.mods;
  }

  // How many keyboard map changes the server announced since the last call
  // (the first call starts the count).
  int MapChanges() {
    if (xkb_event_ < 0) {
      int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
      if (!XkbQueryExtension(d_, &opcode, &xkb_event_, &error, &major, &minor)) return -1;
      XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    }
    XSync(d_, False);
    int changes = 0;
    XEvent ev;
    while (XCheckTypedEvent(d_, xkb_event_, &ev)) {
      if (reinterpret_cast<XkbEvent*>(&ev)->any.xkb_type == XkbMapNotify) ++changes;
    }
    return changes;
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

  // What the clipboard gives as UTF-8 text now; nothing when it holds no
  // text (or its owner does not answer).
  std::optional<std::string> ClipboardText() {
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    const Atom property = XInternAtom(d_, "TYPER_TEST_CLIPBOARD", False);
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d_, clipboard, utf8, property, w, CurrentTime);
    XFlush(d_);
    std::optional<std::string> text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    XEvent ev;
    while (!XCheckTypedWindowEvent(d_, w, SelectionNotify, &ev)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        XDestroyWindow(d_, w);
        return std::nullopt;
      }
      pollfd p = {ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    if (ev.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr) {
        text = std::string(reinterpret_cast<const char*>(data), items);
        XFree(data);
      }
    }
    XDestroyWindow(d_, w);
    return text;
  }

  Display* d_ = nullptr;
  int xkb_event_ = -1;
  std::string dir_;
};

TEST_F(LinuxTyperTest, PlansArriveExactlyAndTheKeyboardIsLeftAsItWas) {
  const std::vector<e2e::TypingCase> cases = e2e::TypingCases();
  const std::vector<KeySym> map_before = KeyboardMap();
  int n = 0;
  for (const TypingMethod method : e2e::kTypingMethods) {
    for (const e2e::TypingCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + e2e::MethodName(method));
      Recorder recorder(dir_ + "/typed-" + std::to_string(n++) + ".txt");
      ASSERT_TRUE(recorder.ready()) << "the recorder window did not get the focus";
      const Status s = NewTyper()->Type(server::KeysOf(c.steps), c.key_delay_ms, method);
      ASSERT_TRUE(s.ok()) << s.message();
      const std::string expected = e2e::ExpectedText(c.steps);
      EXPECT_EQ(recorder.WaitForText(expected.size()), expected);
      EXPECT_EQ(KeyboardMap(), map_before);
      EXPECT_FALSE(AnyKeyDown());
    }
  }
}

// Every method on every layout, Caps Lock off and on: the same text arrives,
// and the keyboard is left as it was, Caps Lock included.
TEST_F(LinuxTyperTest, EveryLayoutAndMethodTypesTheSameText) {
  const std::vector<format::Step> steps = e2e::LayoutSteps();
  const std::string expected = e2e::ExpectedText(steps);
  int n = 0;
  for (const char* layout : {"us", "de", "fr"}) {
    ASSERT_TRUE(SetLayout({layout})) << "setxkbmap " << layout;
    const std::vector<KeySym> map_before = KeyboardMap();
    for (const bool caps : {false, true}) {
      SetCapsLock(caps);
      const unsigned mods_before = Modifiers();
      ASSERT_EQ((mods_before & LockMask) != 0, caps);
      for (const TypingMethod method : e2e::kTypingMethods) {
        SCOPED_TRACE(std::string(layout) + (caps ? ", Caps Lock on, " : ", ") + e2e::MethodName(method));
        Recorder recorder(dir_ + "/layout-" + std::to_string(n++) + ".txt");
        ASSERT_TRUE(recorder.ready()) << "the recorder window did not get the focus";
        const Status s = NewTyper()->Type(server::KeysOf(steps), 0, method);
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(recorder.WaitForText(expected.size()), expected);
        EXPECT_EQ(KeyboardMap(), map_before);
        EXPECT_FALSE(AnyKeyDown());
        EXPECT_EQ(Modifiers(), mods_before);
      }
    }
    SetCapsLock(false);
  }
  ASSERT_TRUE(SetLayout({"us"}));
}

// Key presses reach programs that follow physical keys: a character that the
// layout has on a key, at any level, is typed there and never on a key
// remapped for it; Unicode typing remaps keys for the same text.
TEST_F(LinuxTyperTest, KeyPressesUseTheLayoutsOwnKeysAtEveryLevel) {
  const struct {
    const char* layout;
    std::string text;  // every character on a key of the layout
  } rows[] = {
      {"de", "Zy#'<>/=?+*-_;:\"&,.@\xE2\x82\xAC|{}[]\\\xC2\xB0\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
      {"fr", "azqw@\xE2\x82\xAC|{}[]\\\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xA7"},
      {"us", "HA112 @|{}[]\\~"},
  };
  int n = 0;
  for (const auto& row : rows) {
    ASSERT_TRUE(SetLayout({row.layout})) << "setxkbmap " << row.layout;
    for (const bool caps : {false, true}) {
      SetCapsLock(caps);
      SCOPED_TRACE(std::string(row.layout) + (caps ? ", Caps Lock on" : ""));
      Recorder recorder(dir_ + "/own-" + std::to_string(n++) + ".txt");
      ASSERT_TRUE(recorder.ready());
      ASSERT_GE(MapChanges(), 0);
      ASSERT_TRUE(NewTyper()->Type(server::KeysOf({{"text", row.text}}), 0, TypingMethod::kKeys).ok());
      EXPECT_EQ(recorder.WaitForText(row.text.size()), row.text);
      EXPECT_EQ(MapChanges(), 0);
    }
    SetCapsLock(false);
  }
  // The same check sees Unicode typing remap keys.
  ASSERT_TRUE(SetLayout({"de"}));
  Recorder recorder(dir_ + "/own-unicode.txt");
  ASSERT_TRUE(recorder.ready());
  ASSERT_GE(MapChanges(), 0);
  ASSERT_TRUE(NewTyper()->Type(server::KeysOf({{"text", "@{"}}), 0, TypingMethod::kUnicode).ok());
  EXPECT_EQ(recorder.WaitForText(2), "@{");
  EXPECT_GT(MapChanges(), 0);
  ASSERT_TRUE(SetLayout({"us"}));
}

// A scan that fails after keys with Shift and AltGr were typed (no free key
// is left for its last character) leaves no key down and Caps Lock as it
// was.
TEST_F(LinuxTyperTest, KeyPressesFailingHalfWayLeaveNoModifierDown) {
  ASSERT_TRUE(SetLayout({"de"}));
  // Every empty key code gets a keysym, so there is no spare key.
  int min = 0, max = 0, width = 0;
  XDisplayKeycodes(d_, &min, &max);
  KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &width);
  std::vector<KeyCode> filled;
  for (int code = min; code <= max; ++code) {
    const KeySym* syms = map + static_cast<size_t>(code - min) * width;
    if (std::all_of(syms, syms + width, [](KeySym k) { return k == NoSymbol; })) {
      KeySym f35 = XK_F35;
      XChangeKeyboardMapping(d_, code, 1, &f35, 1);
      filled.push_back(static_cast<KeyCode>(code));
    }
  }
  XFree(map);
  XSync(d_, False);
  ASSERT_FALSE(filled.empty());
  SetCapsLock(true);
  const unsigned mods_before = Modifiers();
  {
    Recorder recorder(dir_ + "/half.txt");
    ASSERT_TRUE(recorder.ready());
    const Status s =
        NewTyper()->Type(server::KeysOf({{"text", "A@\xE2\x82\xAC\xE4\xB8\x80"}}), 0, TypingMethod::kKeys);
    EXPECT_EQ(s.message(), "Quillora can't type: the keyboard map has no free key to type this character with.");
    EXPECT_EQ(recorder.WaitForText(5), "A@\xE2\x82\xAC");
  }
  EXPECT_FALSE(AnyKeyDown());
  EXPECT_EQ(Modifiers(), mods_before);
  SetCapsLock(false);
  ASSERT_TRUE(SetLayout({"us"}));  // empties the filled codes again
}

// A paste gives back the text the clipboard held, whoever held it, and
// leaves it empty when it held none; a copy made afterwards stands.
TEST_F(LinuxTyperTest, PasteGivesTheClipboardBack) {
  const std::vector<format::Step> steps = {{"text", "4006381333931"}, {"enter", ""}, {"text", "\xC3\xA9t\xC3\xA9"}};
  const std::string expected = e2e::ExpectedText(steps);
  const std::string before = "copied by hand \xC3\x9F\xE2\x82\xAC \xF0\x9F\x98\x80";
  int n = 0;
  {
    OtherClipboardOwner other(before);
    ASSERT_TRUE(other.owns());
    // The second paste finds the text this process gives back since the
    // first, and gives it back again.
    for (int i = 0; i < 2; ++i) {
      Recorder recorder(dir_ + "/paste-" + std::to_string(n++) + ".txt");
      ASSERT_TRUE(recorder.ready());
      const Status s = NewTyper()->Type(server::KeysOf(steps), 0, TypingMethod::kPaste);
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(recorder.WaitForText(expected.size()), expected);
      EXPECT_EQ(ClipboardText(), before);
    }
    EXPECT_FALSE(other.owns());
  }
  {
    OtherClipboardOwner later("copied later");
    ASSERT_TRUE(later.owns());
    EXPECT_EQ(ClipboardText(), "copied later");
  }
  // The owner is gone: the clipboard holds nothing, and a paste leaves it so.
  ASSERT_EQ(ClipboardText(), std::nullopt);
  Recorder recorder(dir_ + "/paste-empty.txt");
  ASSERT_TRUE(recorder.ready());
  ASSERT_TRUE(NewTyper()->Type(server::KeysOf(steps), 0, TypingMethod::kPaste).ok());
  EXPECT_EQ(recorder.WaitForText(expected.size()), expected);
  EXPECT_EQ(XGetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False)), static_cast<Window>(None));
}

// When the window in front never asks for the text, the scan is reported
// as not typed, and the clipboard and the keyboard are as they were.
TEST_F(LinuxTyperTest, PasteThatNoWindowTakesIsAnError) {
  OtherClipboardOwner other("keep me");
  ASSERT_TRUE(other.owns());
  DeafWindow deaf(d_);
  const Status s = NewTyper()->Type(server::KeysOf({{"text", "never asked"}}), 0, TypingMethod::kPaste);
  EXPECT_EQ(s.message(), "Quillora can't type: the window in front did not take the pasted text.");
  EXPECT_EQ(ClipboardText(), "keep me");
  EXPECT_FALSE(AnyKeyDown());
}

TEST_F(LinuxTyperTest, EmptyPlanTypesNothing) {
  Recorder recorder(dir_ + "/empty.txt");
  ASSERT_TRUE(recorder.ready());
  EXPECT_TRUE(NewTyper()->Type({}, 0, TypingMethod::kUnicode).ok());
  EXPECT_TRUE(NewTyper()->Type(server::KeysOf({{"Enter", ""}, {"text", ""}}), 5, TypingMethod::kUnicode).ok());
  EXPECT_TRUE(NewTyper()->Type(server::KeysOf({{"text", "x"}}), 0, TypingMethod::kUnicode).ok());
  // Only the last plan typed anything.
  EXPECT_EQ(recorder.WaitForText(1), "x");
}

}  // namespace
}  // namespace quillora::sys
