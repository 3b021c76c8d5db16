// The pacing of typed text, the same on every system: which keys of a plan
// go to the system together in one call, and how long to wait between
// calls. Each system's typer only turns the keys of one call into its own
// keyboard events (SendInput records, XTest requests).
//
// The batches are counted in Windows key events, two per UTF-16 code unit,
// so every system sends the same groups of characters with the same pauses.
//
// Thread safety: TypePlan keeps no state of its own and uses its output only
// from the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/status.h"
#include "format/format.h"

namespace quillora::sys {

// One key pressed and released: a character, or the Tab or Enter key.
struct Key {
  enum class Kind : uint8_t { kChar, kTab, kEnter };
  Kind kind = Kind::kChar;
  char32_t ch = 0;  // kChar only: the code point, U+FFFD for an invalid byte

  static Key Char(char32_t c) { return {Kind::kChar, c}; }
  static Key Tab() { return {Kind::kTab, 0}; }
  static Key Enter() { return {Kind::kEnter, 0}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// A character as UTF-16: one code unit, or a surrogate pair (high, low).
struct Utf16Units {
  char16_t units[2] = {0, 0};
  size_t count = 0;
};
// Code points that UTF-16 cannot hold (surrogates, past U+10FFFF) give
// U+FFFD.
Utf16Units ToUtf16(char32_t ch);

// The key events `key` stands for: a down and an up per UTF-16 code unit of
// a character (2 or 4), a down and an up for Tab or Enter (2).
size_t EventCount(const Key& key);

// Without a key delay, a batch goes out once it holds this many events.
inline constexpr size_t kBatchEvents = 64;
inline constexpr int64_t kAfterBatchMs = 2;
// Around Tab and Enter, which programs often act on (moving the focus,
// submitting a form), so the text before them has landed first.
inline constexpr int64_t kBeforeKeyMs = 15;
inline constexpr int64_t kAfterKeyMs = 10;

// Where TypePlan sends keys and how it waits.
class KeyOutput {
 public:
  virtual ~KeyOutput() = default;
  // Presses and releases `keys` (never empty) in order, in one call to the
  // system. An error ends the typing; part of the keys may have been typed.
  virtual Status Send(std::span<const Key> keys) = 0;
  // Waits `ms` (> 0) milliseconds.
  virtual void Pause(int64_t ms) = 0;
};

// Types `steps` into `out`, returning the first error of `out.Send`, after
// which nothing more is sent. "text" steps are typed character by character
// (a byte that does not start a valid UTF-8 sequence is U+FFFD), "tab" and
// "enter" as their keys, other kinds are skipped.
//
// With `key_delay_ms` > 0 every character is its own call followed by that
// pause. Otherwise characters collect until the batch holds kBatchEvents or
// more, which then goes out followed by kAfterBatchMs; a smaller batch stays
// pending, also across the end of a step. Tab and Enter first send what is
// pending, then wait kBeforeKeyMs, go out alone in one call and are followed
// by kAfterKeyMs; the key delay does not apply to them. What is pending at
// the end goes out last, with no pause after it.
Status TypePlan(const std::vector<format::Step>& steps, int64_t key_delay_ms, KeyOutput& out);

}  // namespace quillora::sys
