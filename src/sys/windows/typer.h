// The keyboard records of the Windows typer, open to its tests.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <windows.h>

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

// Hands `records` to SendInput in one call; nothing is called for none. An
// error when SendInput inserts fewer records than given ("Windows blocked
// the typing: ...") or when user32.dll lacks it.
Status SendRecords(std::vector<INPUT>& records);

}  // namespace quillora::sys
