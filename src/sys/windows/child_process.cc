// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW and a
// hidden window, inside a job object that ends the whole tree at the
// limit; output through an overlapped pipe so one thread can wait for the
// output, the child and the limit together.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/strings.h"
#include "sys/child_process.h"
#include "sys/windows/child_process_internal.h"
#include "sys/sys.h"
#include "sys/windows/utf16.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

using Clock = std::chrono::steady_clock;

// One argument as CommandLineToArgvW (and the C runtime) read it back:
// quoted when it is empty or holds a blank, tab, line break or quote;
// backslashes are doubled only where a quote follows them.
void AppendQuoted(const std::wstring& arg, std::wstring* line) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  AppendQuoted(Widen(program), &line);
  for (const std::string& a : args) {
    line += L' ';
    AppendQuoted(Widen(a), &line);
  }
  return line;
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

Status CannotStart(const std::string& program, DWORD code) {
  return Status::Wrap("cannot start " + program + ": ", WindowsError(code));
}

DWORD MillisUntil(Clock::time_point end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(ms, 0x7ffffffe));
}

// An inbound pipe whose read end does overlapped I/O and whose write end
// the child inherits.
struct Pipe {
  Handle read, write;
};
Result<Pipe> MakePipe() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = Widen(Sprintf("\\\\.\\pipe\\quillora-child-%lu-%u-%s", GetCurrentProcessId(),
                                          counter.fetch_add(1), RandomHex(8).c_str()));
  Pipe p;
  p.read.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!p.read.valid()) return LastError("pipe");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  p.write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write.valid()) return LastError("pipe");
  return p;
}

Handle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A job that kills every process in it when its last handle closes.
Handle MakeKillJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Starts `program` hidden and suspended with exactly `inherited` handles
// as its standard streams.
Status CreateHidden(const std::string& program, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                    HANDLE err, PROCESS_INFORMATION* pi) {
  std::vector<HANDLE> inherited = {in, out};
  if (err != out) inherited.push_back(err);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return CannotStart(program, GetLastError());
  // Only these handles reach the child, whatever other threads make
  // inheritable meanwhile.
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = listed ? attributes : nullptr;
  std::wstring line = CommandLine(program, args);
  const DWORD flags = internal::HiddenChildFlags(listed);
  const BOOL made = CreateProcessW(Widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                   nullptr, &si.StartupInfo, pi);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!made) return CannotStart(program, error);
  return Status::OK();
}

// Reads `pipe` into `out` while waiting for `process`, until the pipe
// closes and the process ended, or `end` passes. True when the process
// ended in time.
bool CollectAndWait(HANDLE pipe, HANDLE process, Clock::time_point end, std::string* out) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov = {};
  ov.hEvent = event.get();
  char buffer[16384];
  bool pending = false, eof = false, exited = false;
  const auto take = [&](DWORD n) { out->append(buffer, std::min<size_t>(n, kMaxChildOutput - out->size())); };
  for (;;) {
    while (!pending && !eof) {
      DWORD n = 0;
      ResetEvent(event.get());
      if (ReadFile(pipe, buffer, sizeof buffer, &n, &ov)) {
        take(n);
      } else if (GetLastError() == ERROR_IO_PENDING) {
        pending = true;
      } else {
        eof = true;  // broken pipe: every writer is gone
      }
    }
    if (eof && exited) return true;
    HANDLE waits[2];
    DWORD count = 0;
    if (pending) waits[count++] = event.get();
    if (!exited) waits[count++] = process;
    const DWORD r = WaitForMultipleObjects(count, waits, FALSE, MillisUntil(end));
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED) break;
    if (waits[r - WAIT_OBJECT_0] == process) {
      exited = true;
      continue;
    }
    DWORD n = 0;
    pending = false;
    if (GetOverlappedResult(pipe, &ov, &n, FALSE)) {
      take(n);
    } else {
      eof = true;
    }
  }
  if (pending) {
    CancelIoEx(pipe, &ov);
    DWORD n = 0;
    GetOverlappedResult(pipe, &ov, &n, TRUE);
  }
  // A child that ended while something it started still held the pipe
  // finished in time; the rest of its tree goes with the job.
  return exited;
}

}  // namespace

namespace internal {
DWORD HiddenChildFlags(bool handle_list) {
  // Suspended until it is in the job, so nothing it starts escapes.
  return CREATE_NO_WINDOW | CREATE_SUSPENDED | (handle_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
}
}  // namespace internal

ChildRun RunHidden(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   Capture capture) {
  ChildRun run;
  const Clock::time_point end = Clock::now() + limit;
  Result<Pipe> pipe = MakePipe();
  Handle nul_in = OpenNul(GENERIC_READ);
  Handle nul_out = OpenNul(GENERIC_WRITE);
  if (!pipe.ok() || !nul_in.valid() || !nul_out.valid()) {
    run.status = Status::Wrap("cannot start " + program + ": ", pipe.ok() ? LastError("NUL") : pipe.status());
    return run;
  }
  Handle job = MakeKillJob();
  PROCESS_INFORMATION pi = {};
  const HANDLE err = capture == Capture::kStdoutAndStderr ? pipe->write.get() : nul_out.get();
  run.status = CreateHidden(program, args, nul_in.get(), pipe->write.get(), err, &pi);
  if (!run.status.ok()) return run;
  Handle process(pi.hProcess), thread(pi.hThread);
  // Without the job (a system that refuses nesting) the child alone is
  // killed at the limit.
  const bool in_job = job.valid() && AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  pipe->write.reset();
  nul_in.reset();
  nul_out.reset();

  if (!CollectAndWait(pipe->read.get(), process.get(), end, &run.output)) {
    if (in_job) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
    run.status = Status::Error(Sprintf("%s did not finish within %lld seconds and was stopped",
                                       BaseName(program).c_str(), static_cast<long long>(limit.count() / 1000)));
    return run;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  run.exit_code = static_cast<int>(code);
  if (code != 0) run.status = Status::Error(Sprintf("%s exited with status %lu", BaseName(program).c_str(), code));
  return run;
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::wstring line = CommandLine(program, args);
  const std::wstring path = Widen(program);
  // Out of any job this process runs in, so that it outlives us; a job
  // that forbids breaking away refuses that flag.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  BOOL made = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  if (!made && GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    line = CommandLine(program, args);
    made = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  }
  if (!made) return CannotStart(program, GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::OK();
}

Result<std::string> PowerShellPath() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return LastError("system folder");
  return Narrow(std::wstring(dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

Result<std::string> MakeTempFolder(const std::string& prefix) {
  const std::string base = TempDir();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = JoinPath(base, prefix + RandomHex(8));
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return LastError(("make " + path).c_str());
  }
  return Status::Error("make a folder in " + base + ": every name was taken");
}

}  // namespace quillora::sys
