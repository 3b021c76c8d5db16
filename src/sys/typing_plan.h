// The pacing of typed keys, the same on every system: which keys go to the
// system together in one call, and how long to wait between calls. Each
// system's typer only turns the keys of one call into its own keyboard
// events (SendInput records, XTest requests).
//
// The batches are counted in Windows key events, two per UTF-16 code unit,
// so every system sends the same groups of characters with the same pauses.
//
// Thread safety: TypeKeys keeps no state of its own and uses its output only
// from the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/status.h"
#include "sys/sys.h"

namespace quillora::sys {

// A character as UTF-16: one code unit, or a surrogate pair (high, low).
struct Utf16Units {
  char16_t units[2] = {0, 0};
  size_t count = 0;
};
// `ch`, or U+FFFD when it is not a Unicode character (a surrogate, past
// U+10FFFF): what a Key::Char types as.
char32_t Typable(char32_t ch);
// Typable(ch) as UTF-16.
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

// Where TypeKeys sends keys and how it waits.
class KeyOutput {
 public:
  virtual ~KeyOutput() = default;
  // Presses and releases `keys` (never empty) in order, in one call to the
  // system. An error ends the typing; part of the keys may have been typed.
  virtual Status Send(std::span<const Key> keys) = 0;
  // Waits `ms` (> 0) milliseconds.
  virtual void Pause(int64_t ms) = 0;
};

// Types `keys` into `out`, returning the first error of `out.Send`, after
// which nothing more is sent.
//
// With `key_delay_ms` > 0 every character is its own call followed by that
// pause. Otherwise characters collect until the batch holds kBatchEvents or
// more, which then goes out followed by kAfterBatchMs; a smaller batch stays
// pending. Tab and Enter first send what is pending, then wait kBeforeKeyMs,
// go out alone in one call and are followed by kAfterKeyMs; the key delay
// does not apply to them. What is pending at the end goes out last, with no
// pause after it.
Status TypeKeys(std::span<const Key> keys, int64_t key_delay_ms, KeyOutput& out);

// Where PasteKeys sends runs of text and keys.
class PasteOutput : public KeyOutput {
 public:
  // Puts `run` (characters only, never empty) where Ctrl+V takes it,
  // presses Ctrl+V and returns once the window has taken the text; an
  // error when it did not.
  virtual Status Paste(std::span<const Key> run) = 0;
};

// The errors of a paste on every system.
Status NotPastedError();       // no window asked for the text in time
Status ClipboardBusyError();   // another program holds the clipboard

// Pastes each run of characters between Tab and Enter keys in one Paste
// (the key delay plays no part); Tab and Enter go as in TypeKeys: after
// kBeforeKeyMs, alone in one Send, followed by kAfterKeyMs. Returns the
// first error, after which nothing more is sent.
Status PasteKeys(std::span<const Key> keys, PasteOutput& out);

}  // namespace quillora::sys
