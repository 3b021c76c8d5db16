// The lock file and the interrupt wait on Linux.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sys/linux/test_support.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// Whether a separate process would be turned away by the lock.
bool OtherProcessIsFirst() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(SingleInstance().first ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LockFileTest, LivesInTheRuntimeFolderElseTheTempFolderByUid) {
  TempFolder runtime, temp;
  struct Case {
    const char* name;
    std::string runtime_dir;
    std::string expected_file;
  };
  const std::vector<Case> cases = {
      {"runtime folder", runtime.path(), runtime / "quillora.lock"},
      {"temp folder", "", temp / ("quillora-" + std::to_string(::getuid()) + ".lock")},
  };
  ScopedEnv tmpdir("TMPDIR", temp.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtime_dir);
    InstanceLock lock = SingleInstance();
    ASSERT_TRUE(lock.first);
    struct stat st;
    ASSERT_EQ(::stat(c.expected_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(OtherProcessIsFirst());
    lock.release();
    EXPECT_TRUE(OtherProcessIsFirst());
  }
}

TEST(LockFileTest, UnusableLockRunsAsFirstWithoutGuarantee) {
  TempFolder runtime, elsewhere;
  struct Case {
    const char* name;
    std::string runtime_dir;
  };
  // A link planted at the lock's name is not followed.
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (runtime / "quillora.lock").c_str()), 0);
  const std::vector<Case> cases = {
      {"missing folder", runtime / "missing"},
      {"planted link", runtime.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtime_dir);
    InstanceLock a = SingleInstance();
    InstanceLock b = SingleInstance();
    EXPECT_TRUE(a.first);
    EXPECT_TRUE(b.first);
    a.release();
    b.release();
  }
  EXPECT_NE(::access((elsewhere / "target").c_str(), F_OK), 0);
}

TEST(WaitForInterruptTest, ReturnsOnSigintOrSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Ignored until the wait takes it over, so a signal sent early cannot
    // end the test program.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(sig, &ignore, &before), 0);

    std::atomic<bool> returned{false};
    std::thread sender([&] {
      while (!returned.load()) {
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    WaitForInterrupt();
    returned.store(true);
    sender.join();

    // The earlier handling is back in place.
    struct sigaction after = {};
    ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(sig, &before, nullptr);
  }
}

TEST(WaitForInterruptTest, ASignalCaughtBeforeTheWaitEndsItAtOnce) {
  // Without catching first, SIGTERM's default would end the test program.
  CatchInterrupts();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  WaitForInterrupt();  // would block for ever if the signal were lost

  struct sigaction after = {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST(CatchInterruptsTest, AWriteToAClosedPipeIsAnErrorNotTheEnd) {
  CatchInterrupts();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const char byte = 1;
  // With SIGPIPE's default the test program would end here.
  EXPECT_EQ(::write(fds[1], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  // Leaves the interrupt handling as it found it.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  WaitForInterrupt();
}

}  // namespace
}  // namespace quillora::sys
