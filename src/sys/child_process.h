// Child processes: a hidden run under a time limit with its output
// collected, a detached start, PowerShell by its fixed system path, and a
// fresh folder under the temporary folder.
//
// Windows: children start with CREATE_NO_WINDOW and a hidden window, in a
// job object that takes the whole tree down at the limit; arguments are
// quoted by the rules CommandLineToArgvW reads. Linux: posix_spawn into a
// process group of its own, killed with SIGKILL at the limit.
//
// Thread safety: every function may be called from any thread, also at the
// same time; a child inherits only the handles or descriptors given to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/status.h"

namespace quillora::sys {

// Which of the child's streams are collected; the other goes nowhere.
enum class Capture {
  kStdout,           // standard output only
  kStdoutAndStderr,  // both, interleaved as the child writes them
};

// The most output a run keeps; the rest is read and dropped so that the
// child never blocks on a full pipe.
inline constexpr size_t kMaxChildOutput = 1024 * 1024;

struct ChildRun {
  // Success when the child exited with status 0. Otherwise one of
  //   "cannot start <program>: <reason>"
  //   "<program name> exited with status <n>"
  //   "<program name> did not finish within <n> seconds and was stopped"
  // (<program name> is the last part of the path).
  Status status;
  int exit_code = -1;  // -1 when it did not exit by itself
  std::string output;  // what was collected, at most kMaxChildOutput bytes,
                       // also when the run failed
};

// Runs `program` (a full path; never looked up in PATH or the current
// folder) with `args`, hidden, stdin empty, and waits for it at most
// `limit`; at the limit the child and everything it started are killed.
ChildRun RunHidden(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, Capture capture);

// Starts `program` (a full path) with `args` without waiting for it; it
// keeps running when this process ends and inherits none of its handles.
// Error: "cannot start <program>: <reason>".
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// Windows PowerShell by its full system path,
// "<system folder>\WindowsPowerShell\v1.0\powershell.exe" (the system
// folder from GetSystemDirectoryW), never a search of PATH or the current
// folder, so no planted powershell.exe can run in its place. Linux: the
// error "PowerShell is only used on Windows".
Result<std::string> PowerShellPath();

// Runs PowerShellPath() hidden with "-NoProfile", "-NonInteractive",
// "-Command" and `command` as its four arguments. Errors as RunHidden, or
// that of PowerShellPath().
ChildRun RunPowerShell(const std::string& command, std::chrono::milliseconds limit, Capture capture);

// Makes a new folder "<temporary folder>/<prefix><random suffix>", owner
// only where the system has such permissions, and gives its full path.
// Error: the system's reason.
Result<std::string> MakeTempFolder(const std::string& prefix);

}  // namespace quillora::sys
