// The keyboard records of the Windows typer, open to its tests.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/status.h"
#include "sys/typing_plan.h"

namespace quillora::sys {

// Marks every event the typer makes (KEYBDINPUT.dwExtraInfo), so a keyboard
// hook can tell them from a person's typing.
inline constexpr ULONG_PTR kTypingTag = 0x3F17A2C;

// SendInput takes the 64-bit INPUT layout by its size.
static_assert(sizeof(void*) != 8 || sizeof(INPUT) == 40, "INPUT must have the 64-bit Windows layout");

// The events of a character: a Unicode key down and up per UTF-16 code unit
// (a surrogate pair gives high down, high up, low down, low up). Tab and
// Enter: the virtual key down and up with the key's scan code. Every record
// is INPUT_KEYBOARD with time 0 and kTypingTag.
std::vector<INPUT> KeyRecords(std::span<const Key> keys);

// The key that makes a character on a keyboard layout, and the modifiers
// held around it.
struct Stroke {
  enum : BYTE { kShift = 1, kCtrl = 2, kAlt = 4 };  // VkKeyScanExW's shift state
  BYTE vk = 0;
  BYTE held = 0;
};

// The key of `ch` on `layout` with Caps Lock as `caps_lock` says, checked
// with ToUnicodeEx to make exactly `ch` alone; none for a character the
// layout has no key for, makes only by composition (a dead key's own
// character included), or makes only with Ctrl or Alt alone (commands in
// most programs).
std::optional<Stroke> StrokeOf(char32_t ch, HKL layout, bool caps_lock);

// The events of key-press typing: a character with a Stroke is its
// modifiers down, its key down and up (with its scan code and, for an
// extended key, KEYEVENTF_EXTENDEDKEY), its modifiers up; any other as in
// KeyRecords. AltGr is Ctrl and Alt.
std::vector<INPUT> KeyPressRecords(std::span<const Key> keys, HKL layout, bool caps_lock);

// Hands records to the system; SendRecords but in tests.
using RecordSender = std::function<Status(std::vector<INPUT>& records)>;

// Types `keys` by key presses on the layout of the foreground window's
// thread, read once at the start, paced as TypeKeys says. When a call to
// `send` fails, the modifiers its records pressed are released (through
// `send`) before the error returns.
Status TypeKeyPresses(std::span<const Key> keys, int64_t key_delay_ms, const RecordSender& send);

// Hands `records` to SendInput in one call; nothing is called for none. An
// error when SendInput inserts fewer records than given ("Windows blocked
// the typing: ...") or when user32.dll lacks it.
Status SendRecords(std::vector<INPUT>& records);

}  // namespace quillora::sys
