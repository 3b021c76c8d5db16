// Test stand-in for powershell.exe (there is none under Wine). Installed
// where the program looks for PowerShell, it
//   - writes its arguments as CommandLineToArgvW reads them, each in UTF-8
//     and ended by a NUL, then "console=none|window" (GetConsoleWindow),
//     "show=hide|other" (its STARTUPINFO), "cwd=<its working folder>" and,
//     for each "$env:NAME" its arguments name, "env:NAME=<value>" as
//     PowerShell would read it, to $QUILLORA_FAKE_PS_RECORD;
//   - writes $QUILLORA_FAKE_PS_OUT to standard output (or, when
//     $QUILLORA_FAKE_PS_OUT_FILE names a file, that file's bytes: a test can
//     change the answer while the program that runs PowerShell keeps its
//     environment) and $QUILLORA_FAKE_PS_ERR to standard error;
//   - sleeps $QUILLORA_FAKE_PS_SLEEP_MS milliseconds;
//   - exits with $QUILLORA_FAKE_PS_EXIT (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwctype>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

void Write(DWORD which, const std::wstring& text) {
  const std::string bytes = Utf8(text.c_str());
  DWORD written = 0;
  if (!bytes.empty()) WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The bytes of the file at `path`; empty when it cannot be read.
std::string FileBytes(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "";
  std::string bytes(65536, '\0');
  DWORD n = 0;
  if (!ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) n = 0;
  CloseHandle(f);
  bytes.resize(n);
  return bytes;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring record = Env(L"QUILLORA_FAKE_PS_RECORD");
  if (!record.empty()) {
    std::string items;
    for (int i = 1; i < argc; ++i) items += Utf8(argv[i]) + '\0';
    items += std::string("console=") + (GetConsoleWindow() == nullptr ? "none" : "window") + '\0';
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    const bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
    items += std::string("show=") + (hidden ? "hide" : "other") + '\0';
    wchar_t cwd[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    items += "cwd=" + Utf8(std::wstring(cwd, n < MAX_PATH ? n : 0).c_str()) + '\0';
    for (int i = 1; i < argc; ++i) {
      const std::wstring arg = argv[i];
      for (size_t at = arg.find(L"$env:"); at != std::wstring::npos; at = arg.find(L"$env:", at + 1)) {
        size_t end = at + 5;
        while (end < arg.size() && (iswalnum(arg[end]) || arg[end] == L'_')) ++end;
        const std::wstring name = arg.substr(at + 5, end - at - 5);
        items += "env:" + Utf8(name.c_str()) + "=" + Utf8(Env(name.c_str()).c_str()) + '\0';
      }
    }
    const std::wstring part = record + L".part";
    HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(f, items.data(), static_cast<DWORD>(items.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(part.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  const std::wstring out_file = Env(L"QUILLORA_FAKE_PS_OUT_FILE");
  if (out_file.empty()) {
    Write(STD_OUTPUT_HANDLE, Env(L"QUILLORA_FAKE_PS_OUT"));
  } else {
    const std::string bytes = FileBytes(out_file);
    DWORD written = 0;
    if (!bytes.empty()) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  Write(STD_ERROR_HANDLE, Env(L"QUILLORA_FAKE_PS_ERR"));
  const std::wstring sleep = Env(L"QUILLORA_FAKE_PS_SLEEP_MS");
  if (!sleep.empty()) Sleep(static_cast<DWORD>(_wtoi(sleep.c_str())));
  return _wtoi(Env(L"QUILLORA_FAKE_PS_EXIT").c_str());
}
