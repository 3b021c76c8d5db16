// Child processes on Linux, with small shell programs.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sys/child_process.h"
#include "sys/linux/test_support.h"

namespace quillora::sys {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Real shell scripts and small programs check what a child receives, what is collected from it and
// what is left after it. Sh covers the RunHidden cases that need only a script, with stdout alone
// and ten seconds as defaults. The detached programs have no output to collect, so those tests
// wait for a file the program writes. The file tests look at modes and contents on disk.
ChildRun Sh(const std::string& script, Capture capture = Capture::kStdout, milliseconds limit = seconds(10)) {
  return RunHidden("/bin/sh", {"-c", script}, limit, capture);
}

TEST(RunHiddenTest, CollectsTheChosenStreams) {
  // The doubled backslashes leave \r\n for the shell's printf to expand, so the expected CR LF
  // shows that line endings pass through untouched.
  const ChildRun out = Sh("printf 'a=b'; printf 'oops' >&2; printf '\\r\\nc'");
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "a=b\r\nc");

  // Both streams share one pipe, which keeps them in the order written.
  const ChildRun both = Sh("printf 1; printf 2 >&2; printf 3", Capture::kStdoutAndStderr);
  EXPECT_TRUE(both.status.ok());
  EXPECT_EQ(both.output, "123");
}

TEST(RunHiddenTest, PassesArgumentsUnchangedAndStdinIsEmpty) {
  // The "sh" after the script becomes $0, so "$@" starts at the quoted text. The final cat ends at
  // once only because stdin is /dev/null.
  const std::vector<std::string> args = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat", "sh",
                                         "it's a \"test\"", "", "$HOME", "\\back\\"};
  const ChildRun run = RunHidden("/bin/sh", args, seconds(10), Capture::kStdout);
  EXPECT_TRUE(run.status.ok());
  EXPECT_EQ(run.output, "[it's a \"test\"][][$HOME][\\back\\]");
}

TEST(RunHiddenTest, StartsInTheRootFolderWithTheGivenVariables) {
  testing::ScopedEnv replaced("QUILLORA_TEST_PATH", "old");
  testing::ScopedEnv kept("QUILLORA_TEST_KEPT", "kept");
  // The literal is split after \x99 because the B of "Brien" is a hex digit and would be read as
  // part of the escape.
  const std::string path = "/tmp/O\xe2\x80\x99" "Brien's $(x) `y`/setup.exe";
  const ChildRun run = RunHidden("/bin/sh", {"-c", "pwd; printf '%s|%s' \"$QUILLORA_TEST_PATH\" \"$QUILLORA_TEST_KEPT\""},
                                 seconds(10), Capture::kStdout, {{"QUILLORA_TEST_PATH", path}});
  EXPECT_TRUE(run.status.ok()) << run.status.message();
  EXPECT_EQ(run.output, "/\n" + path + "|kept");
}

TEST(RunHiddenTest, NonZeroExitIsAnErrorThatKeepsTheOutput) {
  const ChildRun run = Sh("echo 'Access is denied'; exit 3", Capture::kStdoutAndStderr);
  EXPECT_EQ(run.status.message(), "sh exited with status 3");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.output, "Access is denied\n");
}

TEST(RunHiddenTest, KillsTheChildAndWhatItStartedAtTheLimit) {
  testing::TempFolder dir;
  const std::string marker = dir / "survived";
  const auto start = std::chrono::steady_clock::now();
  // A grandchild holds the pipe open and would write the marker later.
  const ChildRun run = Sh("printf early; (sleep 3; touch '" + marker + "') & sleep 30", Capture::kStdout, seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status.message(), "sh did not finish within 1 seconds and was stopped");
  // -1 shows that no exit code was taken from the killed child.
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_EQ(run.output, "early");
  EXPECT_LT(took, seconds(3));
  std::this_thread::sleep_for(seconds(3));
  EXPECT_FALSE(testing::ReadText(marker).has_value()) << "the grandchild was not killed";
}

TEST(RunHiddenTest, KeepsAtMostTheOutputLimitAndStillFinishes) {
  // Had reading stopped at the limit, head would block on a full pipe or die writing to a closed
  // one, and the status would not be OK.
  const ChildRun run = Sh("head -c 3000000 /dev/zero");
  EXPECT_TRUE(run.status.ok()) << run.status.message();
  EXPECT_EQ(run.output.size(), kMaxChildOutput);
}

TEST(RunHiddenTest, MissingProgramCannotStart) {
  const ChildRun run = RunHidden("/nonexistent/powershell.exe", {}, seconds(5), Capture::kStdout);
  EXPECT_EQ(run.status.message(), "cannot start /nonexistent/powershell.exe: No such file or directory");
}

TEST(RunPowerShellTest, IsNotUsedOnLinux) {
  EXPECT_EQ(PowerShellPath().status().message(), "PowerShell is only used on Windows");
  EXPECT_EQ(RunPowerShell("Get-Date", seconds(1), Capture::kStdout).status.message(),
            "PowerShell is only used on Windows");
}

TEST(StartDetachedTest, StartsWithTheArgumentsAndDoesNotWait) {
  testing::TempFolder dir;
  const std::string recorder = dir / "installer";
  testing::WriteRecorder(recorder);
  testing::ScopedEnv record("QUILLORA_TEST_RECORD", dir / "record");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartDetached(recorder, {"/S", "/RELAUNCH"}).ok());
  // StartDetached returns once the exec has happened, before the program has done any work, so the
  // record has to be waited for.
  ASSERT_TRUE(testing::WaitForFile(dir / "record"));
  const auto items = testing::ReadRecord(dir / "record");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], "/S");
  EXPECT_EQ((*items)[1], "/RELAUNCH");
  EXPECT_NE((*items)[2], "ppid=" + std::to_string(::getpid()));  // adopted, not our child
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));

  // The exec fails two forks down, yet its reason still reaches the caller through the report
  // pipe.
  EXPECT_EQ(StartDetached(dir / "missing", {}).message(), "cannot start " + (dir / "missing") + ": No such file or directory");
}

TEST(StartDetachedTest, StartsInTheRootFolder) {
  testing::TempFolder dir;
  const std::string program = dir / "where";
  // Writing to a .part file and renaming it makes the record appear complete, so the wait cannot
  // end on an empty file.
  testing::WriteText(program, "#!/bin/sh\npwd > \"$QUILLORA_TEST_RECORD.part\"\n"
                              "mv \"$QUILLORA_TEST_RECORD.part\" \"$QUILLORA_TEST_RECORD\"\n", 0700);
  testing::ScopedEnv record("QUILLORA_TEST_RECORD", dir / "record");
  ASSERT_TRUE(StartDetached(program, {}).ok());
  ASSERT_TRUE(testing::WaitForFile(dir / "record"));
  EXPECT_EQ(testing::ReadText(dir / "record"), "/\n");
}

TEST(MakeTempFolderTest, MakesANewOwnerOnlyFolderEachTime) {
  Result<std::string> a = MakeTempFolder("quillora-update-");
  Result<std::string> b = MakeTempFolder("quillora-update-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // rfind with position 0 tests only the start of the text, so a result of 0 means "begins with".
  EXPECT_EQ(a->rfind(JoinPath(TempDir(), "quillora-update-"), 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::rmdir(a->c_str());
  ::rmdir(b->c_str());
}

TEST(HeldFileTest, MadeNewWrittenSealedAndReadBack) {
  testing::TempFolder dir;
  const std::string path = dir / "setup.exe";
  Result<std::unique_ptr<HeldFile>> file = HeldFile::Create(path);
  ASSERT_TRUE(file.ok()) << file.status().message();
  // 100003 bytes exceed the 65536-byte buffer of Read, so the content must come back in at least
  // two pieces, joined in order.
  ASSERT_TRUE((*file)->Write(std::string(100000, 'a') + "end").ok());
  ASSERT_TRUE((*file)->Seal().ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  std::string back;
  // Reading works after Seal because the descriptor was opened for both reading and writing.
  ASSERT_TRUE((*file)->Read([&back](std::string_view piece) {
    back.append(piece);
    return Status::OK();
  }).ok());
  EXPECT_EQ(back, std::string(100000, 'a') + "end");

  // Never an existing file, nor through a link.
  EXPECT_EQ(HeldFile::Create(path).status().message(), "create " + path + ": File exists");
  // The link points to a file that does not exist. A plain create would follow it and make
  // "elsewhere", so the last check confirms that nothing appeared there.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link.exe").c_str()), 0);
  EXPECT_EQ(HeldFile::Create(dir / "link.exe").status().message(), "create " + (dir / "link.exe") + ": File exists");
  EXPECT_FALSE(testing::ReadText(dir / "elsewhere").has_value());
}

}  // namespace
}  // namespace quillora::sys
