// Drives the Windows program's tray and dialogs the way the shell and a
// user would, for the process tests under Wine.
//
// Wine without a desktop tray shows icons in its own "Wine System Tray"
// window (class __winex11_standalone_tray), one child window of class
// __winex11_tray_icon per icon; a mouse click on that child reaches the
// program as its callback message, as from the Windows shell.
//
//   traydriver list                 every top-level window and its children
//   traydriver icon                 the icon's pixels: "pixels N red R" (drawn, and
//                                   how many of them are red)
//   traydriver left | right         clicks the icon with that mouse button
//   traydriver command N            the menu's command N (entry N-1), as the
//                                   open menu sends it to the tray's window
//   traydriver answer TITLE yes|no  presses Yes or No in the dialog titled TITLE
//                                   and prints its text first
//
// Exit code 0 when done, 1 when the window was not found.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kTrayClass[] = L"QuilloraPC.Tray";

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Widen(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.resize(n - 1);
  return out;
}

std::wstring TextOf(HWND w) {
  wchar_t buf[1024];
  const int n = GetWindowTextW(w, buf, 1024);
  return std::wstring(buf, n > 0 ? n : 0);
}

std::wstring ClassOf(HWND w) {
  wchar_t buf[256];
  const int n = GetClassNameW(w, buf, 256);
  return std::wstring(buf, n > 0 ? n : 0);
}

void Describe(HWND w, int depth) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  RECT r;
  GetWindowRect(w, &r);
  std::printf("%*s%p class=%s title=%s pid=%lu visible=%d rect=%ld,%ld,%ld,%ld\n", depth * 2, "", (void*)w,
              Narrow(ClassOf(w)).c_str(), Narrow(TextOf(w)).c_str(), pid, IsWindowVisible(w) ? 1 : 0, r.left,
              r.top, r.right, r.bottom);
}

BOOL CALLBACK ListChild(HWND w, LPARAM) {
  Describe(w, 1);
  return TRUE;
}

BOOL CALLBACK ListTop(HWND w, LPARAM) {
  Describe(w, 0);
  EnumChildWindows(w, ListChild, 0);
  return TRUE;
}

HWND TrayWindow() { return FindWindowW(kTrayClass, nullptr); }

// Wine's window for the (only) tray icon.
HWND IconWindow() {
  const HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  return tray == nullptr ? nullptr : FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr);
}

// Counts the drawn and the red pixels of the icon window.
int PrintIconPixels(HWND icon) {
  // Read from the screen: another process's window DC holds none of its
  // pixels under Wine.
  RECT r;
  GetWindowRect(icon, &r);
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) return 1;
  const COLORREF background = GetPixel(dc, r.left, r.top);
  int drawn = 0, red = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      if (c == CLR_INVALID || c == background) continue;
      ++drawn;
      if (GetRValue(c) > 150 && GetGValue(c) < 100 && GetBValue(c) < 100) ++red;
    }
  }
  ReleaseDC(nullptr, dc);
  std::printf("pixels %d red %d\n", drawn, red);
  return 0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "traydriver: %s\n", what);
  return 1;
}

// The dialog titled `title`: a top-level window of the dialog class.
HWND Dialog(const std::wstring& title) { return FindWindowW(L"#32770", title.c_str()); }

BOOL CALLBACK CollectStatic(HWND w, LPARAM out) {
  if (_wcsicmp(ClassOf(w).c_str(), L"Static") == 0) *reinterpret_cast<std::wstring*>(out) += TextOf(w);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: traydriver list|left|right|menu|command N|answer TITLE yes|no");
  const std::string cmd = argv[1];
  if (cmd == "list") {
    EnumWindows(ListTop, 0);
    return 0;
  }
  if (cmd == "answer" && argc == 4) {
    const HWND dialog = Dialog(Widen(argv[2]));
    if (dialog == nullptr) return Fail("no such dialog");
    // The box exists before its text is set: wait for the text.
    std::wstring text;
    for (int i = 0; i < 100 && text.empty(); ++i) {
      if (i > 0) Sleep(100);
      EnumChildWindows(dialog, CollectStatic, reinterpret_cast<LPARAM>(&text));
    }
    if (text.empty()) return Fail("the dialog shows no text");
    std::printf("%s\n", Narrow(text).c_str());
    std::fflush(stdout);
    const bool yes = std::string(argv[3]) == "yes";
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(yes ? IDYES : IDNO, BN_CLICKED), 0);
    return 0;
  }
  if (cmd == "icon" || cmd == "left" || cmd == "right") {
    const HWND icon = IconWindow();
    if (icon == nullptr) return Fail("no tray icon is shown");
    if (cmd == "icon") return PrintIconPixels(icon);
    const LPARAM at = MAKELPARAM(5, 5);
    const bool left = cmd == "left";
    PostMessageW(icon, left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, left ? MK_LBUTTON : MK_RBUTTON, at);
    PostMessageW(icon, left ? WM_LBUTTONUP : WM_RBUTTONUP, 0, at);
    return 0;
  }
  const HWND tray = TrayWindow();
  if (tray == nullptr) return Fail("the tray window is not there");
  if (cmd == "command" && argc == 3) {
    PostMessageW(tray, WM_COMMAND, MAKEWPARAM(std::atoi(argv[2]), 0), 0);
    return 0;
  }
  return Fail("unknown command");
}
