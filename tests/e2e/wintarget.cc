// A window with a multi-line EDIT control that has the keyboard focus, for
// the Windows typing checks.
//
//   wintarget OUTPUT_FILE [--chars | --no-packet]
//
// The message kDumpMessage (sent by the check) writes the control's text to
// OUTPUT_FILE as UTF-8, with each "\r\n" as "\n", replacing the file.
//
// With --chars the window has no control and takes the focus itself; it
// records each WM_CHAR (Enter's "\r" as "\n"). Wine's EDIT control lays out
// its whole line again for each character, far too slowly for thousands.
//
// With --no-packet the EDIT control never sees a VK_PACKET key (the
// character events of KEYEVENTF_UNICODE), as a virtual machine console
// that follows only real keys.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

constexpr UINT kDumpMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"QuilloraTypingTarget";

HWND edit = nullptr;
bool record_chars = false;
bool drop_packets = false;
std::wstring chars;
std::wstring output_path;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring EditText() {
  const int length = GetWindowTextLengthW(edit);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), length + 1)));
  return text;
}

bool DumpText() {
  const std::wstring text = record_chars ? chars : EditText();
  std::wstring lines;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    lines += text[i];
  }
  const std::string utf8 = Utf8(lines);
  const std::wstring part = output_path + L".part";
  HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) &&
                  written == utf8.size();
  CloseHandle(f);
  return ok && MoveFileExW(part.c_str(), output_path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      if (record_chars) return 0;
      edit = CreateWindowExW(0, L"EDIT", L"",
                             WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | ES_AUTOHSCROLL, 0, 0,
                             400, 300, hwnd, nullptr, GetModuleHandleW(nullptr), nullptr);
      SendMessageW(edit, EM_SETLIMITTEXT, 1 << 20, 0);
      return 0;
    case WM_SETFOCUS:
      if (edit != nullptr) SetFocus(edit);
      return 0;
    case WM_CHAR:
      chars += wp == L'\r' ? L'\n' : static_cast<wchar_t>(wp);
      return 0;
    case kDumpMessage:
      return DumpText() ? 1 : 0;
    case WM_CLOSE:  // taskkill: keep what was typed, then end
      DumpText();
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2 || argc > 3) return 2;
  output_path = argv[1];
  record_chars = argc == 3 && lstrcmpW(argv[2], L"--chars") == 0;
  drop_packets = argc == 3 && lstrcmpW(argv[2], L"--no-packet") == 0;
  LocalFree(argv);

  WNDCLASSW wc = {};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, kClassName, L"Typing target", WS_OVERLAPPEDWINDOW, 0, 0, 420, 340, nullptr,
                              nullptr, instance, nullptr);
  if (hwnd == nullptr) return 1;
  ShowWindow(hwnd, SW_SHOW);
  SetForegroundWindow(hwnd);
  SetFocus(edit != nullptr ? edit : hwnd);
  DumpText();  // an empty file tells a waiting test that the window is up

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    const bool key = msg.message == WM_KEYDOWN || msg.message == WM_KEYUP;
    if (drop_packets && key && msg.wParam == VK_PACKET) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
