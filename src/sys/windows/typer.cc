// Typing on Windows: SendInput into whatever window has the keyboard focus.
// Unicode typing sends characters as KEYEVENTF_UNICODE events carrying
// their UTF-16 code units, so the keyboard layout and Caps Lock play no
// part. Key-press typing sends the virtual key and scan code that make each
// character on the foreground window's layout, for programs that read only
// real keys (remote desktops, virtual machine consoles, games). Tab and
// Enter are real keys in both, since programs act on the virtual key.
#include "sys/windows/typer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "sys/sys.h"
#include "sys/windows/system_dll.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

using SendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);
using MapVirtualKeyWFn = UINT(WINAPI*)(UINT, UINT);
using MapVirtualKeyExWFn = UINT(WINAPI*)(UINT, UINT, HKL);
using VkKeyScanExWFn = SHORT(WINAPI*)(WCHAR, HKL);
using ToUnicodeExFn = int(WINAPI*)(UINT, UINT, const BYTE*, LPWSTR, int, UINT, HKL);
using GetKeyboardLayoutFn = HKL(WINAPI*)(DWORD);
using GetForegroundWindowFn = HWND(WINAPI*)();
using GetWindowThreadProcessIdFn = DWORD(WINAPI*)(HWND, LPDWORD);
using GetKeyStateFn = SHORT(WINAPI*)(int);

// Bound by name on first use; null when user32.dll lacks them.
struct User32 {
  SendInputFn send_input = nullptr;
  MapVirtualKeyWFn map_virtual_key = nullptr;
  MapVirtualKeyExWFn map_virtual_key_ex = nullptr;
  VkKeyScanExWFn vk_key_scan_ex = nullptr;
  ToUnicodeExFn to_unicode_ex = nullptr;
  GetKeyboardLayoutFn get_keyboard_layout = nullptr;
  GetForegroundWindowFn get_foreground_window = nullptr;
  GetWindowThreadProcessIdFn get_window_thread_process_id = nullptr;
  GetKeyStateFn get_key_state = nullptr;
};

const User32& BoundUser32() {
  static const User32 functions = [] {
    const HMODULE dll = LoadSystemDll(L"user32.dll");
    return User32{BindFunction<SendInputFn>(dll, "SendInput"),
                  BindFunction<MapVirtualKeyWFn>(dll, "MapVirtualKeyW"),
                  BindFunction<MapVirtualKeyExWFn>(dll, "MapVirtualKeyExW"),
                  BindFunction<VkKeyScanExWFn>(dll, "VkKeyScanExW"),
                  BindFunction<ToUnicodeExFn>(dll, "ToUnicodeEx"),
                  BindFunction<GetKeyboardLayoutFn>(dll, "GetKeyboardLayout"),
                  BindFunction<GetForegroundWindowFn>(dll, "GetForegroundWindow"),
                  BindFunction<GetWindowThreadProcessIdFn>(dll, "GetWindowThreadProcessId"),
                  BindFunction<GetKeyStateFn>(dll, "GetKeyState")};
  }();
  return functions;
}

// ToUnicodeEx leaves the keyboard state (a pending dead key above all) as
// it was (Windows 10 1607 on).
constexpr UINT kKeepKeyboardState = 0x4;

const Status& BlockedError() {
  static const Status blocked = Status::Error(
      "Windows blocked the typing: the window in front is running as administrator (or the screen is locked)");
  return blocked;
}

INPUT KeyboardInput(WORD vk, WORD scan, DWORD flags) {
  INPUT in = {};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  in.ki.time = 0;
  in.ki.dwExtraInfo = kTypingTag;
  return in;
}

INPUT UnicodeInput(char16_t unit, bool up) {
  return KeyboardInput(0, unit, KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0));
}

INPUT VkInput(WORD vk, bool up) {
  const MapVirtualKeyWFn map = BoundUser32().map_virtual_key;
  const auto scan = static_cast<WORD>(map != nullptr ? map(vk, MAPVK_VK_TO_VSC) : 0);
  return KeyboardInput(vk, scan, up ? KEYEVENTF_KEYUP : 0);
}

// Pauses on a high-resolution timer where Windows has one (Windows 10
// 1803 on): Sleep waits for the next tick of the system timer, about 16 ms,
// which would make each 2 ms pause several times longer.
class Sleeper {
 public:
  Sleeper() : timer_(CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS)) {}

  void Pause(int64_t ms) {
    if (timer_.valid()) {
      LARGE_INTEGER due;
      due.QuadPart = -ms * 10000;  // relative, in 100 ns units
      if (SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE) &&
          WaitForSingleObject(timer_.get(), INFINITE) == WAIT_OBJECT_0) {
        return;
      }
    }
    Sleep(static_cast<DWORD>(ms));
  }

 private:
  static constexpr DWORD kHighResolution = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  Handle timer_;
};

class InputOutput : public KeyOutput {
 public:
  Status Send(std::span<const Key> keys) override {
    std::vector<INPUT> records = KeyRecords(keys);
    return SendRecords(records);
  }
  void Pause(int64_t ms) override { sleeper_.Pause(ms); }

 private:
  Sleeper sleeper_;
};

// The modifiers (in the order pressed) and what each is sent as.
struct Modifier {
  BYTE bit;
  WORD vk;
};
constexpr Modifier kModifiers[] = {{Stroke::kShift, VK_SHIFT}, {Stroke::kCtrl, VK_CONTROL}, {Stroke::kAlt, VK_MENU}};

// The layout of the foreground window's thread, else this thread's.
HKL ForegroundLayout() {
  const User32& u = BoundUser32();
  if (u.get_keyboard_layout == nullptr) return nullptr;
  DWORD thread = 0;
  if (u.get_foreground_window != nullptr && u.get_window_thread_process_id != nullptr) {
    if (const HWND w = u.get_foreground_window()) thread = u.get_window_thread_process_id(w, nullptr);
  }
  return u.get_keyboard_layout(thread);
}

bool CapsLockOn() {
  const GetKeyStateFn get = BoundUser32().get_key_state;
  return get != nullptr && (get(VK_CAPITAL) & 1) != 0;
}

// Whether `stroke` makes exactly `ch` alone on `layout`.
bool Makes(Stroke stroke, char16_t ch, HKL layout, bool caps_lock) {
  const User32& u = BoundUser32();
  if (u.to_unicode_ex == nullptr || u.map_virtual_key_ex == nullptr) return false;
  BYTE state[256] = {};
  if (stroke.held & Stroke::kShift) state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
  if (stroke.held & Stroke::kCtrl) state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
  if (stroke.held & Stroke::kAlt) state[VK_MENU] = state[VK_LMENU] = 0x80;
  if (caps_lock) state[VK_CAPITAL] = 0x01;
  const UINT scan = u.map_virtual_key_ex(stroke.vk, MAPVK_VK_TO_VSC, layout);
  wchar_t out[8] = {};
  const int n = u.to_unicode_ex(stroke.vk, scan, state, out, 8, kKeepKeyboardState, layout);
  return n == 1 && out[0] == static_cast<wchar_t>(ch);
}

INPUT StrokeInput(WORD vk, HKL layout, bool up) {
  const MapVirtualKeyExWFn map = BoundUser32().map_virtual_key_ex;
  const UINT scan = map != nullptr ? map(vk, MAPVK_VK_TO_VSC_EX, layout) : 0;
  const bool extended = (scan & 0xFF00) == 0xE000 || (scan & 0xFF00) == 0xE100;
  return KeyboardInput(vk, static_cast<WORD>(scan & 0xFF),
                       (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0));
}

void AppendStroke(Stroke stroke, HKL layout, std::vector<INPUT>& records) {
  for (const Modifier& m : kModifiers) {
    if (stroke.held & m.bit) records.push_back(StrokeInput(m.vk, layout, false));
  }
  records.push_back(StrokeInput(stroke.vk, layout, false));
  records.push_back(StrokeInput(stroke.vk, layout, true));
  for (auto m = std::rbegin(kModifiers); m != std::rend(kModifiers); ++m) {
    if (stroke.held & m->bit) records.push_back(StrokeInput(m->vk, layout, true));
  }
}

// Releases for every modifier that `records` press.
std::vector<INPUT> ModifierReleases(const std::vector<INPUT>& records) {
  std::vector<INPUT> releases;
  for (const Modifier& m : kModifiers) {
    const bool pressed = std::any_of(records.begin(), records.end(), [&](const INPUT& in) {
      return in.ki.wVk == m.vk && (in.ki.dwFlags & KEYEVENTF_KEYUP) == 0;
    });
    if (pressed) releases.push_back(VkInput(m.vk, true));
  }
  return releases;
}

class KeyPressOutput : public KeyOutput {
 public:
  explicit KeyPressOutput(const RecordSender& send)
      : send_(send), layout_(ForegroundLayout()), caps_lock_(CapsLockOn()) {}

  Status Send(std::span<const Key> keys) override {
    std::vector<INPUT> records = KeyPressRecords(keys, layout_, caps_lock_);
    const Status s = send_(records);
    if (!s.ok()) {
      // Part of the records may have gone in: no modifier stays down.
      std::vector<INPUT> releases = ModifierReleases(records);
      (void)send_(releases);
    }
    return s;
  }
  void Pause(int64_t ms) override { sleeper_.Pause(ms); }

 private:
  const RecordSender& send_;
  const HKL layout_;
  const bool caps_lock_;
  Sleeper sleeper_;
};

// ---- Paste ----

// How long the window in front has to ask for pasted text, and how long the
// clipboard may stay busy (another program reading it) before it counts as
// unavailable.
constexpr DWORD kPasteTakenMs = 2000;
constexpr DWORD kClipboardBusyMs = 1000;


// Opens the clipboard for `owner`, waiting while another program has it.
bool OpenClipboardFor(HWND owner) {
  const ULONGLONG deadline = GetTickCount64() + kClipboardBusyMs;
  while (!OpenClipboard(owner)) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(5);
  }
  return true;
}

// A memory block for SetClipboardData holding `bytes`; null when none can
// be had.
HGLOBAL GlobalCopy(const void* bytes, size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  if (void* p = GlobalLock(block)) {
    if (size > 0) memcpy(p, bytes, size);
    GlobalUnlock(block);
    return block;
  }
  GlobalFree(block);
  return nullptr;
}

// Formats whose data is a GDI or other handle, not memory.
bool HandleFormat(UINT format) {
  switch (format) {
    case CF_BITMAP:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_ENHMETAFILE:
    case CF_OWNERDISPLAY:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
      return true;
    default:
      return format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST;
  }
}

struct SavedFormat {
  UINT format;
  std::string bytes;
};

// Every format on the open clipboard whose data can be copied as memory.
std::vector<SavedFormat> CopyClipboard() {
  std::vector<SavedFormat> saved;
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
    if (HandleFormat(f)) continue;
    const HANDLE data = GetClipboardData(f);
    if (data == nullptr) continue;
    const SIZE_T size = GlobalSize(data);
    const void* p = GlobalLock(data);
    if (p == nullptr) continue;
    saved.push_back({f, std::string(static_cast<const char*>(p), size)});
    GlobalUnlock(data);
  }
  return saved;
}

// The clipboard text of a run, terminated.
std::wstring RunText(std::span<const Key> run) {
  std::wstring text;
  for (const Key& key : run) {
    const Utf16Units u = ToUtf16(key.ch);
    for (size_t i = 0; i < u.count; ++i) text += static_cast<wchar_t>(u.units[i]);
  }
  return text;
}

// Pastes through the clipboard, offering the text by delayed rendering on a
// window of this thread, so the clipboard is given back only after the
// window in front has read the text. What the clipboard held is copied
// once at the start and put back after every paste, and at the end.
class ClipboardOutput : public PasteOutput {
 public:
  ClipboardOutput() {
    static const ATOM cls = [] {
      WNDCLASSEXW wc = {};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = WindowProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QuilloraPasteOwner";
      return RegisterClassExW(&wc);
    }();
    if (cls != 0) {
      window_ = CreateWindowExW(0, L"QuilloraPasteOwner", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    }
    if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~ClipboardOutput() override {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  ClipboardOutput(const ClipboardOutput&) = delete;
  ClipboardOutput& operator=(const ClipboardOutput&) = delete;

  // Copies what the clipboard holds now.
  Status Start() {
    if (window_ == nullptr) return Status::Error("Quillora can't type: no window for the clipboard.");
    if (!OpenClipboardFor(window_)) return ClipboardBusyError();
    saved_ = CopyClipboard();
    CloseClipboard();
    return Status::OK();
  }

  Status Paste(std::span<const Key> run) override {
    text_ = RunText(run);
    rendered_ = false;
    if (!OpenClipboardFor(window_)) return ClipboardBusyError();
    EmptyClipboard();
    SetClipboardData(CF_UNICODETEXT, nullptr);  // rendered on request
    offered_ = true;
    MarkPrivate();
    CloseClipboard();
    std::vector<INPUT> ctrl_v = {VkInput(VK_CONTROL, false), VkInput('V', false), VkInput('V', true),
                                 VkInput(VK_CONTROL, true)};
    Status s = SendRecords(ctrl_v);
    if (!s.ok()) {
      std::vector<INPUT> release = {VkInput(VK_CONTROL, true)};
      (void)SendRecords(release);
    } else if (!WaitForRender()) {
      s = NotPastedError();
    }
    const Status restored = Restore();
    return s.ok() ? restored : s;
  }

  Status Send(std::span<const Key> keys) override {
    std::vector<INPUT> records = KeyRecords(keys);
    return SendRecords(records);
  }
  void Pause(int64_t ms) override { sleeper_.Pause(ms); }

 private:
  // Windows keeps text so marked out of the clipboard history and the
  // cloud clipboard.
  static void MarkPrivate() {
    static const UINT exclude = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
    static const UINT history = RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
    static const UINT cloud = RegisterClipboardFormatW(L"CanUploadToCloudClipboard");
    const DWORD no = 0;
    for (const UINT f : {history, cloud}) {
      if (f == 0) continue;
      if (HGLOBAL block = GlobalCopy(&no, sizeof no); block != nullptr && !SetClipboardData(f, block)) GlobalFree(block);
    }
    if (exclude != 0) {
      if (HGLOBAL block = GlobalCopy(&no, 0); block != nullptr && !SetClipboardData(exclude, block)) GlobalFree(block);
    }
  }

  // Serves this thread's messages until the text was rendered, or the time
  // is up.
  bool WaitForRender() {
    const ULONGLONG deadline = GetTickCount64() + kPasteTakenMs;
    while (!rendered_) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return true;
  }

  // Puts back what the clipboard held. Opening it waits while the window
  // in front still reads the text.
  Status Restore() {
    if (!OpenClipboardFor(window_)) return ClipboardBusyError();
    EmptyClipboard();
    offered_ = false;
    for (const SavedFormat& f : saved_) {
      if (HGLOBAL block = GlobalCopy(f.bytes.data(), f.bytes.size()); block != nullptr) {
        if (!SetClipboardData(f.format, block)) GlobalFree(block);
      }
    }
    CloseClipboard();
    return Status::OK();
  }

  // Only while the text is on offer: the owner of what was put back is
  // asked too (Wine asks when the window goes).
  void Render() {
    if (!offered_) return;
    const size_t bytes = (text_.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL block = GlobalCopy(text_.c_str(), bytes); block != nullptr) {
      if (SetClipboardData(CF_UNICODETEXT, block)) {
        rendered_ = true;
      } else {
        GlobalFree(block);
      }
    }
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<ClipboardOutput*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && msg == WM_RENDERFORMAT && wp == CF_UNICODETEXT) {
      self->Render();  // the clipboard is open already
      return 0;
    }
    if (self != nullptr && msg == WM_RENDERALLFORMATS) {
      if (OpenClipboard(hwnd)) {
        if (GetClipboardOwner() == hwnd) self->Render();
        CloseClipboard();
      }
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND window_ = nullptr;
  std::vector<SavedFormat> saved_;
  std::wstring text_;
  bool offered_ = false;   // the clipboard holds text_ unrendered
  bool rendered_ = false;
  Sleeper sleeper_;
};

Status PasteThroughClipboard(std::span<const Key> keys) {
  if (keys.empty()) return Status::OK();
  ClipboardOutput out;
  if (Status s = out.Start(); !s.ok()) return s;
  return PasteKeys(keys, out);
}

class WinTyper : public Typer {
 public:
  Status Type(const std::vector<Key>& keys, int64_t key_delay_ms, TypingMethod method) override {
    if (method == TypingMethod::kKeys) return TypeKeyPresses(keys, key_delay_ms, SendRecords);
    if (method == TypingMethod::kPaste) return PasteThroughClipboard(keys);
    InputOutput out;
    return TypeKeys(keys, key_delay_ms, out);
  }
};

}  // namespace

std::optional<Stroke> StrokeOf(char32_t ch, HKL layout, bool caps_lock) {
  const VkKeyScanExWFn scan = BoundUser32().vk_key_scan_ex;
  ch = Typable(ch);
  if (scan == nullptr || ch < 0x20 || ch > 0xFFFF) return std::nullopt;
  const SHORT found = scan(static_cast<WCHAR>(ch), layout);
  if (found == -1) return std::nullopt;
  const Stroke stroke{LOBYTE(found), HIBYTE(found)};
  constexpr BYTE kAltGr = Stroke::kCtrl | Stroke::kAlt;
  const BYTE level = stroke.held & ~Stroke::kShift;
  if (level != 0 && level != kAltGr) return std::nullopt;
  // The shift state is the one without Caps Lock; with it on, a letter
  // takes the other.
  for (const BYTE held : {stroke.held, static_cast<BYTE>(stroke.held ^ Stroke::kShift)}) {
    if (Makes({stroke.vk, held}, static_cast<char16_t>(ch), layout, caps_lock)) return Stroke{stroke.vk, held};
  }
  return std::nullopt;
}

std::vector<INPUT> KeyPressRecords(std::span<const Key> keys, HKL layout, bool caps_lock) {
  std::vector<INPUT> records;
  records.reserve(keys.size() * 4);
  for (const Key& key : keys) {
    const std::optional<Stroke> stroke =
        key.kind == Key::Kind::kChar ? StrokeOf(key.ch, layout, caps_lock) : std::nullopt;
    if (stroke) {
      AppendStroke(*stroke, layout, records);
    } else {
      const std::vector<INPUT> own = KeyRecords(std::span<const Key>(&key, 1));
      records.insert(records.end(), own.begin(), own.end());
    }
  }
  return records;
}

Status TypeKeyPresses(std::span<const Key> keys, int64_t key_delay_ms, const RecordSender& send) {
  KeyPressOutput out(send);
  return TypeKeys(keys, key_delay_ms, out);
}

std::vector<INPUT> KeyRecords(std::span<const Key> keys) {
  std::vector<INPUT> records;
  records.reserve(keys.size() * 4);
  for (const Key& key : keys) {
    if (key.kind == Key::Kind::kChar) {
      const Utf16Units u = ToUtf16(key.ch);
      for (size_t i = 0; i < u.count; ++i) {
        records.push_back(UnicodeInput(u.units[i], false));
        records.push_back(UnicodeInput(u.units[i], true));
      }
    } else {
      const WORD vk = key.kind == Key::Kind::kTab ? VK_TAB : VK_RETURN;
      records.push_back(VkInput(vk, false));
      records.push_back(VkInput(vk, true));
    }
  }
  return records;
}

Status SendRecords(std::vector<INPUT>& records) {
  if (records.empty()) return Status::OK();
  const SendInputFn send_input = BoundUser32().send_input;
  if (send_input == nullptr) return Status::Error("Quillora can't type: this Windows has no SendInput.");
  const auto count = static_cast<UINT>(records.size());
  if (send_input(count, records.data(), sizeof(INPUT)) != count) return BlockedError();
  return Status::OK();
}

std::unique_ptr<Typer> NewTyper() { return std::make_unique<WinTyper>(); }

}  // namespace quillora::sys
