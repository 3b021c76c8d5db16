/*
 * Turns a list of keys into paced calls to an output. TypeKeys feeds each key to a Pacer, which
 * gathers characters into batches and sends Tab and Enter alone; PasteKeys hands over whole runs
 * of characters instead. Both stop at the first error.
 */
#include "sys/typing_plan.h"

#include <algorithm>

#include "base/utf8.h"

namespace quillora::sys {
namespace {

// The pending batch and the rules for when it goes out.
class Pacer {
 public:
  Pacer(int64_t key_delay_ms, KeyOutput& out) : key_delay_ms_(key_delay_ms), out_(out) {}

  Status Type(const Key& key) { return key.kind == Key::Kind::kChar ? TypeChar(key) : TypeAlone(key); }

  // Sends what is pending, if anything.
  Status Flush() {
    if (pending_.empty()) return Status::OK();
    const Status s = out_.Send(pending_);
    // Cleared even when Send failed: part of the batch may have been typed, so it is never sent
    // again.
    pending_.clear();
    pending_events_ = 0;
    return s;
  }

 private:
  Status TypeChar(const Key& key) {
    pending_.push_back(key);
    pending_events_ += EventCount(key);
    if (key_delay_ms_ > 0) return FlushThenPause(key_delay_ms_);
    // Checked after the whole character is added, so a surrogate pair is never split; a batch can
    // reach 62 + 4 = 66 events but no more.
    if (pending_events_ >= kBatchEvents) return FlushThenPause(kAfterBatchMs);
    return Status::OK();
  }

  Status TypeAlone(const Key& key) {
    if (Status s = Flush(); !s.ok()) return s;
    // Waited even when nothing was pending.
    out_.Pause(kBeforeKeyMs);
    const Key alone[] = {key};
    if (Status s = out_.Send(alone); !s.ok()) return s;
    out_.Pause(kAfterKeyMs);
    return Status::OK();
  }

  Status FlushThenPause(int64_t ms) {
    if (Status s = Flush(); !s.ok()) return s;
    out_.Pause(ms);
    return Status::OK();
  }

  const int64_t key_delay_ms_;
  KeyOutput& out_;
  std::vector<Key> pending_;
  size_t pending_events_ = 0;
};

}  // namespace

char32_t Typable(char32_t ch) {
  if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) return kReplacementChar;
  return ch;
}

Utf16Units ToUtf16(char32_t ch) {
  ch = Typable(ch);
  if (ch < 0x10000) return {{static_cast<char16_t>(ch), 0}, 1};
  const char32_t v = ch - 0x10000;
  // For U+1F600, v is 0xF600: the top bits give 0xD800 + 0x3D = 0xD83D, the low ten 0xDC00 + 0x200
  // = 0xDE00.
  return {{static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))}, 2};
}

size_t EventCount(const Key& key) {
  if (key.kind != Key::Kind::kChar) return 2;
  return 2 * ToUtf16(key.ch).count;
}

Status TypeKeys(std::span<const Key> keys, int64_t key_delay_ms, KeyOutput& out) {
  Pacer pacer(key_delay_ms, out);
  for (const Key& key : keys) {
    if (Status s = pacer.Type(key); !s.ok()) return s;
  }
  // Sends the last partial batch; without this, a text of ten characters would never go out.
  return pacer.Flush();
}

Status NotPastedError() {
  return Status::Error("Quillora can't type: the window in front did not take the pasted text.");
}

Status ClipboardBusyError() { return Status::Error("Quillora can't type: the clipboard is in use by another program."); }

Status PasteKeys(std::span<const Key> keys, PasteOutput& out) {
  while (!keys.empty()) {
    const auto key = std::find_if(keys.begin(), keys.end(), [](const Key& k) { return k.kind != Key::Kind::kChar; });
    // For a, b, Tab, c: run is 2, so two characters are pasted, keys[2] is sent alone and the loop
    // goes on from c.
    const auto run = static_cast<size_t>(key - keys.begin());
    if (run > 0) {
      if (Status s = out.Paste(keys.first(run)); !s.ok()) return s;
    }
    if (key == keys.end()) break;
    out.Pause(kBeforeKeyMs);
    if (Status s = out.Send(keys.subspan(run, 1)); !s.ok()) return s;
    out.Pause(kAfterKeyMs);
    keys = keys.subspan(run + 1);
  }
  return Status::OK();
}

}  // namespace quillora::sys
