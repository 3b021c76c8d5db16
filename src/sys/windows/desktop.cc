// Desktop services on Windows: the per-user Run value, message boxes, the
// foreground window's title, the computer name, package identity and the
// shell's "open".
//
// The functions are bound by name from the system folder's DLLs on first
// use, so a Windows without one of them (GetCurrentPackageFullName came
// with Windows 8) still starts and takes the fallback.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <optional>
#include <string>

#include "sys/sys.h"
#include "sys/windows/system_dll.h"
#include "sys/windows/utf16.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"QuilloraPC";
constexpr DWORD kBufferUnits = 256;
constexpr LONG kNoPackage = 15700;  // APPMODEL_ERROR_NO_PACKAGE
constexpr UINT kQuestionStyle = 0x51024;
constexpr UINT kInformationStyle = 0x50040;

using GetForegroundWindowFn = HWND(WINAPI*)();
using GetWindowTextWFn = int(WINAPI*)(HWND, LPWSTR, int);
using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
using GetComputerNameExWFn = BOOL(WINAPI*)(COMPUTER_NAME_FORMAT, LPWSTR, LPDWORD);
using GetCurrentPackageFullNameFn = LONG(WINAPI*)(UINT32*, PWSTR);
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using RegCreateKeyExWFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                                           const SECURITY_ATTRIBUTES*, PHKEY, LPDWORD);
using RegOpenKeyExWFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using RegSetValueExWFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
using RegQueryValueExWFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using RegDeleteValueWFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR);
using RegCloseKeyFn = LSTATUS(WINAPI*)(HKEY);

// Each member is null when the system lacks it. The DLLs stay loaded for
// the life of the process.
struct Api {
  GetForegroundWindowFn get_foreground_window;
  GetWindowTextWFn get_window_text;
  MessageBoxWFn message_box;
  GetComputerNameExWFn get_computer_name_ex;
  GetCurrentPackageFullNameFn get_current_package_full_name;
  ShellExecuteWFn shell_execute;
  RegCreateKeyExWFn reg_create_key;
  RegOpenKeyExWFn reg_open_key;
  RegSetValueExWFn reg_set_value;
  RegQueryValueExWFn reg_query_value;
  RegDeleteValueWFn reg_delete_value;
  RegCloseKeyFn reg_close_key;
};

const Api& Windows() {
  // A function-local static: bound once, safely from several threads.
  static const Api api = [] {
    const HMODULE user32 = LoadSystemDll(L"user32.dll");
    const HMODULE kernel32 = LoadSystemDll(L"kernel32.dll");
    const HMODULE shell32 = LoadSystemDll(L"shell32.dll");
    const HMODULE advapi32 = LoadSystemDll(L"advapi32.dll");
    return Api{
        BindFunction<GetForegroundWindowFn>(user32, "GetForegroundWindow"),
        BindFunction<GetWindowTextWFn>(user32, "GetWindowTextW"),
        BindFunction<MessageBoxWFn>(user32, "MessageBoxW"),
        BindFunction<GetComputerNameExWFn>(kernel32, "GetComputerNameExW"),
        BindFunction<GetCurrentPackageFullNameFn>(kernel32, "GetCurrentPackageFullName"),
        BindFunction<ShellExecuteWFn>(shell32, "ShellExecuteW"),
        BindFunction<RegCreateKeyExWFn>(advapi32, "RegCreateKeyExW"),
        BindFunction<RegOpenKeyExWFn>(advapi32, "RegOpenKeyExW"),
        BindFunction<RegSetValueExWFn>(advapi32, "RegSetValueExW"),
        BindFunction<RegQueryValueExWFn>(advapi32, "RegQueryValueExW"),
        BindFunction<RegDeleteValueWFn>(advapi32, "RegDeleteValueW"),
        BindFunction<RegCloseKeyFn>(advapi32, "RegCloseKey"),
    };
  }();
  return api;
}

// `s` for a wide-character call; nothing when it holds a NUL, which a
// Windows string cannot carry (the call then gets a null pointer).
std::optional<std::wstring> WideArgument(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return Widen(s);
}

const wchar_t* PointerOf(const std::optional<std::wstring>& s) { return s ? s->c_str() : nullptr; }

// Closes a registry key on every way out.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr && Windows().reg_close_key != nullptr) Windows().reg_close_key(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool RegistryBound(const Api& api) {
  return api.reg_create_key && api.reg_open_key && api.reg_set_value && api.reg_query_value &&
         api.reg_delete_value && api.reg_close_key;
}

int ShowBox(const std::string& title, const std::string& text, UINT style) {
  const Api& api = Windows();
  if (api.message_box == nullptr) return 0;
  const auto wide_text = WideArgument(text);
  const auto wide_title = WideArgument(title);
  return api.message_box(nullptr, PointerOf(wide_text), PointerOf(wide_title), style);
}

// How often an open question box looks for a Close from another thread.
constexpr UINT kCloseCheckMs = 100;

// The closer of the question box open on this thread, if any.
thread_local BoxCloser* open_box_closer = nullptr;

BOOL CALLBACK EndDialogWindow(HWND window, LPARAM) {
  wchar_t cls[16];
  if (GetClassNameW(window, cls, 16) > 0 && std::wstring_view(cls) == L"#32770") EndDialog(window, IDNO);
  return TRUE;
}

void CALLBACK EndBoxIfClosed(HWND, UINT, UINT_PTR, DWORD) {
  if (open_box_closer != nullptr && open_box_closer->Closed()) {
    EnumThreadWindows(GetCurrentThreadId(), EndDialogWindow, 0);
  }
}

}  // namespace

Status SetAutoStart(bool on, const std::string& exe_path) {
  const Api& api = Windows();
  if (!RegistryBound(api)) return WindowsError(ERROR_PROC_NOT_FOUND);
  RegistryKey key;
  LSTATUS rc = api.reg_create_key(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                  nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return WindowsError(rc);
  if (!on) {
    rc = api.reg_delete_value(key.get(), kRunValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return WindowsError(rc);
    return Status::OK();
  }
  // A path with a NUL would store a value that starts nothing.
  if (exe_path.find('\0') != std::string::npos) return WindowsError(ERROR_INVALID_PARAMETER);
  const std::wstring data = L"\"" + Widen(exe_path) + L"\" --background";
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  rc = api.reg_set_value(key.get(), kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return WindowsError(rc);
  return Status::OK();
}

bool AutoStartEnabled() {
  const Api& api = Windows();
  if (!RegistryBound(api)) return false;
  RegistryKey key;
  if (api.reg_open_key(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  if (api.reg_query_value(key.get(), kRunValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  // Only a value of a text type (REG_SZ or REG_EXPAND_SZ) counts; a value
  // of any other type reads as no entry.
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

std::string PCName() {
  const Api& api = Windows();
  if (api.get_computer_name_ex == nullptr) return "PC";
  wchar_t name[kBufferUnits];
  DWORD size = kBufferUnits;
  if (!api.get_computer_name_ex(ComputerNameDnsHostname, name, &size) || size == 0 || size >= kBufferUnits) {
    return "PC";
  }
  return Narrow(std::wstring_view(name, size));
}

bool Packaged() {
  const Api& api = Windows();
  if (api.get_current_package_full_name == nullptr) return false;
  UINT32 length = 0;
  return api.get_current_package_full_name(&length, nullptr) != kNoPackage;
}

Answer AskAllow(const std::string& title, const std::string& text, BoxCloser* closer) {
  if (closer == nullptr) {
    const int result = ShowBox(title, text, kQuestionStyle);
    if (result == 0) return {};
    return {true, result == IDYES};
  }
  // A message box can only be ended from its own thread, so a timer of this
  // thread, which the box's loop runs, looks for a Close and ends the box.
  if (!closer->WhileOpen([] {})) return {};
  open_box_closer = closer;
  const UINT_PTR timer = SetTimer(nullptr, 0, kCloseCheckMs, EndBoxIfClosed);
  const int result = ShowBox(title, text, kQuestionStyle);
  if (timer != 0) KillTimer(nullptr, timer);
  open_box_closer = nullptr;
  closer->Ended();
  if (result == 0 || closer->Closed()) return {};
  return {true, result == IDYES};
}

void ShowMessage(const std::string& title, const std::string& text) { ShowBox(title, text, kInformationStyle); }

std::string ForegroundTitle() {
  const Api& api = Windows();
  if (api.get_foreground_window == nullptr || api.get_window_text == nullptr) return "";
  const HWND window = api.get_foreground_window();
  if (window == nullptr) return "";
  wchar_t title[kBufferUnits];
  const int n = api.get_window_text(window, title, static_cast<int>(kBufferUnits));
  if (n <= 0) return "";
  // At most 255 units arrive; longer titles come cut.
  return Narrow(std::wstring_view(title, std::min<size_t>(static_cast<size_t>(n), kBufferUnits - 1)));
}

Status OpenBrowser(const std::string& url) {
  const Api& api = Windows();
  if (api.shell_execute == nullptr) return Status::Error("ShellExecute failed (0)");
  // The shell may hand the link to a COM handler, which needs an
  // apartment-threaded COM on the calling thread. A thread that already
  // chose another model keeps it; the call still tries.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct ComScope {
    bool entered;
    ~ComScope() {
      if (entered) CoUninitialize();
    }
  } scope{SUCCEEDED(com)};
  const auto file = WideArgument(url);
  const HINSTANCE result = api.shell_execute(nullptr, L"open", PointerOf(file), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecute returns a number that is an error code at 32 or below.
  const INT_PTR code = reinterpret_cast<INT_PTR>(result);
  if (code > 32) return Status::OK();
  return Status::Error("ShellExecute failed (" + std::to_string(code) + ")");
}

// A process's command line is readable only by its own user and the
// administrators here, so the address may go to the browser as it is.
Status OpenPrivateLink(const std::string& url, const std::string&) { return OpenBrowser(url); }

}  // namespace quillora::sys
