// Desktop services and helpers on Windows: the Run value's exact data, the
// error texts, and UTF-16 conversion. Run under Wine in a throw-away prefix.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "sys/question_testing.h"
#include "sys/sys.h"
#include "sys/windows/utf16.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Checks the Windows implementations against the real system: registry, shell, windows, error
// texts, UTF-16 conversion and handles. The Run value tests change the value through SetAutoStart
// or plant one with WriteRunValue, then look at the registry again with ReadRunValue instead of
// trusting the code under test. Their fixture skips when a value is already there, and its flag
// decides whether TearDown may delete. The remaining tests compare a wrapper's answer with the
// matching Win32 call or with fixed text.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run value as stored: its type and data, or nothing when absent.
struct RunValue {
  DWORD type = 0;
  std::wstring data;
};
// Folds every failure into nullopt, a missing key as well as a missing value, so callers can test
// for absence with one check.
std::optional<RunValue> ReadRunValue() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  RunValue value;
  wchar_t buffer[1024] = {};
  // The registry does not promise a terminating null on stored strings. Holding one wchar_t of the
  // zeroed buffer back leaves room for 1023 units of data and keeps a null behind them, which the
  // assignment to value.data needs to find its end.
  DWORD size = sizeof buffer - sizeof(wchar_t);
  const LSTATUS rc =
      RegQueryValueExW(key, L"QuilloraPC", nullptr, &value.type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  value.data = buffer;
  return value;
}

// Writes the registry directly, so a test can plant types and texts that SetAutoStart would not
// produce. The size is in bytes and, for a string, includes its terminating null.
void WriteRunValue(DWORD type, const void* data, DWORD size) {
  HKEY key;
  // A failed ASSERT leaves only this helper, not the test that called it; the return keeps the
  // uninitialised key from being used.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, L"QuilloraPC", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

class RunValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // googletest runs TearDown even after a skipped SetUp. Returning before owns_value_ is set is
    // what keeps TearDown away from the value found here.
    if (ReadRunValue()) {
      QUILLORA_SKIP_FOR("an installed copy's Run value exists; leaving it alone");
      return;
    }
    // Reached only when no value existed, so whatever is there at TearDown came after this point.
    owns_value_ = true;
  }
  // Only a value this test may have written is removed; an installed
  // copy's stays.
  void TearDown() override {
    if (owns_value_) {
      EXPECT_TRUE(SetAutoStart(false, "").ok());
    }
  }

 private:
  bool owns_value_ = false;
};

// The paths hold spaces and, in the second, characters outside ASCII given as UTF-8 bytes. The
// quotes in the expected data keep a path with spaces together as one program name on the command
// line.
TEST_F(RunValueTest, DataIsTheQuotedPathAndBackground) {
  const std::vector<std::string> paths = {
      "C:\\Program Files\\Quillora for PC\\QuilloraPC.exe",
      "C:\\Users\\Zo\xC3\xAB\\AppData\\Local\\\xE6\xBC\xA2\\QuilloraPC.exe",
  };
  // The value is not removed between rounds, so the second round also shows that enabling replaces
  // an earlier path.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(SetAutoStart(true, path).ok());
    const auto value = ReadRunValue();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value->data, L"\"" + Widen(path) + L"\" --background");
  }
  ASSERT_TRUE(SetAutoStart(false, "").ok());
  EXPECT_FALSE(ReadRunValue().has_value());
}

TEST_F(RunValueTest, OnlyAStringValueCountsAsEnabled) {
  const std::wstring other = L"\"D:\\Other copy\\QuilloraPC.exe\"";
  // The registry counts bytes and expects the null to be counted too, hence size() + 1 units times
  // sizeof(wchar_t). The text names another program path and has no --background, yet it still
  // counts as enabled.
  WriteRunValue(REG_SZ, other.c_str(), static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
  EXPECT_TRUE(AutoStartEnabled());

  const DWORD number = 1;
  // Overwrites the same value name, so the string just accepted is gone and the number alone
  // decides the answer.
  WriteRunValue(REG_DWORD, &number, sizeof number);
  EXPECT_FALSE(AutoStartEnabled());
  // Off removes a value of any type.
  EXPECT_TRUE(SetAutoStart(false, "").ok());
  EXPECT_FALSE(ReadRunValue().has_value());
}

TEST_F(RunValueTest, PathWithNulIsRefusedWithTheSystemsText) {
  // The explicit length 10 keeps the null and the five characters after it; built from the bare
  // literal, the string would end at C:\a and the refusal would not be tested.
  const Status s = SetAutoStart(true, std::string("C:\\a\0b.exe", 10));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), WindowsError(ERROR_INVALID_PARAMETER).message());
  EXPECT_FALSE(ReadRunValue().has_value());
}

TEST(PCNameWindowsTest, IsTheDnsHostName) {
  wchar_t name[256];
  DWORD size = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, name, &size));
  // On success GetComputerNameExW sets size to the length without the null, so the view covers
  // exactly the name.
  EXPECT_EQ(PCName(), Narrow(std::wstring_view(name, size)));
}

TEST(OpenBrowserWindowsTest, FileNoProgramOpensGivesTheShellExecuteCode) {
  const Status s = OpenBrowser("C:\\no such folder\\nothing here.quillora-unknown");
  EXPECT_FALSE(s.ok());
  // MatchesRegex must match the whole message, so text before or after the code in parentheses
  // fails the test.
  EXPECT_THAT(s.message(), MatchesRegex("ShellExecute failed \\(\\d+\\)"));
}

// Only the user and the administrators can read a process's command line
// here: the address goes to the shell as it is, and no file is written.
TEST(OpenBrowserWindowsTest, PrivateLinkGoesToTheShellAsItIs) {
  quillora::testing::TempDir dir;
  const Status s = OpenPrivateLink("C:\\no such folder\\nothing here.quillora-unknown", dir.path());
  // Both functions are given the same missing file, so equal messages show that the private link
  // reached the shell by the same route.
  EXPECT_EQ(s.message(), OpenBrowser("C:\\no such folder\\nothing here.quillora-unknown").message());
  EXPECT_THAT(s.message(), MatchesRegex("ShellExecute failed \\(\\d+\\)"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ForegroundTitleWindowsTest, OwnWindowsTitleCutAt255Units) {
  // 300 units is longer than the 255 that ForegroundTitle is expected to keep, so the cut is
  // visible in the result.
  const std::wstring title(300, L'q');
  const HWND window = CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                      nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr) << "no window station to make a window in (Wine needs a display)";
  SetForegroundWindow(window);
  // The window has to be destroyed before the skip, which leaves the test.
  if (GetForegroundWindow() != window) {
    DestroyWindow(window);
    // Windows hands the foreground only to the process the user works in.
    QUILLORA_SKIP_FOR("the test window could not take the foreground");
  }
  EXPECT_EQ(ForegroundTitle(), std::string(255, 'q'));
  // Covers conversion as well as length: the dash becomes three UTF-8 bytes, and the surrogate
  // pair joins into one four-byte character.
  SetWindowTextW(window, L"Invoice \x2013 Editor \xD83D\xDE00");
  EXPECT_EQ(ForegroundTitle(), "Invoice \xE2\x80\x93 Editor \xF0\x9F\x98\x80");
  DestroyWindow(window);
}

// A question box nobody answers ends unanswered once its closer is closed
// from another thread, and one closed before it opens is never shown.
TEST(QuestionBoxWindowsTest, ClosedQuestionEndsUnanswered) {
  // The callback reports whether the box has appeared, looking for its class and title up to 200
  // times, 50 ms apart, so it gives up after about ten seconds.
  testing::ExpectClosingEndsTheQuestion("Quillora close test", [] {
    for (int i = 0; i < 200; i++) {
      if (FindWindowW(L"#32770", L"Quillora close test") != nullptr) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  });
  EXPECT_EQ(FindWindowW(L"#32770", L"Quillora close test"), nullptr);

  BoxCloser early;
  // Close comes before AskAllow on purpose: the closer has to remember it, or the box would open
  // and wait for an answer nobody gives.
  early.Close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AskAllow("Quillora close test", "Never shown", &early).answered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Utf16Test, RoundTripsAndReplacesInvalidInput) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  // Each pair is checked in both directions. The last one has a null in the middle and needs
  // explicit lengths, which shows that conversion goes by size and does not stop at a null.
  const std::vector<Case> cases = {
      {"", L""},
      {"QuilloraPC", L"QuilloraPC"},
      {"Zo\xC3\xAB \xE6\xBC\xA2", L"Zo\x00EB \x6F22"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Widen(c.utf8), c.utf16);
    EXPECT_EQ(Narrow(c.utf16), c.utf8);
  }
  // These two stand outside the table because they cannot round-trip: a byte that is invalid in
  // UTF-8 and a lone high surrogate each turn into U+FFFD, while the letters around them survive.
  EXPECT_EQ(Widen("a\xFFz"), L"a\xFFFDz");
  EXPECT_EQ(Narrow(std::wstring(L"a\xD800z")), "a\xEF\xBF\xBDz");
}

TEST(WindowsErrorTest, SystemTextWithoutLineBreak) {
  const std::string text = WindowsError(ERROR_FILE_NOT_FOUND).message();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(text.back(), ' ');
  // A code the system has no text for.
  EXPECT_EQ(WindowsError(0x2FFFFFFF).message(), "error 805306367");

  // LastError reads the calling thread's error code, so the code is planted right before the call.
  SetLastError(ERROR_ACCESS_DENIED);
  const Status s = LastError("open config.json");
  EXPECT_THAT(s.message(), StartsWith("open config.json: "));
  EXPECT_EQ(s.message(), "open config.json: " + WindowsError(ERROR_ACCESS_DENIED).message());
}

TEST(HandleTest, ClosesOnceAndMovesOwnership) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(a.valid());
  const HANDLE raw = a.get();
  Handle b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  DWORD flags;
  // GetHandleInformation serves as a probe: it succeeds while the handle is open, which shows that
  // the move did not close it, and fails after reset has.
  EXPECT_TRUE(GetHandleInformation(raw, &flags));
  b.reset();
  EXPECT_FALSE(b.valid());
  EXPECT_FALSE(GetHandleInformation(raw, &flags));
  // CreateFileW reports failure with INVALID_HANDLE_VALUE instead of null, so this value has to
  // count as invalid too.
  EXPECT_FALSE(Handle(INVALID_HANDLE_VALUE).valid());
}

}  // namespace
}  // namespace quillora::sys
