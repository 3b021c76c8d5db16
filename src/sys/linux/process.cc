// The single-instance lock file and the interrupt wait on Linux.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "sys/linux/interrupt.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

// $XDG_RUNTIME_DIR belongs to the user alone; the shared temporary folder
// needs the user id in the name to keep users apart.
std::string LockPath() {
  const std::string runtime = Getenv("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return JoinPath(runtime, "quillora.lock");
  return JoinPath(TempDir(), "quillora-" + std::to_string(::getuid()) + ".lock");
}

InstanceLock FirstWithoutLock() { return InstanceLock{true, [] {}}; }

// ---- Interrupt ---------------------------------------------------------

// Write end of the pipe the signal handler wakes the waiter through.
std::atomic<int> interrupt_pipe{-1};

void OnInterrupt(int) {
  const int saved = errno;
  const int fd = interrupt_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

InstanceLock SingleInstance() {
  const std::string path = LockPath();
  // O_NOFOLLOW: in a shared temporary folder the name could be a link
  // planted by someone else.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FirstWithoutLock();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    // Another user's file: its lock says nothing about our instances.
    ::close(fd);
    return FirstWithoutLock();
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return InstanceLock{false, [] {}};
    return FirstWithoutLock();
  }
  // The lock lives as long as this descriptor; the file itself stays, so
  // that no later start can lock a different file of the same name.
  auto held_fd = std::make_shared<std::atomic<int>>(fd);
  return InstanceLock{true, [held_fd] {
                        const int f = held_fd->exchange(-1);
                        if (f >= 0) ::close(f);
                      }};
}

namespace {
struct sigaction old_int, old_term;
int watch_fd = -1;  // read end while watching; main thread only
}  // namespace

int WatchInterrupt() {
  if (watch_fd >= 0) return watch_fd;  // caught since CatchInterrupts
  // A handler rather than sigwait: the servers' threads started before this
  // call and do not block the signals, so the kernel may hand a signal to
  // any of them.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // A burst of signals must never block the handler on a full pipe.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  interrupt_pipe.store(fds[1]);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
  watch_fd = fds[0];
  return watch_fd;
}

void UnwatchInterrupt() {
  // A second Ctrl+C while the program winds down acts as it did before.
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  interrupt_pipe.store(-1);
  watch_fd = -1;
  // The pipe stays open: a handler running on another thread may still be
  // writing to it, and a closed read end would raise SIGPIPE there.
}

void CatchInterrupts() {
  // Process-wide: a write to a peer that went away (a socket, a pipe, the
  // X server's connection) reports EPIPE to its caller instead of ending
  // the program. Children start with the default again (spawn.h).
  ::signal(SIGPIPE, SIG_IGN);
  (void)WatchInterrupt();
}

void WaitForInterrupt() {
  const int fd = WatchInterrupt();
  if (fd < 0) {
    ::pause();
    return;
  }
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  UnwatchInterrupt();
}

}  // namespace quillora::sys
