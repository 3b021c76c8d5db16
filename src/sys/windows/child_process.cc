// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW and a
// hidden window, inside a job object that ends the whole tree at the
// limit; output through an overlapped pipe so one thread can wait for the
// output, the child and the limit together.
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cwchar>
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

Result<std::wstring> SystemFolder() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return LastError("system folder");
  return std::wstring(dir, n);
}

// This process's environment with `env` set on top, as the block that
// CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentBlock(const EnvVars& env) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : env) names.push_back(Widen(name) + L"=");
  const auto replaced = [&names](const wchar_t* entry) {
    for (const std::wstring& n : names) {
      // Entries such as "=C:=C:\\" start with "=": never a name of ours.
      if (entry[0] != L'=' && _wcsnicmp(entry, n.c_str(), n.size()) == 0) return true;
    }
    return false;
  };
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      if (!replaced(entry)) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : env) block.append(Widen(name + "=" + value)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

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
Status CreateHidden(const std::string& program, const std::vector<std::string>& args, const EnvVars& env, HANDLE in,
                    HANDLE out, HANDLE err, PROCESS_INFORMATION* pi) {
  const Result<std::wstring> folder = SystemFolder();
  if (!folder.ok()) return Status::Wrap("cannot start " + program + ": ", folder.status());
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
  std::wstring environment = env.empty() ? std::wstring() : EnvironmentBlock(env);
  const DWORD flags = internal::HiddenChildFlags(listed);
  const BOOL made = CreateProcessW(Widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                   env.empty() ? nullptr : environment.data(), folder->c_str(), &si.StartupInfo, pi);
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
std::wstring OwnerOnlySddl(const std::wstring& sid) {
  // Protected: nothing inherited from a temporary folder that others may
  // write to; the one entry passes on to the installer file.
  return L"D:P(A;OICI;FA;;;" + sid + L")";
}

DWORD HiddenChildFlags(bool handle_list) {
  // Suspended until it is in the job, so nothing it starts escapes.
  return CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
         (handle_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
}
}  // namespace internal

ChildRun RunHidden(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   Capture capture, const EnvVars& env) {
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
  run.status = CreateHidden(program, args, env, nul_in.get(), pipe->write.get(), err, &pi);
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
  const Result<std::wstring> folder = SystemFolder();
  if (!folder.ok()) return Status::Wrap("cannot start " + program + ": ", folder.status());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::wstring line = CommandLine(program, args);
  const std::wstring path = Widen(program);
  // Out of any job this process runs in, so that it outlives us; a job
  // that forbids breaking away refuses that flag.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  BOOL made =
      CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, folder->c_str(), &si, &pi);
  if (!made && GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    line = CommandLine(program, args);
    made = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, folder->c_str(), &si,
                          &pi);
  }
  if (!made) return CannotStart(program, GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::OK();
}

Result<std::string> PowerShellPath() {
  const Result<std::wstring> folder = SystemFolder();
  if (!folder.ok()) return folder.status();
  return Narrow(*folder + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

namespace internal {

Result<std::wstring> UserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastError("process token");
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return LastError("process token");
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return LastError("user SID");
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace internal

namespace {

// File identity: volume and index.
struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId& o) const { return volume == o.volume && high == o.high && low == o.low; }
};
bool IdOf(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

}  // namespace

Result<std::string> MakeTempFolder(const std::string& prefix) {
  const std::string base = TempDir();
  const Result<std::wstring> sid = internal::UserSid();
  if (!sid.ok()) return Status::Wrap("make a folder in " + base + ": ", sid.status());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(internal::OwnerOnlySddl(*sid).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return LastError(("make a folder in " + base).c_str());
  }
  SECURITY_ATTRIBUTES owner_only = {sizeof owner_only, descriptor, FALSE};
  Result<std::string> made = Status::Error("make a folder in " + base + ": every name was taken");
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = JoinPath(base, prefix + RandomHex(8));
    if (CreateDirectoryW(Widen(path).c_str(), &owner_only)) {
      // Set once more through the handle-less call: some file systems (and
      // Wine) drop the descriptor given at creation.
      PACL dacl = nullptr;
      BOOL present = FALSE, defaulted = FALSE;
      GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
      std::wstring wide = Widen(path);
      const DWORD set = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, dacl, nullptr);
      if (set != ERROR_SUCCESS) {
        RemoveDirectoryW(wide.c_str());
        made = Status::Wrap("make " + path + ": ", WindowsError(set));
        break;
      }
      made = path;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      made = LastError(("make " + path).c_str());
      break;
    }
  }
  LocalFree(descriptor);
  return made;
}

struct HeldFile::Handles {
  Handle writer, reader;
  FileId id;
};

HeldFile::HeldFile(std::string path, std::unique_ptr<Handles> handles)
    : path_(std::move(path)), handles_(std::move(handles)) {}
HeldFile::~HeldFile() = default;

Result<std::unique_ptr<HeldFile>> HeldFile::Create(const std::string& path) {
  auto h = std::make_unique<Handles>();
  h->writer.reset(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h->writer.valid()) return LastError(("create " + path).c_str());
  if (!IdOf(h->writer.get(), &h->id)) return LastError(("create " + path).c_str());
  return std::unique_ptr<HeldFile>(new HeldFile(path, std::move(h)));
}

Status HeldFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(handles_->writer.get(), bytes.data(), n, &written, nullptr)) {
      return LastError(("write " + path_).c_str());
    }
    bytes.remove_prefix(written);
  }
  return Status::OK();
}

Status HeldFile::Seal() {
  if (!FlushFileBuffers(handles_->writer.get())) return LastError(("write " + path_).c_str());
  handles_->writer.reset();
  // Starting a program needs every writer gone, so the writer closes and
  // the reader opens; whatever could happen in between, the reader must
  // be that same file, and Read checks its bytes.
  handles_->reader.reset(CreateFileW(Widen(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handles_->reader.valid()) return LastError(("hold " + path_).c_str());
  FileId id;
  if (!IdOf(handles_->reader.get(), &id)) return LastError(("hold " + path_).c_str());
  if (!(id == handles_->id)) return Status::Error("hold " + path_ + ": another file was put in its place");
  return Status::OK();
}

Status HeldFile::Read(const std::function<Status(std::string_view)>& piece) {
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(handles_->reader.get(), start, nullptr, FILE_BEGIN)) return LastError(("read " + path_).c_str());
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handles_->reader.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      return LastError(("read " + path_).c_str());
    }
    if (n == 0) return Status::OK();
    if (Status s = piece(std::string_view(buffer.data(), n)); !s.ok()) return s;
  }
}

}  // namespace quillora::sys
