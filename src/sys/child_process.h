// Child processes: a hidden run under a time limit with its output
// collected, a detached start, PowerShell by its fixed system path with
// its quoting, and a fresh folder under the temporary folder.
//
// Every child starts in the system folder (Windows: GetSystemDirectoryW;
// Linux: "/"), never in the program's own folder, which the user can write
// to: nothing there can pass for a file the child loads.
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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// Variables set for a child on top of this process's environment (a name
// already there, in any letter case on Windows, takes the new value).
// This is how outside text reaches a script as data, never as script text.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Runs `program` (a full path; never looked up in PATH or the current
// folder) with `args` and `env`, hidden, stdin empty, and waits for it at
// most `limit`; at the limit the child and everything it started are
// killed.
ChildRun RunHidden(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, Capture capture, const EnvVars& env = {});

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
// "-Command" and `command` as its four arguments, and `env`. Errors as
// RunHidden, or that of PowerShellPath().
ChildRun RunPowerShell(const std::string& command, std::chrono::milliseconds limit, Capture capture,
                       const EnvVars& env = {});

// The outcome of a PowerShell run that asked for elevation (Start-Process
// -Verb RunAs): OK when it succeeded; "the Windows prompt was closed" when
// the user declined the prompt; else the run's own error.
Status ElevatedRunStatus(const ChildRun& run);

// `text` (UTF-8) as a single-quoted PowerShell literal. PowerShell ends such
// a literal at any of five quote characters (' U+2018 U+2019 U+201A U+201B)
// and reads each one doubled as itself, so every one of them is doubled.
// Only for text that has to be inside a script; data passes in `env`.
std::string QuotePowerShell(std::string_view text);

// Makes a new folder "<temporary folder>/<prefix><random suffix>" that
// only this user can open (Windows: a protected access list with one entry,
// the user, full control, inherited by what is made inside; Linux: 0700)
// and gives its full path. Error: the system's reason.
Result<std::string> MakeTempFolder(const std::string& prefix);

// A program file that nobody can change, remove or swap between its checks
// and its start: made new, written, then sealed and held open until it is
// destroyed, which the caller does after the start.
//
// Windows: written through a handle that shares nothing; once sealed, held
// through a read handle that shares reading only, so PowerShell can read
// it and Windows can start it, and every open for writing, deleting or
// renaming fails. The two handles are checked to name the same file, and
// Read goes through the held one, so what Read gives is what starts.
// Linux has no such sharing: the file is made 0700 and sealed 0500, and
// the owner-only folder keeps other users out.
class HeldFile {
 public:
  // Makes `path`, which must not exist (a link there is not followed).
  // Error: "create <path>: <reason>".
  static Result<std::unique_ptr<HeldFile>> Create(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  const std::string& path() const { return path_; }
  // REQUIRES: not sealed.
  Status Write(std::string_view bytes);
  // Flushes the bytes to disk and ends writing; the file stays held.
  Status Seal();
  // The whole file from its start, piece by piece, through the held handle;
  // an error from `piece` ends the read and is returned. REQUIRES: sealed.
  Status Read(const std::function<Status(std::string_view piece)>& piece);

 private:
  struct Handles;
  HeldFile(std::string path, std::unique_ptr<Handles> handles);
  std::string path_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace quillora::sys
