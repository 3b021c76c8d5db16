// Desktop services on Linux: the autostart entry, dialogs through zenity,
// the browser, package detection and the focused window's title.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "sys/linux/test_support.h"
#include "sys/linux/utf8_text.h"
#include "sys/question_testing.h"
#include "sys/sys.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

// These tests drive the Linux desktop functions through their public calls and check what can be
// seen from outside: the entry or page written, the arguments a started program records, and
// titles set on a private X server. A global environment first points the session's variables at a
// temporary folder or blanks them, and a test then changes single variables with ScopedEnv. Dialog
// and browser tests put a recording script in the real program's place and read its record back,
// so tests that start it repeatedly delete the old record in between. The X tests work on two
// connections, their own and the one ForegroundTitle opens, so the helpers that change windows or
// properties sync before returning.
extern char** environ;

namespace quillora::sys {
namespace {

using testing::PrivateXServer;
using testing::ReadRecord;
using testing::ReadText;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::WaitForFile;
using testing::WriteRecorder;
using testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps every test of this program away from the real session: its config
// and runtime folders, its display, its browser.
class IsolatedSession : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempFolder>();
    ::mkdir((*root_ / "config").c_str(), 0700);
    ::mkdir((*root_ / "run").c_str(), 0700);
    SetEnv("XDG_CONFIG_HOME", *root_ / "config");
    SetEnv("XDG_RUNTIME_DIR", *root_ / "run");
    // The code under test treats an empty variable like a missing one, so blanking is enough.
    // Tests that need one of these set it for their own scope.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "FLATPAK_ID", "SNAP"}) SetEnv(name, "");
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<TempFolder> root_;
};
// Registered during static initialization because gtest wants its environments before the tests
// run. gtest takes ownership of the object, and the variable exists just to make the call happen.
[[maybe_unused]] auto* const isolated_session = ::testing::AddGlobalTestEnvironment(new IsolatedSession);

// Reads the variable at each call and so follows the folder the global environment chose. It must
// name the same file as AutostartPath.
std::string EntryPath() { return JoinPath(JoinPath(Getenv("XDG_CONFIG_HOME"), "autostart"), "quillora.desktop"); }

// ---- Autostart entry ---------------------------------------------------

// The Exec value's arguments as a desktop environment reads them: string
// escapes first, then "%%", then double-quoted arguments. Fails the test on
// anything our writer must never produce.
std::vector<std::string> ParseExec(const std::string& value) {
  // The passes undo ExecArgument's steps in reverse order. A single backslash in a path becomes
  // two by quoting and four by the string escape; this first pass brings it back to two and the
  // quoted-argument pass to one.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    EXPECT_LT(i + 1, value.size()) << value;
    // ASSERT macros need a function returning void, and EXPECT carries on after a failure, so the
    // bound is tested again to leave the loop before the next character is read past the end.
    if (i + 1 >= value.size()) break;
    const char next = value[++i];
    switch (next) {
      case '\\': unescaped += '\\'; break;
      case 's': unescaped += ' '; break;
      case 'n': unescaped += '\n'; break;
      case 't': unescaped += '\t'; break;
      case 'r': unescaped += '\r'; break;
      default: ADD_FAILURE() << "unknown escape \\" << next << " in " << value;
    }
  }
  std::string expanded;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] == '%') {
      EXPECT_TRUE(i + 1 < unescaped.size() && unescaped[i + 1] == '%') << "field code in " << value;
      // Steps onto the second "%", so that "%%" adds one "%". After a lone "%" at the very end the
      // index equals the size, where std::string yields a null character, so the read below stays
      // in bounds.
      ++i;
    }
    expanded += unescaped[i];
  }
  std::vector<std::string> args;
  size_t i = 0;
  while (i < expanded.size()) {
    if (expanded[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (expanded[i] == '"') {
      // A backslash here takes the next character as it is, so an escaped quote does not end the
      // argument. The loop stops on the closing quote, which the increment after the check steps
      // over.
      for (++i; i < expanded.size() && expanded[i] != '"'; ++i) {
        if (expanded[i] == '\\') ++i;
        arg += expanded[i];
      }
      EXPECT_LT(i, expanded.size()) << "unclosed quote in " << value;
      ++i;
    } else {
      for (; i < expanded.size() && expanded[i] != ' '; ++i) {
        // strchr also finds the list's own terminating zero, so a null byte in the value fails
        // here too.
        EXPECT_EQ(std::strchr("\"'\\><~|&;$*?#()`", expanded[i]), nullptr) << "unquoted reserved character in " << value;
        arg += expanded[i];
      }
    }
    args.push_back(arg);
  }
  return args;
}

// The newline in the search keeps "TryExec=" from matching, and 6 is the length of "\nExec=". If
// no newline follows the value, the length passed to substr is still huge and gets clipped to the
// end. Without the key the result is empty, which ParseExec turns into no arguments.
std::string ExecValue(const std::string& entry) {
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  const size_t begin = at + 6;
  return entry.substr(begin, entry.find('\n', begin) - begin);
}

TEST(AutoStartEntryTest, ExecQuotesThePathSoItReadsBackUnchanged) {
  // Between them the paths need each step of the writer: blanks need the quotes; the double quote,
  // "$", the backquote and the backslash need escaping; "%" needs doubling, also where it looks
  // like the field code "%f". Bytes outside ASCII must pass through untouched.
  const std::vector<std::string> paths = {
      "/opt/quillora/quillora",
      "/home/a b/Quillora for PC/quillora",
      "/tmp/it's \"quoted\"/quillora",
      "/tmp/$HOME `id` back\\slash/quillora",
      "/tmp/100% sure/%f/quillora",
      "/home/zoë/Bürotools/quillora",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(SetAutoStart(true, path).ok());
    const auto entry = testing::ReadText(EntryPath());
    ASSERT_TRUE(entry.has_value());
    // rfind limited to position 0 is a test for a prefix: the group header has to open the file.
    EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_THAT(*entry, HasSubstr("\nType=Application\n"));
    EXPECT_THAT(ParseExec(ExecValue(*entry)), ElementsAre(path, "--background"));
    EXPECT_TRUE(AutoStartEnabled());
  }
  // Switching off ignores the program path. The entry has to go because the next test expects to
  // find none.
  ASSERT_TRUE(SetAutoStart(false, "").ok());
}

TEST(AutoStartEntryTest, PathsThatCannotStartAnythingAreRefused) {
  for (const std::string& path : {std::string("quillora"), std::string(""), std::string("/tmp/a\nb/quillora")}) {
    SCOPED_TRACE(path);
    const Status s = SetAutoStart(true, path);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.message().empty());
    // DesktopEntry checks the path before any folder or file is made, so a refusal leaves nothing
    // behind. The check also relies on no entry being left from an earlier test.
    EXPECT_NE(::access(EntryPath().c_str(), F_OK), 0);
  }
}

TEST(AutoStartEntryTest, EnabledOnlyForARegularEntryWithAnExecKey) {
  struct Case {
    const char* name;
    const char* content;
    bool enabled;
  };
  // The cases pin down how HasExec reads: blanks around the key and value are trimmed, so "Exec =
  // x" counts and a value of two blanks is empty; the key is compared whole, so "TryExec" does not
  // count; and a new group header ends the [Desktop Entry] group.
  const std::vector<Case> cases = {
      {"ours", "[Desktop Entry]\nType=Application\nExec=\"/opt/q\" --background\n", true},
      {"another copy's", "[Desktop Entry]\nExec=/usr/bin/quillora\n", true},
      {"spaced key", "[Desktop Entry]\nExec = /usr/bin/quillora\n", true},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=Quillora\n", false},
      {"empty Exec", "[Desktop Entry]\nExec=  \n", false},
      {"Exec in another group", "[Desktop Entry]\nName=Q\n[Desktop Action x]\nExec=/usr/bin/quillora\n", false},
      {"similar key", "[Desktop Entry]\nTryExec=/usr/bin/quillora\n", false},
      {"empty file", "", false},
  };
  ::mkdir(JoinPath(Getenv("XDG_CONFIG_HOME"), "autostart").c_str(), 0700);
  // The folder may exist already from an earlier test, which is why the result of mkdir is not
  // checked. WriteText then replaces the entry directly, without SetAutoStart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(EntryPath(), c.content);
    EXPECT_EQ(AutoStartEnabled(), c.enabled);
  }
  ::unlink(EntryPath().c_str());

  // A folder by the entry's name is no entry, and cannot be removed as one.
  ASSERT_EQ(::mkdir(EntryPath().c_str(), 0700), 0);
  EXPECT_FALSE(AutoStartEnabled());
  // unlink refuses a folder with an error other than ENOENT, the one error that SetAutoStart takes
  // to mean the entry is already off.
  EXPECT_FALSE(SetAutoStart(false, "").ok());
  ::rmdir(EntryPath().c_str());
}

TEST(AutoStartEntryTest, WithoutAnyConfigFolderItFailsAndReadsAsOff) {
  ScopedEnv no_config("XDG_CONFIG_HOME", "");
  ScopedEnv no_home("HOME", "");
  EXPECT_FALSE(SetAutoStart(true, "/opt/q").ok());
  EXPECT_FALSE(AutoStartEnabled());
  // With nowhere to keep an entry, "off" already holds and succeeds, while "on" above has to
  // report that it could not be done.
  EXPECT_TRUE(SetAutoStart(false, "/opt/q").ok());
}

// ---- Package detection ---------------------------------------------------

TEST(PackagedLinuxTest, FlatpakOrSnapEnvironmentMeansPackaged) {
  // Packaged also looks for this file, and no variable can hide it, so inside a Flatpak the two
  // checks for false could not hold.
  if (::access("/.flatpak-info", F_OK) == 0) {
    QUILLORA_SKIP_FOR("running inside a Flatpak");
  }
  EXPECT_FALSE(Packaged());
  {
    ScopedEnv flatpak("FLATPAK_ID", "example.Quillora");
    EXPECT_TRUE(Packaged());
  }
  {
    ScopedEnv snap("SNAP", "/snap/quillora/12");
    EXPECT_TRUE(Packaged());
  }
  // False again once both scopes have ended: the answer follows the current environment and is not
  // kept from an earlier call.
  EXPECT_FALSE(Packaged());
}

// ---- Host name and title text ------------------------------------------

TEST(PCNameLinuxTest, IsTheHostName) {
  // gethostname need not terminate a name it cuts short. Passing one byte less than the zeroed
  // buffer holds leaves a zero at the end.
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(PCName(), expected[0] ? std::string(expected) : "PC");
}

TEST(CleanTextTest, ValidUtf8WithinTheUnitLimit) {
  const std::string a255(255, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string raw;
    std::string clean;
  };
  // Each byte that is not part of a valid sequence becomes one U+FFFD: two for C0 AF, three for
  // the surrogate half, four for the value past U+10FFFF. The limit is 255 UTF-16 units, and a
  // pair is kept or dropped whole: 254 letters and an emoji would make 256, so the emoji goes,
  // while 253 and an emoji make exactly 255 and the "b" after them goes. The NUL case passes a
  // length because a plain literal would end at the zero.
  const std::vector<Case> cases = {
      {"ascii", "Invoice - Notepad", "Invoice - Notepad"},
      {"multi-byte kept", "Caf\xC3\xA9 \xE2\x80\x93 \xE6\xBC\xA2" + emoji, "Caf\xC3\xA9 \xE2\x80\x93 \xE6\xBC\xA2" + emoji},
      {"cut at NUL", std::string("ab\0cd", 5), "ab"},
      {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"overlong slash", "a\xC0\xAFz", "a" + fffd + fffd + "z"},
      {"surrogate half", "a\xED\xA0\x80z", "a" + fffd + fffd + fffd + "z"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"sequence cut at the end", "ab\xE2\x80", "ab" + fffd + fffd},
      {"300 characters keep 255", std::string(300, 'a'), a255},
      {"pair that would straddle the limit is dropped", std::string(254, 'a') + emoji, std::string(254, 'a')},
      {"pair that fits is kept", std::string(253, 'a') + emoji + "b", std::string(253, 'a') + emoji},
      {"replacement counts one unit", std::string(254, 'a') + "\xFF\xFF", std::string(254, 'a') + fffd},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanText(c.raw), c.clean);
  }
}

TEST(CleanTextTest, Latin1AndUtf8BothWays) {
  EXPECT_EQ(Latin1ToUtf8("Caf\xE9 \xA9\xFF"), "Caf\xC3\xA9 \xC2\xA9\xC3\xBF");
  EXPECT_EQ(Latin1ToUtf8("plain"), "plain");
  EXPECT_EQ(Utf8ToLatin1("Caf\xC3\xA9 \xC2\xA9\xC3\xBF"), "Caf\xE9 \xA9\xFF");
  EXPECT_EQ(Utf8ToLatin1(""), "");
  // Past U+00FF there is no Latin-1 form.
  EXPECT_EQ(Utf8ToLatin1("1 \xE2\x82\xAC"), std::nullopt);
  // C4 80 is U+0100, the first code point past the limit; U+00FF, the last that fits, is covered
  // above.
  EXPECT_EQ(Utf8ToLatin1("\xC4\x80"), std::nullopt);
}

// ---- Dialogs -------------------------------------------------------------

// A fake zenity on PATH and, on request, a listening Wayland socket.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((folder_ / "bin").c_str(), 0700), 0);
    WriteRecorder(folder_ / "bin/zenity");
    // PATH holds nothing but this folder, so an installed zenity cannot be found. Scripts that
    // replace the recorder must therefore name other programs by full path.
    path_ = std::make_unique<ScopedEnv>("PATH", folder_ / "bin");
    record_env_ = std::make_unique<ScopedEnv>("QUILLORA_TEST_RECORD", record());
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
  }

  // Makes "$XDG_RUNTIME_DIR/wayland-test" a listening socket and names it.
  void ListenAsWayland() {
    // bind fails when the path exists, so a socket file left by an earlier test is removed first.
    const std::string path = JoinPath(Getenv("XDG_RUNTIME_DIR"), "wayland-test");
    ::unlink(path.c_str());
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the path needs a zero after it. The zeroed address supplies that
    // byte.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing accepts connections here: SessionReachable just checks that the path exists and is a
    // socket.
    ASSERT_EQ(::listen(socket_, 1), 0);
    wayland_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", "wayland-test");
  }

  std::string record() const { return folder_ / "record"; }

  // Declared before the variables, so it is destroyed after them: the environment is put back
  // while the folder its values name still exists.
  TempFolder folder_;
  std::unique_ptr<ScopedEnv> path_, record_env_, wayland_;
  int socket_ = -1;
};

TEST_F(DialogTest, QuestionAnswersFollowZenityExitCodes) {
  ListenAsWayland();
  struct Case {
    const char* exit;
    bool answered;
    bool allowed;
  };
  // AskAllow takes exit codes 0 and 1 as answers. Any other code, or a program that did not exit
  // normally, must come back as not answered and so not allowed.
  const std::vector<Case> cases = {
      {"0", true, true},     // Yes
      {"1", true, false},    // No
      {"5", false, false},   // timed out
      {"255", false, false}, // zenity's own error
      {"kill", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    ScopedEnv exit_code("QUILLORA_TEST_EXIT", c.exit);
    ::unlink(record().c_str());
    const Answer answer = AskAllow("Pair a phone?", "Allow \"Pixel 8\" to pair?\nCheck number: 1234 & <b>");
    EXPECT_EQ(answer.answered, c.answered);
    EXPECT_EQ(answer.allowed, c.allowed);
    const auto args = ReadRecord(record());
    ASSERT_TRUE(args.has_value());
    // Four arguments and the parent pid that the recorder adds as its last item; the comparison
    // below leaves that item out.
    ASSERT_EQ(args->size(), 5u);
    EXPECT_THAT(std::vector<std::string>(args->begin(), args->end() - 1),
                ElementsAre("--question", "--no-markup", "--title=Pair a phone?",
                            "--text=Allow \"Pixel 8\" to pair?\nCheck number: 1234 & <b>"));
  }
}

// A box nobody answers ends unanswered once its closer is closed, and one
// closed before it opens is never shown.
TEST_F(DialogTest, ClosedQuestionEndsUnanswered) {
  ListenAsWayland();
  // exec turns the shell into sleep, so the SIGTERM sent to the child's pid ends the sleeping
  // process itself and not just a shell in front of it. The record is written before the sleep and
  // shows that the box is up.
  WriteText(folder_ / "bin/zenity",
            "#!/bin/sh\n"
            "printf x > \"$QUILLORA_TEST_RECORD\"\n"
            "exec /bin/sleep 60\n",
            0700);
  testing::ExpectClosingEndsTheQuestion("t", [&] { return WaitForFile(record()); });

  ::unlink(record().c_str());
  // RunZenity looks at the closer before it searches for the program, so nothing may be started.
  // The record of the first question was deleted above, so a new one could come from this call
  // alone.
  BoxCloser early;
  early.Close();
  const Answer none = AskAllow("t", "x", &early);
  EXPECT_FALSE(none.answered);
  EXPECT_NE(::access(record().c_str(), F_OK), 0) << "a closed box was shown";
}

TEST_F(DialogTest, MessageShowsAnInformationBox) {
  ListenAsWayland();
  ShowMessage("Quillora for PC", "Quillora couldn't start: port 8791 is in use");
  // ShowMessage waits for the program to end, so the record can be read at once, without the
  // polling the browser tests need.
  const auto args = ReadRecord(record());
  ASSERT_TRUE(args.has_value());
  ASSERT_EQ(args->size(), 5u);
  EXPECT_THAT(std::vector<std::string>(args->begin(), args->end() - 1),
              ElementsAre("--info", "--no-markup", "--title=Quillora for PC",
                          "--text=Quillora couldn't start: port 8791 is in use"));
}

TEST_F(DialogTest, NoSessionMeansNotAnsweredAndNothingRun) {
  struct Case {
    const char* name;
    const char* display;
    const char* wayland;
  };
  // Each case fails SessionReachable in its own way: nothing to try, a socket name with no file
  // behind it and no X display to fall back on, and a display number that no server answers.
  const std::vector<Case> cases = {
      {"no display at all", "", ""},
      {"Wayland socket missing", "", "wayland-none"},
      {"X display that does not answer", ":97531", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    const Answer answer = AskAllow("t", "x");
    EXPECT_FALSE(answer.answered);
    EXPECT_FALSE(answer.allowed);
    ShowMessage("t", "x");
    EXPECT_NE(::access(record().c_str(), F_OK), 0) << "zenity ran without a session";
  }
}

TEST_F(DialogTest, NoZenityMeansNotAnswered) {
  // The session is reachable here, so the missing program is the one reason left for no answer.
  ListenAsWayland();
  ScopedEnv empty_path("PATH", folder_ / "nothing-here");
  const Answer answer = AskAllow("t", "x");
  EXPECT_FALSE(answer.answered);
  EXPECT_FALSE(answer.allowed);
}

// ---- Browser ---------------------------------------------------------------

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((folder_ / "bin").c_str(), 0700), 0);
    WriteRecorder(folder_ / "bin/recorder");
    record_env_ = std::make_unique<ScopedEnv>("QUILLORA_TEST_RECORD", record());
  }
  std::string record() const { return folder_ / "record"; }
  std::string recorder() const { return folder_ / "bin/recorder"; }

  // The arguments the started program got, without the parent pid.
  std::vector<std::string> Started() {
    // OpenBrowser returns without waiting for the program it started, so the record may appear
    // later.
    EXPECT_TRUE(WaitForFile(record()));
    auto args = ReadRecord(record());
    // A missing or empty record gives an empty list, which fails the caller's comparison, instead
    // of calling back() on nothing.
    if (!args || args->empty()) return {};
    // Detached: the program is our grandchild, never our child.
    EXPECT_NE(args->back(), "ppid=" + std::to_string(::getpid()));
    args->pop_back();
    return *args;
  }

  TempFolder folder_;
  std::unique_ptr<ScopedEnv> record_env_;
};

TEST_F(BrowserTest, BrowserVariableChoosesTheCommand) {
  const std::string url = "http://127.0.0.1:8791/#k=abc";
  struct Case {
    std::string browser;
    std::vector<std::string> args;
  };
  // The value is cut at the first colon, split at blanks and tabs, and only then filled in, so the
  // colons in the URL do no harm. A "%s" is replaced where it stands, also inside a word, and then
  // nothing is appended. The cases need a temporary folder whose path holds no blank or colon.
  const std::vector<Case> cases = {
      {recorder(), {url}},
      {recorder() + ":/bin/false", {url}},
      {recorder() + " --new-tab %s:/bin/false", {"--new-tab", url}},
      {"  " + recorder() + "\t--open=%s", {"--open=" + url}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    ScopedEnv browser("BROWSER", c.browser);
    ::unlink(record().c_str());
    const Status s = OpenBrowser(url);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(Started(), c.args);
  }
}

TEST_F(BrowserTest, WithoutBrowserVariableXdgOpenIsUsed) {
  // FindProgram follows links, so the recorder is found under the name xdg-open. PATH is narrowed
  // to this folder to keep an installed one out.
  ASSERT_EQ(::symlink(recorder().c_str(), (folder_ / "bin/xdg-open").c_str()), 0);
  ScopedEnv path("PATH", folder_ / "bin");
  const Status s = OpenBrowser("https://quillora.example/help");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Started(), std::vector<std::string>{"https://quillora.example/help"});
}

TEST_F(BrowserTest, UrlIsOneArgumentAndNoShellSeesIt) {
  ScopedEnv browser("BROWSER", recorder());
  const std::string marker = folder_ / "shell-ran";
  const std::string url = "http://x/a b?q=\"1\"&r='2';touch " + marker + "$(touch " + marker + ")`touch " + marker + "`";
  ASSERT_TRUE(OpenBrowser(url).ok());
  EXPECT_EQ(Started(), std::vector<std::string>{url});
  // Checked after the program has recorded its arguments, when a shell on the way to it would
  // already have run the touch commands.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(BrowserTest, ProgramThatCannotStartIsAnError) {
  WriteText(folder_ / "bin/not-executable", "#!/bin/sh\n", 0600);
  struct Case {
    std::string browser;
    std::string path;
  };
  // The first two hold a slash, so FindProgram returns them unchecked and the error has to come
  // from starting them. The last fails earlier, in the search of PATH. Both ways must give the
  // same wording.
  const std::vector<Case> cases = {
      {folder_ / "bin/missing-browser", folder_ / "bin"},
      {folder_ / "bin/not-executable", folder_ / "bin"},
      {"", folder_ / "bin"},  // no xdg-open on PATH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    ScopedEnv browser("BROWSER", c.browser);
    ScopedEnv path("PATH", c.path);
    const Status s = OpenBrowser("http://127.0.0.1:8791/");
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("cannot start"));
  }
}

// ---- Private page link -------------------------------------------------------

class PrivateLinkTest : public BrowserTest {
 protected:
  static constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string url_ = std::string("http://127.0.0.1:8791/#k=") + kKey + "&tab=pair";

  // The page file in `dir` is ours alone and sends the browser to url_.
  void ExpectPrivatePageFor(const std::string& dir) {
    const std::string page = JoinPath(dir, "page.html");
    struct stat st;
    // lstat does not follow links, so a link left in the page's place would fail the check for a
    // regular file.
    ASSERT_EQ(::lstat(page.c_str(), &st), 0) << page;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_nlink, 1u);
    const std::string text = ReadText(page).value_or("");
    const std::string in_html = std::string("http://127.0.0.1:8791/#k=") + kKey + "&amp;tab=pair";
    const std::string in_script = std::string("\"http://127.0.0.1:8791/#k=") + kKey + "\\u0026tab=pair\"";
    EXPECT_THAT(text, HasSubstr("<meta http-equiv=\"refresh\" content=\"0; url=" + in_html + "\">"));
    EXPECT_THAT(text, HasSubstr("<script>location.replace(" + in_script + ")</script>"));
    EXPECT_THAT(text, HasSubstr("<a href=\"" + in_html + "\">"));
    // Nothing is left of the write but the page.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The temporary file's name starts with a dot, but directory_iterator lists such names too, so
    // a leftover would show up here.
    EXPECT_THAT(names, ElementsAre("page.html"));
  }

  void ExpectNoKeyIn(const std::vector<std::string>& args) {
    // Looks for the key alone rather than the whole address: its letters and digits pass unchanged
    // through HTML, script and percent escapes, so it would be found in any of those forms.
    for (const std::string& a : args) EXPECT_THAT(a, Not(HasSubstr(kKey)));
  }
};

TEST_F(PrivateLinkTest, BrowserGetsALinkToAnOwnerOnlyPageThatLeadsToTheAddress) {
  ASSERT_EQ(::symlink(recorder().c_str(), (folder_ / "bin/xdg-open").c_str()), 0);
  ScopedEnv path("PATH", folder_ / "bin");
  // Blanks, "#" and "%" in the folder's name survive as escapes.
  const std::string dir = folder_ / "data #1 100%";
  // A blank is 0x20, "#" is 0x23 and "%" is 0x25, so "data #1 100%" becomes
  // "data%20%231%20100%25". The temporary folder's own path is added unescaped and must hold no
  // character that needs escaping.
  const std::string link = "file://" + folder_.path() + "/data%20%231%20100%25/page.html";
  struct Case {
    std::string browser;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"", {link}},  // xdg-open
      {recorder(), {link}},
      {recorder() + " --new-tab %s", {"--new-tab", link}},
  };
  // A zero mask takes no permission bits away, so the 0600 found later has to come from the call
  // that creates the file. The mask belongs to the whole process and is put back after the loop.
  const mode_t old_mask = ::umask(0);  // the file is owner-only whatever the mask
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ScopedEnv browser("BROWSER", c.browser);
    ::unlink(record().c_str());
    const Status s = OpenPrivateLink(url_, dir);
    ASSERT_TRUE(s.ok()) << s.message();
    const std::vector<std::string> args = Started();
    EXPECT_EQ(args, c.args);
    ExpectNoKeyIn(args);
    ExpectPrivatePageFor(dir);
  }
  ::umask(old_mask);
}

TEST_F(PrivateLinkTest, ALinkInThePagesPlaceIsReplacedNotFollowed) {
  ScopedEnv browser("BROWSER", recorder());
  const std::string dir = folder_ / "data";
  const std::string target = folder_ / "elsewhere.html";
  // An existing target must keep its text, and a missing one must not be created through the
  // dangling link. Renaming over page.html replaces the link itself, which satisfies both.
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::unlink(target.c_str());
    if (target_exists) WriteText(target, "not yours", 0644);
    ASSERT_EQ(::symlink(target.c_str(), JoinPath(dir, "page.html").c_str()), 0);
    ::unlink(record().c_str());
    ASSERT_TRUE(OpenPrivateLink(url_, dir).ok());
    ExpectNoKeyIn(Started());
    ExpectPrivatePageFor(dir);
    EXPECT_EQ(ReadText(target), target_exists ? std::optional<std::string>("not yours") : std::nullopt);
  }
}

TEST_F(PrivateLinkTest, RelativeFolderGivesAnAbsoluteLink) {
  ScopedEnv browser("BROWSER", recorder());
  ASSERT_EQ(::mkdir((folder_ / "data").c_str(), 0700), 0);
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
  const Status s = OpenPrivateLink(url_, "data");
  // Goes back before the result is checked, so a failed call cannot leave later tests in the wrong
  // folder.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(s.ok()) << s.message();
  // The link is built from getcwd, which reports a path with links resolved, so the temporary
  // folder's path must hold none for the two to match.
  EXPECT_EQ(Started(), std::vector<std::string>{"file://" + folder_.path() + "/data/page.html"});
  ExpectPrivatePageFor(folder_ / "data");
}

TEST_F(PrivateLinkTest, APageThatCannotBeWrittenStartsNoBrowser) {
  ScopedEnv browser("BROWSER", recorder());
  WriteText(folder_ / "a-file", "");
  // One folder does not exist and the other is a plain file; both fail when the folder is opened,
  // before a page is written, and the message must name the folder.
  for (const std::string& dir : {folder_ / "missing", folder_ / "a-file"}) {
    SCOPED_TRACE(dir);
    const Status s = OpenPrivateLink(url_, dir);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr(dir));
  }
  // A browser started by a call above would have recorded by now, as one
  // started by the call below does.
  ASSERT_EQ(::mkdir((folder_ / "data").c_str(), 0700), 0);
  ASSERT_TRUE(OpenPrivateLink(url_, folder_ / "data").ok());
  EXPECT_EQ(Started(), std::vector<std::string>{"file://" + folder_.path() + "/data/page.html"});
}

// ---- Foreground title ------------------------------------------------------

TEST(ForegroundTitleLinuxTest, EmptyWithoutADisplay) {
  {
    ScopedEnv display("DISPLAY", "");
    EXPECT_EQ(ForegroundTitle(), "");
  }
  ScopedEnv display("DISPLAY", ":97531");
  EXPECT_EQ(ForegroundTitle(), "");
}

// A private Xvfb server for the suite; tests are skipped without Xvfb.
class XServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<PrivateXServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(server_->name().empty()) << "Xvfb is not available";
    env_ = std::make_unique<ScopedEnv>("DISPLAY", server_->name());
    d_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
    // The server outlives the single test, so what an earlier one left on the root window is
    // cleared: no active window, and a focus that FocusTopLevel reads as no window.
    XDeleteProperty(d_, root_, Intern("_NET_ACTIVE_WINDOW"));
    XSetInputFocus(d_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early, hence the null check. Closing the
    // connection also makes the server destroy the windows this test created.
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  // False creates an atom that does not exist yet. The code under test passes True and gets None
  // for a name nobody has created.
  Atom Intern(const char* name) { return XInternAtom(d_, name, False); }

  Window MakeWindow(Window parent) {
    const Window w = XCreateSimpleWindow(d_, parent, 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(d_, w);
    // Requests wait in this connection's buffer. Without the sync, ForegroundTitle could ask the
    // server over its own connection before the window exists.
    XSync(d_, False);
    return w;
  }
  void SetNetWmName(Window w, const std::string& utf8) {
    XChangeProperty(d_, w, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    XSync(d_, False);
  }
  void SetWmName(Window w, const std::string& bytes, Atom type) {
    XChangeProperty(d_, w, XA_WM_NAME, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    XSync(d_, False);
  }
  void SetActive(Window w) {
    // Xlib takes format 32 data as an array of longs, even where a long has 64 bits, so the value
    // must be passed in that type.
    const unsigned long value = w;
    XChangeProperty(d_, root_, Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d_, False);
  }

  static inline std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<ScopedEnv> env_;
  Display* d_ = nullptr;
  Window root_ = 0;
};

TEST_F(XServerTest, ActiveWindowTitleIsRead) {
  const Window w = MakeWindow(root_);
  SetWmName(w, "old name", XA_STRING);
  // Both names are set, so the test also shows that _NET_WM_NAME wins over WM_NAME.
  SetNetWmName(w, "Invoice \xE2\x80\x93 Editor \xE2\x9C\x93");
  SetActive(w);
  EXPECT_EQ(ForegroundTitle(), "Invoice \xE2\x80\x93 Editor \xE2\x9C\x93");
}

TEST_F(XServerTest, LongAndBrokenTitlesArriveCleaned) {
  const Window w = MakeWindow(root_);
  SetActive(w);
  // All 300 bytes fit in the 1024 that ReadProperty asks for, so it is CleanText that cuts the
  // title to 255.
  SetNetWmName(w, std::string(300, 'x'));
  EXPECT_EQ(ForegroundTitle(), std::string(255, 'x'));
  SetNetWmName(w, "bad \xFF byte");
  EXPECT_EQ(ForegroundTitle(), "bad \xEF\xBF\xBD byte");
}

TEST_F(XServerTest, FocusedChildGivesItsTopLevelsLatin1Name) {
  const Window top = MakeWindow(root_);
  const Window child = MakeWindow(top);
  SetWmName(top, "Caf\xE9", XA_STRING);
  // SetUp removed the active-window property, so the search starts at the focus and climbs: the
  // child's parent is top, and top's parent is the root, so top is the window whose name is read.
  // The server accepts focus only on a viewable window, which is why MakeWindow maps both.
  XSetInputFocus(d_, child, RevertToParent, CurrentTime);
  XSync(d_, False);
  EXPECT_EQ(ForegroundTitle(), "Caf\xC3\xA9");
}

TEST_F(XServerTest, NoFocusOrAVanishedWindowGivesEmpty) {
  EXPECT_EQ(ForegroundTitle(), "");  // focus is PointerRoot
  // An active window with neither name set: both lookups find nothing and the title is empty.
  const Window untitled = MakeWindow(root_);
  SetActive(untitled);
  EXPECT_EQ(ForegroundTitle(), "");
  const Window gone = MakeWindow(root_);
  SetActive(gone);
  // The root's property still names the destroyed window, so ForegroundTitle goes on to ask for
  // the title of an id the server no longer knows.
  XDestroyWindow(d_, gone);
  XSync(d_, False);
  // A BadWindow error must be ignored, not end the process.
  EXPECT_EQ(ForegroundTitle(), "");
}

}  // namespace
}  // namespace quillora::sys
