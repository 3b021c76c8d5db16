// Child processes on Linux: posix_spawn into a process group of its own,
// output through a pipe, SIGKILL to the group at the limit.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "sys/child_process.h"
#include "sys/linux/spawn.h"
#include "sys/sys.h"

// Runs programs in two ways and holds files open while they are written and read back. RunHidden
// collects output first and the exit status second, both against one end time, and kills the whole
// group when either is late. StartDetached forks twice and learns through a close-on-exec pipe
// whether the program started. A HeldFile is created, written, sealed and read through the same
// descriptor, so its path is not looked up again after creation.
extern char** environ;

namespace quillora::sys {
namespace {

using Clock = std::chrono::steady_clock;

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned:
// "/bin/sh" gives "sh", and "sh" stays "sh".
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Status CannotStart(const std::string& program, int err) {
  return Status::Error("cannot start " + program + ": " + std::strerror(err));
}

// Sole owner of a descriptor, closed once by reset or the destructor. Copying is deleted because
// two owners would close the same number twice, and by then it might belong to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The wait for poll: 0 once `end` has passed, since a negative value would make poll wait forever.
// The upper clamp keeps a very long limit within int.
int MillisUntil(Clock::time_point end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Reads the pipe until it closes or `end` passes; false when `end` passed.
bool Collect(int fd, Clock::time_point end, std::string* out) {
  char buffer[16384];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisUntil(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A closed pipe also wakes poll, and read then returns 0, which ends the loop as a success.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    // Bytes past kMaxChildOutput are read and dropped, not left in the pipe, where they would fill
    // it and block the child. `out` must not start out larger than that limit, or the subtraction
    // wraps.
    const size_t keep = std::min(static_cast<size_t>(n), kMaxChildOutput - out->size());
    out->append(buffer, keep);
  }
}

// This process's environment with `env` set on top, as "NAME=value" texts.
std::vector<std::string> Environment(const EnvVars& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      // The "=" must follow the name directly, so "PATH" replaces "PATH=/bin" but leaves
      // "PATHEXT=x" alone. The size test comes first and keeps the index in range.
      replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                              entry[name.size()] == '=');
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The child's wait status once it ended, or false when `end` passed first.
bool WaitUntil(pid_t pid, Clock::time_point end, int* status) {
  // A child can close its output and go on running, so the end of the pipe does not prove that it
  // exited. waitpid has no time limit of its own, hence the check every 5 ms.
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours to wait for any more
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ChildRun RunHidden(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   Capture capture, const EnvVars& env) {
  ChildRun run;
  const Clock::time_point end = Clock::now() + limit;
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
  // write end would hold the pipe open. The copies that dup2 makes on 1 and 2 lose the flag and
  // reach the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.status = CannotStart(program, errno);
    return run;
  }
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  internal::InitSpawnAttr(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: the kill reaches its children
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added, before the exec, so a relative `program`
  // would be looked up from "/".
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (capture == Capture::kStdoutAndStderr) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = internal::Argv(all);
  std::vector<std::string> environment = Environment(env);
  std::vector<char*> envp = internal::Argv(environment);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's own write end must go before reading starts, or the pipe would never report its
  // end and Collect would wait until the limit.
  write_end.reset();
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (err != 0) {
    run.status = CannotStart(program, err);
    return run;
  }

  int status = 0;
  // Collect waits for each holder of the write end, including processes the child left behind, so
  // a child that has exited can still run into the limit.
  const bool in_time = Collect(read_end.get(), end, &run.output) && WaitUntil(pid, end, &status);
  // The child has not been reaped on this path, so its pid still names its group and the negative
  // pid reaches that group only. The blocking wait that follows is short because SIGKILL cannot be
  // caught, and it leaves no zombie. Output read so far stays in `run`.
  if (!in_time) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = Status::Error(Sprintf("%s did not finish within %lld seconds and was stopped",
                                       BaseName(program).c_str(), static_cast<long long>(limit.count() / 1000)));
    return run;
  }
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
    if (run.exit_code != 0) {
      run.status = Status::Error(Sprintf("%s exited with status %d", BaseName(program).c_str(), run.exit_code));
    }
  } else {
    run.status = Status::Error(Sprintf("%s ended by signal %d", BaseName(program).c_str(), WTERMSIG(status)));
  }
  return run;
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // A grandchild in a session of its own that init adopts, so that nothing
  // waits for it and it outlives us.
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // Built before the fork, because allocating memory is not allowed in the child of a process with
  // several threads.
  std::vector<char*> argv = internal::Argv(all);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));

  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here: other threads may have held
    // locks at the fork.
    ::setsid();
    // The second fork leaves a process that does not lead its session, so opening a terminal
    // cannot make it the controlling one. The middle process exits at once, whether or not this
    // fork worked.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // Exec itself resets caught signals, but ignored ones and the blocked mask would pass on to
    // the new program.
    for (int sig : internal::kResetSignals) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)!::chdir("/");
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execve(argv[0], argv.data(), environ);
    // Reached only when execve failed, since a successful one does not return.
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved before close, which may change errno.
  const int fork_errno = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return Status::Error(std::string("fork: ") + std::strerror(fork_errno));
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The write end closes at the grandchild's exec, or carries its errno.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int is an errno from the second fork or the exec: ENOENT gives "cannot start <program>:
  // No such file or directory". Reading 0 bytes means the exec closed the pipe, so the program has
  // started.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) return CannotStart(program, exec_errno);
  return Status::OK();
}

Result<std::string> PowerShellPath() { return Status::Error("PowerShell is only used on Windows"); }

Result<std::string> MakeTempFolder(const std::string& prefix) {
  // mkdtemp overwrites the six X in place, so `pattern` holds the real path afterwards.
  std::string pattern = JoinPath(TempDir(), prefix + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Status::Error("make a folder in " + TempDir() + ": " + std::strerror(errno));
  }
  return pattern;
}

struct HeldFile::Handles {
  Fd fd;
};

HeldFile::HeldFile(std::string path, std::unique_ptr<Handles> handles)
    : path_(std::move(path)), handles_(std::move(handles)) {}
// Defined here, where Handles is complete, as unique_ptr needs to delete it.
HeldFile::~HeldFile() = default;

Result<std::unique_ptr<HeldFile>> HeldFile::Create(const std::string& path) {
  // O_EXCL refuses any existing name, even a dangling link, so the file is certain to be new.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Status::Error("create " + path + ": " + std::strerror(errno));
  auto h = std::make_unique<Handles>();
  h->fd.reset(fd);
  return std::unique_ptr<HeldFile>(new HeldFile(path, std::move(h)));
}

Status HeldFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handles_->fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("write " + path_ + ": " + std::strerror(errno));
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

// Takes write permission off the file once its data is flushed. Permissions are checked at open,
// so the held descriptor still reads.
Status HeldFile::Seal() {
  if (::fdatasync(handles_->fd.get()) != 0 || ::fchmod(handles_->fd.get(), 0500) != 0) {
    return Status::Error("write " + path_ + ": " + std::strerror(errno));
  }
  return Status::OK();
}

Status HeldFile::Read(const std::function<Status(std::string_view)>& piece) {
  char buffer[64 * 1024];
  // pread keeps its own position, so each Read starts at byte 0 and leaves the offset used by
  // Write alone. The buffer is reused, so a piece is valid only during its call.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(handles_->fd.get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("read " + path_ + ": " + std::strerror(errno));
    if (n == 0) return Status::OK();
    at += n;
    if (Status s = piece(std::string_view(buffer, static_cast<size_t>(n))); !s.ok()) return s;
  }
}

}  // namespace quillora::sys
