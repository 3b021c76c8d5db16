// Files, folders, environment and local time on Windows.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "sys/windows/utf16.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

// Carries out file, folder, environment, path and local-time operations through the wide-character
// Win32 calls. Text comes in and goes out as UTF-8: Widen converts it on the way to the system and
// Narrow on the way back. Failed file operations come back as a Status naming the operation and
// the path, while the environment and folder lookups fall back to an empty string or a default.
// Both file classes write through one loop that continues after short writes, and SystemFiles
// hands out the shared object that creates and renames files.
bool WriteAll(HANDLE h, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5. Empty data skips the loop and succeeds.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Owns the handle for its whole life and has no Close; the path is kept only for error messages.
class WindowsAppendFile final : public AppendFile {
 public:
  WindowsAppendFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Status Append(const std::string& data) override {
    // FILE_APPEND_DATA access makes each write land whole at the end.
    if (!WriteAll(h_.get(), data)) return LastError(("write " + path_).c_str());
    return Status::OK();
  }

 private:
  Handle h_;
  std::string path_;
};

// Usable until Close, which gives the handle up; Append and Sync check for that first and answer
// with a "closed" error instead of passing a dead handle to the system.
class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Status Append(const std::string& data) override {
    if (!h_.valid()) return Status::Error("write " + path_ + ": closed");
    if (!WriteAll(h_.get(), data)) return LastError(("write " + path_).c_str());
    return Status::OK();
  }
  Status Sync() override {
    if (!h_.valid()) return Status::Error("flush " + path_ + ": closed");
    if (!FlushFileBuffers(h_.get())) return LastError(("flush " + path_).c_str());
    return Status::OK();
  }
  Status Close() override {
    // Releasing first means the destructor cannot close the handle a second time, and the result
    // of CloseHandle can still be reported. With no handle left, Close returns OK.
    const HANDLE h = h_.release();
    if (h != nullptr && h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return LastError(("close " + path_).c_str());
    return Status::OK();
  }

 private:
  Handle h_;
  std::string path_;
};

class WindowsFiles final : public Files {
 public:
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path) override {
    const std::wstring wpath = Widen(path);
    // A reparse point (a link) in the way is opened as itself, never
    // followed; CREATE_NEW refuses it like any other leftover.
    const auto create = [&] {
      // Share mode 0 keeps other openers out for as long as the new file is being written.
      return Handle(CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    Handle h = create();
    // CREATE_NEW fails with this code when the name is taken. The leftover is removed and creation
    // tried once more; if the name is taken again in between, the second failure is returned to
    // the caller.
    if (!h.valid() && GetLastError() == ERROR_FILE_EXISTS) {
      // DeleteFileW removes a link itself, never what it points at.
      if (!DeleteFileW(wpath.c_str())) return LastError(("remove the leftover " + path).c_str());
      h = create();
    }
    if (!h.valid()) return LastError(("create " + path).c_str());
    return std::unique_ptr<WritableFile>(new WindowsWritableFile(std::move(h), path));
  }
  Status Rename(const std::string& from, const std::string& to) override { return sys::Rename(from, to); }
  Status SyncFolderOf(const std::string& /*path*/) override { return Status::OK(); }
};

}  // namespace

// Built on the first call and shared by all callers; the object has no fields, so they have no
// state to disturb.
Files& SystemFiles() {
  static WindowsFiles files;
  return files;
}

Status CheckPrivateFolder(const std::string& /*dir*/) { return Status::OK(); }

std::string Getenv(const std::string& name) {
  const std::wstring wname = Widen(name);
  // With no buffer the call returns the size including the null, and the second call returns the
  // length without it: for "abc" first 4, then 3. An unset variable and an empty one both give "".
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // got >= n means the value grew between the two calls and did not fit, so the buffer holds
  // nothing usable.
  if (got == 0 || got >= n) return "";
  value.resize(got);
  return Narrow(value);
}

// An empty value removes the variable, both from the process environment and from the C runtime's
// copy.
void SetEnv(const std::string& name, const std::string& value) {
  const std::wstring wname = Widen(name);
  SetEnvironmentVariableW(wname.c_str(), value.empty() ? nullptr : Widen(value).c_str());
  // Keep the C runtime's copy in step for code that reads it with getenv.
  _wputenv_s(wname.c_str(), Widen(value).c_str());
}

std::string UserConfigDir() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) out = Narrow(path);
  // The caller has to free the path whether or not the lookup succeeded; freeing null does
  // nothing.
  CoTaskMemFree(path);
  return out;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // A result above MAX_PATH is the size that would have been needed, not a length written, so buf
  // must not be read.
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring dir(buf, n);
  while (dir.size() > 3 && IsSeparator(dir.back())) dir.pop_back();
  return Narrow(dir);
}

// Adds a backslash only where dir lacks a separator: "C:\" and "a" give "C:\a", and so do "C:" and
// "a". An empty dir gives the bare name.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

Status CreateDirs(const std::string& dir) {
  if (dir.empty()) return Status::Error("mkdir: empty path");
  const std::wstring wdir = Widen(dir);
  // Stops at each separator and at the end, creating one level at a time. For C:\a\b the prefixes
  // are "C:" at 2, which is skipped, "C:\a" at 4 and the whole path at 6. Starting at 1 keeps a
  // leading separator from producing an empty prefix.
  for (size_t i = 1; i <= wdir.size(); i++) {
    if (i < wdir.size() && !IsSeparator(wdir[i])) continue;
    const std::wstring partial = wdir.substr(0, i);
    if (partial.size() == 2 && partial[1] == L':') continue;  // a drive
    const DWORD attrs = GetFileAttributesW(partial.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Status::Error("mkdir " + Narrow(partial) + ": not a directory");
      continue;
    }
    // The folder inherits the user's profile permissions, which are already
    // owner-only.
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastError(("mkdir " + Narrow(partial)).c_str());
    }
  }
  return Status::OK();
}

Result<std::string> ReadFile(const std::string& path, bool* not_found) {
  if (not_found) *not_found = false;
  // Sharing everything lets other programs keep writing, renaming or deleting the file while it is
  // read here.
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    // Saved at once, since the code is needed twice and later calls could replace it.
    const DWORD err = GetLastError();
    if (not_found) *not_found = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return Status::Wrap("open " + path + ": ", WindowsError(err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    // The leading :: is needed: inside this namespace the plain name finds the function being
    // defined.
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return LastError(("read " + path).c_str());
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// Replaces an existing target. Without MOVEFILE_COPY_ALLOWED a move to another volume fails
// instead of turning into a copy.
Status Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError(("rename " + from + " " + to).c_str());
  }
  return Status::OK();
}

Result<int64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return LastError(("stat " + path).c_str());
  }
  // The high half is widened before the shift, which would otherwise overflow 32 bits: high 1 and
  // low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// Without truncate an existing file is kept and a missing one created; with it the file starts
// empty either way.
Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path, bool truncate) {
  Handle h(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | (truncate ? GENERIC_WRITE : 0),
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastError(("open " + path).c_str());
  return std::unique_ptr<AppendFile>(new WindowsAppendFile(std::move(h), path));
}

Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError("GetModuleFileName");
    // A result equal to the buffer size means the path was cut, so the buffer doubles from 260
    // units and the call is repeated. The last try has 33280 units.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Status::Error("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

// Takes the arguments from the Unicode command line, because argv holds them in the ANSI code
// page, where some characters may be lost. Index 0 is the program and is left out.
std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wargs = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargs == nullptr) return args;
  for (int i = 1; i < n; i++) args.push_back(Narrow(wargs[i]));
  LocalFree(wargs);
  return args;
}

Time LocalTime(const Time& t) {
  // The offset in force at that instant, from the system's zone rules.
  const int64_t ticks = (t.UnixSeconds() + 11644473600LL) * 10000000LL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc, local;
  // Times before 1601 have no FILETIME here, and they, like a failed conversion, come back in UTC.
  if (ticks < 0 || !FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return t.UTC();
  }
  FILETIME lft;
  if (!SystemTimeToFileTime(&local, &lft)) return t.UTC();
  const int64_t lticks = static_cast<int64_t>((static_cast<uint64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime);
  // Local minus UTC ticks give the offset in seconds: two hours ahead is 72000000000 ticks, so
  // 7200.
  return t.WithOffset(static_cast<int32_t>((lticks - ticks) / 10000000LL));
}

}  // namespace quillora::sys
