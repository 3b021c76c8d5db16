// Types plans with the Windows typer into the wintarget window and checks
// that its EDIT control holds exactly the plan's text.
//
//   wintyper_check WINTARGET_EXE WORK_DIR           every typing case, each method
//   wintyper_check WINTARGET_EXE WORK_DIR --bench   8192 characters, timed
//   wintyper_check WINTARGET_EXE WORK_DIR --german  the German layout's cases
//                                                   (run with the X layout "de")
//
// Exits 0 when every text matched, 1 otherwise.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "bench_plan.h"
#include "server/keys.h"
#include "sys/sys.h"
#include "sys/windows/typer.h"
#include "typing_cases.h"

namespace {

using namespace quillora;

constexpr UINT kDumpMessage = WM_APP + 1;  // as wintarget.cc

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// How the target window takes the keys (see wintarget.cc).
enum class Mode { kEdit, kChars, kNoPacket };

// A running wintarget with the keyboard focus: on its EDIT control, or in
// kChars on its own window, recording characters.
class Target {
 public:
  Target(const std::string& exe, const std::string& output, Mode mode = Mode::kEdit)
      : output_(output), focus_class_(mode == Mode::kChars ? L"QuilloraTypingTarget" : L"EDIT") {
    const wchar_t* option = mode == Mode::kChars ? L" --chars" : mode == Mode::kNoPacket ? L" --no-packet" : L"";
    std::wstring command = L"\"" + Wide(exe) + L"\" \"" + Wide(output) + L"\"" + option;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_)) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !Focused()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Target() {
    if (process_.hProcess == nullptr) return;
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool ready() const { return window_ != nullptr; }

  // The control's text once `size` bytes have arrived and nothing more came
  // for a moment (or after the time limit).
  std::string WaitForText(size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text = Dump();
    while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      text = Dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Dump();
  }

 private:
  // Whether the target's window is in front with the EDIT control focused;
  // remembers the window once it is.
  bool Focused() {
    HWND w = GetForegroundWindow();
    DWORD pid = 0;
    const DWORD thread = w != nullptr ? GetWindowThreadProcessId(w, &pid) : 0;
    if (pid != process_.dwProcessId) return false;
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    wchar_t cls[64] = {};
    if (!GetGUIThreadInfo(thread, &info) || info.hwndFocus == nullptr ||
        GetClassNameW(info.hwndFocus, cls, 64) == 0 || lstrcmpiW(cls, focus_class_.c_str()) != 0) {
      return false;
    }
    window_ = w;
    return true;
  }

  std::string Dump() {
    DWORD_PTR written = 0;
    if (!SendMessageTimeoutW(window_, kDumpMessage, 0, 0, SMTO_BLOCK, 5000, &written) || written != 1) return {};
    const Result<std::string> text = sys::ReadFile(output_);
    return text.ok() ? *text : std::string();
  }

  std::string output_;
  std::wstring focus_class_;
  PROCESS_INFORMATION process_ = {};
  HWND window_ = nullptr;
};

bool Check(const std::string& name, const std::string& expected, const std::string& got) {
  if (got == expected) {
    std::printf("ok    %s\n", name.c_str());
    return true;
  }
  std::printf("FAIL  %s\n  expected (%zu bytes): %s\n  got      (%zu bytes): %s\n", name.c_str(), expected.size(),
              expected.c_str(), got.size(), got.c_str());
  return false;
}

// Types `steps` into a new target; whether exactly `expected` arrived.
bool TypeInto(const std::string& exe, const std::string& output, Mode mode, const std::string& name,
              const std::vector<format::Step>& steps, int64_t key_delay_ms, sys::TypingMethod method,
              const std::string& expected) {
  Target target(exe, output, mode);
  if (!target.ready()) {
    std::printf("FAIL  %s: the target window did not get the focus\n", name.c_str());
    return false;
  }
  const Status s = sys::NewTyper()->Type(server::KeysOf(steps), key_delay_ms, method);
  if (!s.ok()) {
    std::printf("FAIL  %s: %s\n", name.c_str(), s.message().c_str());
    return false;
  }
  return Check(name, expected, target.WaitForText(expected.size()));
}

bool RunCases(const std::string& exe, const std::string& dir) {
  bool all = true;
  int n = 0;
  for (const sys::TypingMethod method : e2e::kTypingMethods) {
    for (const e2e::TypingCase& c : e2e::TypingCases()) {
      const std::string output = sys::JoinPath(dir, "typed-" + std::to_string(n++) + ".txt");
      all = TypeInto(exe, output, Mode::kEdit, std::string(c.name) + ", " + e2e::MethodName(method), c.steps,
                     c.key_delay_ms, method, e2e::ExpectedText(c.steps)) &&
            all;
    }
  }
  return all;
}

// Whether any modifier key is down.
bool ModifierDown() {
  for (const int vk : {VK_SHIFT, VK_LSHIFT, VK_RSHIFT, VK_CONTROL, VK_LCONTROL, VK_RCONTROL, VK_MENU, VK_LMENU,
                       VK_RMENU}) {
    if (GetAsyncKeyState(vk) & 0x8000) return true;
  }
  return false;
}

// With the X layout "de", which Wine follows in its key tables: the layout
// text arrives exactly by every method; a window that drops VK_PACKET gets
// every character the layout makes with at most Shift by key presses (and
// nothing by Unicode typing, which shows that it drops them); a scan that
// fails after a modifier went down leaves none down.
bool RunGerman(const std::string& exe, const std::string& dir) {
  const HKL layout = GetKeyboardLayout(0);
  const SHORT z = VkKeyScanExW(L'z', layout);
  if (z == -1 || MapVirtualKeyExW(LOBYTE(z), MAPVK_VK_TO_VSC, layout) != 0x15) {
    std::printf("FAIL  the keyboard layout is not German: z is not on the key right of T\n");
    return false;
  }
  bool all = true;
  int n = 0;
  auto output = [&] { return sys::JoinPath(dir, "german-" + std::to_string(n++) + ".txt"); };
  const std::vector<format::Step> layout_steps = e2e::LayoutSteps();
  for (const sys::TypingMethod method : e2e::kTypingMethods) {
    all = TypeInto(exe, output(), Mode::kEdit, std::string("German layout text, ") + e2e::MethodName(method),
                   layout_steps, 0, method, e2e::ExpectedText(layout_steps)) &&
          all;
  }
  const std::vector<format::Step> keyed = {{"text", "Zy#'<>/=?+*-_;:\"&,.abcXYZ019"}, {"tab", ""}, {"text", "Qq"},
                                           {"enter", ""}};
  all = TypeInto(exe, output(), Mode::kNoPacket, "no VK_PACKET: key presses", keyed, 0, sys::TypingMethod::kKeys,
                 e2e::ExpectedText(keyed)) &&
        all;
  all = TypeInto(exe, output(), Mode::kNoPacket, "no VK_PACKET: paste", layout_steps, 0, sys::TypingMethod::kPaste,
                 e2e::ExpectedText(layout_steps)) &&
        all;
  all = TypeInto(exe, output(), Mode::kNoPacket, "no VK_PACKET: Unicode characters are dropped",
                 {{"text", "Zy"}, {"tab", ""}}, 0, sys::TypingMethod::kUnicode, "\t") &&
        all;

  // Fails after the first two events went in: Shift and the key down.
  Target target(exe, output());
  if (!target.ready()) {
    std::printf("FAIL  failing scan: the target window did not get the focus\n");
    return false;
  }
  int calls = 0;
  const sys::RecordSender fail_half_way = [&](std::vector<INPUT>& records) {
    if (calls++ > 0) return sys::SendRecords(records);
    std::vector<INPUT> half(records.begin(), records.begin() + std::min<size_t>(2, records.size()));
    (void)sys::SendRecords(half);
    return Status::Error("half way");
  };
  const std::vector<sys::Key> keys = server::KeysOf({{"text", "ABC"}});
  const Status s = sys::TypeKeyPresses(keys, 0, fail_half_way);
  Sleep(200);
  const bool down = ModifierDown();
  std::printf("%s  failing scan leaves no modifier down (%s)\n", !s.ok() && !down ? "ok  " : "FAIL",
              s.ok() ? "no error" : s.message().c_str());
  return all && !s.ok() && !down;
}

// A clipboard format's bytes; empty when it has none.
std::string ClipboardBytes(UINT format) {
  std::string bytes;
  if (!OpenClipboard(nullptr)) return bytes;
  if (const HANDLE data = GetClipboardData(format)) {
    if (const void* p = GlobalLock(data)) {
      bytes.assign(static_cast<const char*>(p), GlobalSize(data));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return bytes;
}

bool PutOnClipboard(const std::vector<std::pair<UINT, std::string>>& formats) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  bool all = true;
  for (const auto& [format, bytes] : formats) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    void* p = block != nullptr ? GlobalLock(block) : nullptr;
    if (p == nullptr) {
      all = false;
      continue;
    }
    memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(block);
    all = SetClipboardData(format, block) != nullptr && all;
  }
  CloseClipboard();
  return all;
}

// A 2x1 24-bit device-independent bitmap.
std::string TinyDib() {
  BITMAPINFOHEADER h = {};
  h.biSize = sizeof h;
  h.biWidth = 2;
  h.biHeight = 1;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = BI_RGB;
  h.biSizeImage = 8;
  std::string dib(reinterpret_cast<const char*>(&h), sizeof h);
  dib += std::string("\x10\x20\x30\x40\x50\x60\x00\x00", 8);
  return dib;
}

// Paste gives the clipboard back as it was: text and an image.
bool RunClipboard(const std::string& exe, const std::string& dir) {
  const std::wstring before = L"held before \u00e9";
  const std::string text(reinterpret_cast<const char*>(before.c_str()), (before.size() + 1) * sizeof(wchar_t));
  const std::string dib = TinyDib();
  if (!PutOnClipboard({{CF_UNICODETEXT, text}, {CF_DIB, dib}})) {
    std::printf("FAIL  clipboard: cannot fill it\n");
    return false;
  }
  const std::vector<format::Step> steps = {{"text", "pasted 1"}, {"tab", ""}, {"text", "pasted 2"}};
  bool all = TypeInto(exe, sys::JoinPath(dir, "clipboard.txt"), Mode::kEdit, "paste beside a full clipboard", steps,
                      0, sys::TypingMethod::kPaste, e2e::ExpectedText(steps));
  const std::string text_after = ClipboardBytes(CF_UNICODETEXT);
  const std::string dib_after = ClipboardBytes(CF_DIB);
  // GlobalSize may round a block up: compare what was put there.
  const bool same = text_after.substr(0, text.size()) == text && dib_after.substr(0, dib.size()) == dib;
  std::printf("%s  the clipboard holds its text and image again\n", same ? "ok  " : "FAIL");
  all = all && same;

  // A window that takes no paste (it records WM_CHAR only) never asks for
  // the text: the scan is not typed, and the clipboard is given back.
  Target chars(exe, sys::JoinPath(dir, "no-paste.txt"), Mode::kChars);
  if (!chars.ready()) {
    std::printf("FAIL  paste nobody takes: the target window did not get the focus\n");
    return false;
  }
  const Status s = sys::NewTyper()->Type(server::KeysOf({{"text", "never asked"}}), 0, sys::TypingMethod::kPaste);
  const std::string refused = "Quillora can't type: the window in front did not take the pasted text.";
  const bool given_back = ClipboardBytes(CF_UNICODETEXT).substr(0, text.size()) == text;
  std::printf("%s  paste nobody takes: \"%s\", clipboard %s\n", s.message() == refused && given_back ? "ok  " : "FAIL",
              s.message().c_str(), given_back ? "given back" : "not given back");
  all = all && s.message() == refused && given_back;
  return all;
}

bool RunAll(const std::string& exe, const std::string& dir) {
  const bool cases = RunCases(exe, dir);
  const bool clipboard = RunClipboard(exe, dir);
  return cases && clipboard;
}

bool RunBench(const std::string& exe, const std::string& dir) {
  Target target(exe, sys::JoinPath(dir, "bench.txt"), Mode::kChars);
  if (!target.ready()) {
    std::printf("FAIL  bench: the target window did not get the focus\n");
    return false;
  }
  const std::string text = e2e::BenchText(8192);
  const auto start = std::chrono::steady_clock::now();
  const Status s = sys::NewTyper()->Type(server::KeysOf({{"text", text}}), 0, sys::TypingMethod::kUnicode);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    std::printf("FAIL  bench: %s\n", s.message().c_str());
    return false;
  }
  std::printf("%s\n", e2e::BenchReport(text.size(), elapsed.count()).c_str());
  return Check("bench text arrived", text, target.WaitForText(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = sys::Arguments(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: wintyper_check WINTARGET_EXE WORK_DIR [--bench | --german]\n");
    return 2;
  }
  const std::string mode = args.size() > 2 ? args[2] : "";
  const bool ok = mode == "--bench"    ? RunBench(args[0], args[1])
                  : mode == "--german" ? RunGerman(args[0], args[1])
                                       : RunAll(args[0], args[1]);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
