// The notification-area icon on Windows: Shell_NotifyIconW on a hidden
// window of our own, whose thread runs the message loop.
//
// The icon's mouse messages come to that window as kCallback with the
// mouse message in lParam (the classic notification version): a left
// button release runs the left-click action, a right button release opens
// the menu. The menu is built anew from the model at every right click, so
// other threads only ever change the model and post kApply. Menu entry n
// sends WM_COMMAND with the id n + 1.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "sys/sys.h"
#include "sys/tray_model.h"
#include "sys/windows/system_dll.h"
#include "sys/windows/utf16.h"

namespace quillora::sys {
namespace {

constexpr wchar_t kClass[] = L"QuilloraPC.Tray";
constexpr UINT kCallback = WM_APP + 1;  // the icon's mouse messages
constexpr UINT kApply = WM_APP + 2;     // the model changed: show it
constexpr UINT kQuitTray = WM_APP + 3;  // Quit was called
constexpr UINT kIconId = 1;

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);

// The small-icon size the shell draws at the window's DPI; the system-wide
// size on Windows before 10 (version 1607).
int SmallIconSize(HWND window) {
  static const HMODULE user32 = LoadSystemDll(L"user32.dll");
  static const auto dpi_for_window = BindFunction<GetDpiForWindowFn>(user32, "GetDpiForWindow");
  static const auto metrics_for_dpi = BindFunction<GetSystemMetricsForDpiFn>(user32, "GetSystemMetricsForDpi");
  if (dpi_for_window != nullptr && metrics_for_dpi != nullptr) {
    const UINT dpi = dpi_for_window(window);
    if (dpi != 0) return metrics_for_dpi(SM_CXSMICON, dpi);
  }
  return GetSystemMetrics(SM_CXSMICON);
}

uint32_t ReadLE(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// The image of the icon file `ico` that suits `want` pixels best: the
// smallest at least that large, else the largest. Empty when the file is
// malformed.
std::string_view PickImage(std::string_view ico, int want) {
  if (ico.size() < 6 || ReadLE(ico, 0, 2) != 0 || ReadLE(ico, 2, 2) != 1) return {};
  const size_t count = ReadLE(ico, 4, 2);
  if (ico.size() < 6 + 16 * count) return {};
  std::string_view best;
  int best_size = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    const int size = ico[e] == 0 ? 256 : static_cast<uint8_t>(ico[e]);
    const size_t bytes = ReadLE(ico, e + 8, 4);
    const size_t offset = ReadLE(ico, e + 12, 4);
    if (offset > ico.size() || bytes > ico.size() - offset || bytes == 0) return {};
    const bool better = best.empty() || (size >= want && (best_size < want || size < best_size)) ||
                        (size < want && best_size < want && size > best_size);
    if (better) {
      best = ico.substr(offset, bytes);
      best_size = size;
    }
  }
  return best;
}

// `s` as a menu title: "&" would mark the next letter as its access key.
std::wstring MenuText(const std::string& s) {
  std::wstring out;
  for (wchar_t c : Widen(s)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

class WindowsTray : public ModelTray {
 public:
  explicit WindowsTray(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  void Run(std::function<void()> ready, std::function<void()> exit) override;

 protected:
  void Changed(Change what) override {
    const HWND w = window_.load();
    if (w != nullptr) PostMessageW(w, what == Change::kQuit ? kQuitTray : kApply, 0, 0);
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Apply(HWND window);
  void Remove(HWND window);
  void ShowMenu(HWND window);

  std::function<void(const std::string&)> log_;
  std::atomic<HWND> window_{nullptr};
  UINT taskbar_created_ = 0;
  // Owned by the loop's thread:
  HICON icon_ = nullptr;
  std::string_view icon_image_;  // the image icon_ was made from
  bool added_ = false;
  bool said_missing_ = false;
  bool in_menu_ = false;
};

LRESULT CALLBACK WindowsTray::Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return self->Handle(window, message, wparam, lparam);
}

LRESULT WindowsTray::Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    added_ = false;  // Explorer restarted without our icon
    Apply(window);
    return 0;
  }
  switch (message) {
    case kCallback:
      if (LOWORD(lparam) == WM_LBUTTONUP) {
        if (!LeftClick()) ShowMenu(window);
      } else if (LOWORD(lparam) == WM_RBUTTONUP) {
        ShowMenu(window);
      }
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == 0) Click(static_cast<Item>(LOWORD(wparam)) - 1);
      return 0;
    case kApply:
      Apply(window);
      return 0;
    case kQuitTray:
      if (in_menu_) {
        // Closing the window under the menu's own loop would strand it.
        EndMenu();
        PostMessageW(window, kQuitTray, 0, 0);
        return 0;
      }
      Remove(window);
      DestroyWindow(window);
      return 0;
    case WM_CLOSE:  // taskkill, or another program closing ours
      Quit();
      return 0;
    case WM_ENDSESSION:
      if (wparam) Quit();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Shows the model's icon and tooltip, adding the icon when it is not there.
void WindowsTray::Apply(HWND window) {
  if (quitting()) return;
  const TrayIcon icon = Icon();
  const std::string_view image = PickImage(icon.ico, SmallIconSize(window));
  if (!image.empty() && image.data() != icon_image_.data()) {
    const int size = SmallIconSize(window);
    HICON made = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size,
                                          LR_DEFAULTCOLOR);
    if (made != nullptr) {
      if (icon_ != nullptr) DestroyIcon(icon_);
      icon_ = made;
      icon_image_ = image;
    }
  }
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ != nullptr ? NIF_ICON : 0);
  data.uCallbackMessage = kCallback;
  data.hIcon = icon_;
  const std::wstring tip = Widen(Tooltip());
  const size_t n = std::min(tip.size(), std::size(data.szTip) - 1);
  std::memcpy(data.szTip, tip.data(), n * sizeof(wchar_t));
  if (added_) {
    if (Shell_NotifyIconW(NIM_MODIFY, &data)) return;
    added_ = false;  // the shell lost it: add it again
  }
  added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (!added_ && !said_missing_) {
    said_missing_ = true;
    if (log_) log_("tray: the notification area is not available; the icon shows when it is");
  }
}

void WindowsTray::Remove(HWND window) {
  if (!added_) return;
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  added_ = false;
}

void WindowsTray::ShowMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  const std::vector<TrayEntry> entries = Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TrayEntry& e = entries[i];
    if (e.hidden) continue;
    if (e.kind == TrayEntry::Kind::kSeparator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      const UINT flags = MF_STRING | (e.kind == TrayEntry::Kind::kCheck && e.checked ? MF_CHECKED : 0);
      AppendMenuW(menu, flags, i + 1, MenuText(e.title).c_str());
    }
  }
  POINT at;
  GetCursorPos(&at);
  // Without the foreground the menu would not close on a click elsewhere;
  // the WM_NULL afterwards lets a second right click open it again.
  SetForegroundWindow(window);
  in_menu_ = true;
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  in_menu_ = false;
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void WindowsTray::Run(std::function<void()> ready, std::function<void()> exit) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW cls = {};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = Proc;
  cls.hInstance = instance;
  cls.lpszClassName = kClass;
  const bool registered = RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  // A hidden top-level window: a message-only one would not get the
  // TaskbarCreated broadcast, nor WM_CLOSE from other programs.
  const HWND window = registered ? CreateWindowExW(0, kClass, L"Quillora for PC", WS_OVERLAPPED, 0, 0, 0, 0,
                                                   nullptr, nullptr, instance, this)
                                 : nullptr;
  if (window == nullptr) {
    if (log_) log_("tray: the tray window could not be made; running without the icon");
    StartReady(std::move(ready));
    WaitForInterrupt();
    FinishRun(exit);
    return;
  }
  window_.store(window);
  Apply(window);
  StartReady(std::move(ready));
  if (quitting()) PostMessageW(window, kQuitTray, 0, 0);  // Quit came before the window
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  window_.store(nullptr);
  if (icon_ != nullptr) DestroyIcon(icon_);
  icon_ = nullptr;
  UnregisterClassW(kClass, instance);
  FinishRun(exit);
}

}  // namespace

std::string AutoStartItemTitle() { return "Start with Windows"; }

std::unique_ptr<Tray> NewTray(std::function<void(const std::string& line)> log) {
  return std::make_unique<WindowsTray>(std::move(log));
}

}  // namespace quillora::sys
