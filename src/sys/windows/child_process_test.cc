// Child processes on Windows, with the stand-in powershell.exe where the
// program looks for PowerShell.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/child_process.h"
#include "sys/windows/child_process_internal.h"
#include "sys/windows/fake_powershell.h"
#include "sys/windows/utf16.h"

namespace quillora::sys {
namespace {

using std::chrono::seconds;

class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ps_.installed()) << "could not install the stand-in powershell.exe"; }
  testing::FakePowerShell ps_;
};

TEST_F(ChildProcess, PowerShellIsTheSystemOneByFullPath) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  EXPECT_EQ(*PowerShellPath(), Narrow(std::wstring(dir, n)) + "\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST_F(ChildProcess, ArgumentsArriveByteForByteHiddenWithoutAConsole) {
  const std::vector<std::string> commands = {
      "$s = Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\quillora-update-1\\"
      "QuilloraPC-Setup-1.0.1.exe'; \"$($s.Status)|$($s.SignerCertificate.Subject)\"",
      "ends in a backslash\\",
      "quote \" and backslashes \\\\\" inside",
      "",
      "tab\there, caf\xc3\xa9 \xe2\x82\xac",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ps_.Reset();
    const ChildRun run = RunPowerShell(command, seconds(20), Capture::kStdout);
    ASSERT_TRUE(run.status.ok()) << run.status.message();
    const auto seen = ps_.Recorded();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", command, "console=none",
                                               "show=hide"}));
  }
}

TEST_F(ChildProcess, CollectsStdoutOrBoth) {
  ps_.Answer("192.168.1.20=Public=Cafe (Wi-Fi)\r\n", 0, "warning text");
  ChildRun run = RunPowerShell("x", seconds(20), Capture::kStdout);
  EXPECT_TRUE(run.status.ok());
  EXPECT_EQ(run.output, "192.168.1.20=Public=Cafe (Wi-Fi)\r\n");
  run = RunPowerShell("x", seconds(20), Capture::kStdoutAndStderr);
  EXPECT_EQ(run.output, "192.168.1.20=Public=Cafe (Wi-Fi)\r\nwarning text");
}

TEST_F(ChildProcess, NonZeroExitIsAnErrorThatKeepsTheOutput) {
  ps_.Answer("", 1, "This command cannot be run due to the error: The operation was canceled by the user.");
  const ChildRun run = RunPowerShell("x", seconds(20), Capture::kStdoutAndStderr);
  EXPECT_EQ(run.status.message(), "powershell.exe exited with status 1");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "This command cannot be run due to the error: The operation was canceled by the user.");
}

TEST_F(ChildProcess, KilledAtTheLimit) {
  ps_.Answer("before", 0, "", 30000);
  const auto start = std::chrono::steady_clock::now();
  const ChildRun run = RunPowerShell("x", seconds(2), Capture::kStdout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(run.status.message(), "powershell.exe did not finish within 2 seconds and was stopped");
  EXPECT_EQ(run.output, "before");
}

TEST_F(ChildProcess, MissingPowerShellCannotStart) {
  ps_.Remove();
  const ChildRun run = RunPowerShell("x", seconds(20), Capture::kStdout);
  EXPECT_EQ(run.status.message().rfind("cannot start " + *PowerShellPath() + ": ", 0), 0u) << run.status.message();
}

TEST_F(ChildProcess, StartDetachedPassesTheArgumentsAndDoesNotWait) {
  ps_.Answer("", 0, "", 3000);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartDetached(*PowerShellPath(), {"/S", "/RELAUNCH"}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  std::optional<std::vector<std::string>> seen;
  for (int i = 0; i < 200 && !(seen = ps_.Recorded()); ++i) Sleep(50);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)[0], "/S");
  EXPECT_EQ((*seen)[1], "/RELAUNCH");
  EXPECT_EQ(seen->size(), 4u);
  Sleep(3500);  // let it end before the stand-in is removed
}

TEST(HiddenChildFlagsTest, NoConsoleWindowAndSuspendedUntilInItsJob) {
  for (bool listed : {false, true}) {
    const DWORD flags = internal::HiddenChildFlags(listed);
    EXPECT_EQ(flags & CREATE_NO_WINDOW, static_cast<DWORD>(CREATE_NO_WINDOW));
    EXPECT_EQ(flags & CREATE_SUSPENDED, static_cast<DWORD>(CREATE_SUSPENDED));
    EXPECT_EQ((flags & EXTENDED_STARTUPINFO_PRESENT) != 0, listed);
    EXPECT_EQ(flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS), 0u);
  }
}

TEST(MakeTempFolderWindowsTest, MakesANewFolderEachTime) {
  Result<std::string> a = MakeTempFolder("quillora-update-");
  Result<std::string> b = MakeTempFolder("quillora-update-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind(JoinPath(TempDir(), "quillora-update-"), 0), 0u);
  const DWORD attributes = GetFileAttributesW(Widen(*a).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  RemoveDirectoryW(Widen(*a).c_str());
  RemoveDirectoryW(Widen(*b).c_str());
}

}  // namespace
}  // namespace quillora::sys
