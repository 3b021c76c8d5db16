// What every child process of the Linux platform layer starts with.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace quillora::sys::internal {

// Signals whose handling a child must not inherit: a blocked or ignored
// interrupt (WaitForInterrupt, a server ignoring SIGPIPE) would otherwise
// carry over through exec.
inline constexpr int kResetSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD};

// Pointers into `args` for exec, ending with a null pointer.
inline std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Initialises `attr` with no blocked signals and kResetSignals at their
// defaults, plus `extra_flags`.
inline void InitSpawnAttr(posix_spawnattr_t* attr, short extra_flags) {
  posix_spawnattr_init(attr);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : kResetSignals) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &reset);
  posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

}  // namespace quillora::sys::internal
