// Typing on Windows: SendInput into whatever window has the keyboard focus.
// Characters go as KEYEVENTF_UNICODE events carrying their UTF-16 code
// units, so the keyboard layout and Caps Lock play no part; Tab and Enter
// are real keys, since programs act on the virtual key.
#include "sys/windows/typer.h"

#include <memory>

#include "sys/sys.h"
#include "sys/windows/system_dll.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

using SendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);
using MapVirtualKeyWFn = UINT(WINAPI*)(UINT, UINT);

// Bound by name on first use; null when user32.dll lacks them.
struct User32 {
  SendInputFn send_input = nullptr;
  MapVirtualKeyWFn map_virtual_key = nullptr;
};

const User32& BoundUser32() {
  static const User32 functions = [] {
    const HMODULE dll = LoadSystemDll(L"user32.dll");
    return User32{BindFunction<SendInputFn>(dll, "SendInput"),
                  BindFunction<MapVirtualKeyWFn>(dll, "MapVirtualKeyW")};
  }();
  return functions;
}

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

class WinTyper : public Typer {
 public:
  Status Type(const std::vector<Key>& keys, int64_t key_delay_ms) override {
    InputOutput out;
    return TypeKeys(keys, key_delay_ms, out);
  }
};

}  // namespace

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
