// Child processes on Windows, with the stand-in powershell.exe where the
// program looks for PowerShell.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/child_process.h"
#include "sys/windows/child_process_internal.h"
#include "sys/windows/fake_powershell.h"
#include "sys/windows/utf16.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

using std::chrono::seconds;

using ChildProcess = testing::FakePowerShellTest;

TEST_F(ChildProcess, PowerShellIsTheSystemOneByFullPath) {
  EXPECT_EQ(*PowerShellPath(), testing::SystemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST_F(ChildProcess, ArgumentsArriveByteForByteHiddenWithoutAConsole) {
  // A Windows process gets its arguments as one string that it splits itself, so each entry tries
  // a case that careless quoting would spoil: backslashes before the closing quote, a quote after
  // backslashes, an argument of no length, a tab, and characters beyond ASCII.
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
                                               "show=hide", "cwd=" + testing::SystemFolder()}));
  }
}

TEST_F(ChildProcess, VariablesReachTheChildUnaltered) {
  SetEnv("QUILLORA_TEST_KEPT", "kept");
  SetEnv("quillora_test_path", "replaced");  // names are one in any letter case
  // The curly quotes, the $(x) and the backticks all mean something to PowerShell, so this value
  // would break if it were pasted into the command text. The literal is split before "Brien"
  // because B is a hex digit and would be read as part of the \x99 escape.
  const std::string path = "C:\\Users\\O\xe2\x80\x99" "Brien\\$(x) `y` '\xe2\x80\x98\\setup.exe";
  // The override's name differs from the parent's only in letter case, so it must take the place
  // of the inherited entry, while QUILLORA_TEST_KEPT shows that the rest of the environment still
  // comes through.
  const ChildRun run = RunPowerShell("$env:QUILLORA_TEST_PATH $env:QUILLORA_TEST_KEPT", seconds(20),
                                     Capture::kStdout, {{"QUILLORA_TEST_PATH", path}});
  // Both variables are set back before the first ASSERT, which leaves the test at once on failure
  // and would carry them over into later tests.
  SetEnv("QUILLORA_TEST_KEPT", "");
  SetEnv("quillora_test_path", "");
  ASSERT_TRUE(run.status.ok()) << run.status.message();
  const auto seen = ps_.Recorded();
  ASSERT_TRUE(seen.has_value());
  // Seven entries are there on every run (four arguments, three start-up facts), so the two
  // variables stand at 7 and 8.
  ASSERT_EQ(seen->size(), 9u);
  EXPECT_EQ((*seen)[7], "env:QUILLORA_TEST_PATH=" + path);
  EXPECT_EQ((*seen)[8], "env:QUILLORA_TEST_KEPT=kept");
}

TEST_F(ChildProcess, CollectsStdoutOrBoth) {
  ps_.Answer("192.168.1.20=Public=Cafe (Wi-Fi)\r\n", 0, "warning text");
  ChildRun run = RunPowerShell("x", seconds(20), Capture::kStdout);
  EXPECT_TRUE(run.status.ok());
  EXPECT_EQ(run.output, "192.168.1.20=Public=Cafe (Wi-Fi)\r\n");
  run = RunPowerShell("x", seconds(20), Capture::kStdoutAndStderr);
  // With both streams captured, the error text follows the standard output, and the line end
  // arrives as \r\n, untranslated.
  EXPECT_EQ(run.output, "192.168.1.20=Public=Cafe (Wi-Fi)\r\nwarning text");
}

TEST_F(ChildProcess, NonZeroExitIsAnErrorThatKeepsTheOutput) {
  ps_.Answer("", 1, "This command cannot be run due to the error: The operation was canceled by the user.");
  const ChildRun run = RunPowerShell("x", seconds(20), Capture::kStdoutAndStderr);
  EXPECT_EQ(run.status.message(), "powershell.exe exited with status 1");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "This command cannot be run due to the error: The operation was canceled by the user.");
}

// The limit leaves a loaded machine time to start the stand-in under Wine,
// which takes seconds there, before it is stopped.
TEST_F(ChildProcess, KilledAtTheLimit) {
  ps_.Answer("before", 0, "", 30000);
  const auto start = std::chrono::steady_clock::now();
  const ChildRun run = RunPowerShell("x", seconds(8), Capture::kStdout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_EQ(run.status.message(), "powershell.exe did not finish within 8 seconds and was stopped");
  EXPECT_EQ(run.output, "before");
}

TEST_F(ChildProcess, MissingPowerShellCannotStart) {
  ps_.Remove();
  const ChildRun run = RunPowerShell("x", seconds(20), Capture::kStdout);
  // rfind with position 0 tests for a prefix. What follows it is left open, though the message is
  // printed on failure.
  EXPECT_EQ(run.status.message().rfind("cannot start " + *PowerShellPath() + ": ", 0), 0u) << run.status.message();
}

TEST_F(ChildProcess, StartDetachedPassesTheArgumentsAndDoesNotWait) {
  // The child lives for 3 seconds and the call must return within 2, so a StartDetached that
  // waited for its end would fail.
  ps_.Answer("", 0, "", 3000);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartDetached(*PowerShellPath(), {"/S", "/RELAUNCH"}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  std::optional<std::vector<std::string>> seen;
  // Nothing signals that the child has started, so its record is polled for up to 10 seconds (200
  // times 50 ms); the loop ends as soon as there is one.
  for (int i = 0; i < 200 && !(seen = ps_.Recorded()); ++i) Sleep(50);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)[0], "/S");
  EXPECT_EQ((*seen)[1], "/RELAUNCH");
  // Two arguments and the three start-up facts make five, with the working folder last, at 4.
  EXPECT_EQ(seen->size(), 5u);
  EXPECT_EQ((*seen)[4], "cwd=" + testing::SystemFolder());
  Sleep(3500);  // let it end before the stand-in is removed
}

TEST(HiddenChildFlagsTest, NoConsoleWindowAndSuspendedUntilInItsJob) {
  for (bool listed : {false, true}) {
    const DWORD flags = internal::HiddenChildFlags(listed);
    EXPECT_EQ(flags & CREATE_NO_WINDOW, static_cast<DWORD>(CREATE_NO_WINDOW));
    EXPECT_EQ(flags & CREATE_SUSPENDED, static_cast<DWORD>(CREATE_SUSPENDED));
    // CreateProcessW reads the attribute list only when this flag is set, so it must be there
    // exactly when a handle list is.
    EXPECT_EQ((flags & EXTENDED_STARTUPINFO_PRESENT) != 0, listed);
    // Windows ignores CREATE_NO_WINDOW when it is combined with either of these.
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
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would also be found for
  // a missing folder.
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  RemoveDirectoryW(Widen(*a).c_str());
  RemoveDirectoryW(Widen(*b).c_str());
}

TEST(MakeTempFolderWindowsTest, OnlyTheUserHasAccess) {
  const Result<std::wstring> sid = internal::UserSid();
  ASSERT_TRUE(sid.ok()) << sid.status().message();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(internal::OwnerOnlySddl(*sid).c_str(),
                                                                   SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "entries of the temporary folder would be inherited";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // A descriptor whose access list is present but null grants everyone full access, so both are
  // checked.
  ASSERT_TRUE(present && dacl != nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // With both flags, files and folders made inside receive the same entry.
  EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
  CloseHandle(token);
  // The entry's SID starts in place at SidStart. It is compared with the one in the process token,
  // not with the text from UserSid, so a wrong UserSid would show here.
  EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &ace->SidStart));
  LocalFree(descriptor);
  // And the folder is made with it (the system's refusal would fail it).
  Result<std::string> dir = MakeTempFolder("quillora-update-");
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  RemoveDirectoryW(Widen(*dir).c_str());
}

TEST_F(ChildProcess, HeldFileCannotBeChangedRemovedOrSwappedAndStarts) {
  Result<std::string> dir = MakeTempFolder("quillora-held-");
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  const std::string path = JoinPath(*dir, "setup.exe");
  Result<std::string> program = ReadFile(*PowerShellPath());
  ASSERT_TRUE(program.ok());
  {
    Result<std::unique_ptr<HeldFile>> file = HeldFile::Create(path);
    ASSERT_TRUE(file.ok()) << file.status().message();
    // Create must refuse a path that already exists instead of opening what is there.
    EXPECT_FALSE(HeldFile::Create(path).ok());
    ASSERT_TRUE((*file)->Write(*program).ok());
    ASSERT_TRUE((*file)->Seal().ok());

    const std::wstring wide = Widen(path);
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // This open shares everything, so a sharing violation can come only from the way the file is
    // already held.
    Handle writer(CreateFileW(wide.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.valid()) << "opened for writing";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(wide.c_str())) << "deleted";
    EXPECT_FALSE(MoveFileW(wide.c_str(), (wide + L".old").c_str())) << "renamed";
    // Sharing only reading fails while another handle has write access, so this also shows that
    // Seal has left none open.
    Handle reader(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(reader.valid()) << "PowerShell could not read it";
    reader.reset();

    std::string back;
    ASSERT_TRUE((*file)->Read([&back](std::string_view piece) {
      back.append(piece);
      return Status::OK();
    }).ok());
    EXPECT_EQ(back, *program);

    // Held, it starts.
    ps_.Answer("", 0, "", 2000);
    ASSERT_TRUE(StartDetached(path, {"/S", "/RELAUNCH"}).ok());
    std::optional<std::vector<std::string>> seen;
    for (int i = 0; i < 200 && !(seen = ps_.Recorded()); ++i) Sleep(50);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)[0], "/S");
    // The child runs for 2 seconds and a running program's file cannot be deleted, so it must end
    // before the deletion below can show that the hold is gone.
    Sleep(2500);
  }
  EXPECT_TRUE(DeleteFileW(Widen(path).c_str())) << "still held after it was let go";
  RemoveDirectoryW(Widen(*dir).c_str());
}

}  // namespace
}  // namespace quillora::sys
