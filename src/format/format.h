// Scan formatting: turns what a phone sends with a scan (the scanned code
// and its optional typing steps) into the checked, cleaned list of steps
// that the typer types, and renders such a list as a one-line preview for
// the scan log and the phone's answer.
//
// The phone sends the whole typing plan: every character to type, the code
// included, stands in "text" steps, and each Tab or Enter press is a step of
// its own. The code is only the fallback plan when no usable step was sent.
//
// Texts are UTF-8. Wherever a text is read character by character, a byte
// that does not start a valid UTF-8 sequence reads as U+FFFD, which the
// cleaners drop; only Validate refuses invalid UTF-8.
//
// Thread safety: every operation is a pure function of its arguments and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/status.h"
#include "base/utf8.h"

namespace quillora::format {

// The step kinds, compared byte for byte ("Enter" is not a kind).
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kTab = "tab";
inline constexpr std::string_view kEnter = "enter";

// One typing step: kind `t` and, for "text", the characters `v` to type.
// Steps made by Plan have an empty `v` unless they are "text".
struct Step {
  std::string t;
  std::string v;

  friend bool operator==(const Step&, const Step&) = default;
};

// Fixed limits of what a phone may send, counted before cleaning.
inline constexpr size_t kMaxCodeBytes = 4096;  // bytes of the code
inline constexpr size_t kMaxSteps = 32;        // steps of any kind
inline constexpr size_t kMaxTextBytes = 8192;  // bytes of `v` over all "text" steps

// Checks a scan as received. Returns success, or the first failure in this
// order, with one of these messages (handed to the phone unchanged):
//   "code too long"         the code exceeds kMaxCodeBytes
//   "code is not UTF-8"
//   "too many steps"        more than kMaxSteps steps
//   then each step in order:
//   "text is not UTF-8"     a "text" step's `v`
//   "unknown step <kind>"   any kind but text, tab, enter; the kind as sent
//                           (an empty kind leaves the trailing blank)
//   "text too long"         after all steps, "text" bytes exceed kMaxTextBytes
// The `v` of "tab" and "enter" steps is not looked at.
Status Validate(std::string_view code, const std::vector<Step>& steps);

// The text without control characters (every code point below 32, 127 and
// U+FFFD, invalid bytes included); the C1 controls U+0080..U+009F are kept.
// Surrounding white space is kept. Never fails; the result is valid UTF-8.
std::string StripControl(std::string_view text);

// StripControl, then leading and trailing Unicode White_Space removed
// (white space inside stays). Used for the code and for names.
std::string Clean(std::string_view code);

// The list of steps to type; it may be empty. Walks `steps` in order: a
// "text" step's `v` is StripControl'ed, dropped when empty, else appended
// to the plan's last step when that is "text" (so adjacent text merges, also
// across a dropped step) or added as a new step; "tab" and "enter" are added
// as they are with an empty `v`, never merged; other kinds are dropped.
// When that leaves no step, the plan is the one "text" step of Clean(code),
// or empty when that is empty. Accepts any input; run Validate first to
// hold the limits.
std::vector<Step> Plan(std::string_view code, const std::vector<Step>& steps);

// The one-line rendering of a plan, for people only, never parsed back:
// "text" as its `v` unchanged, "enter" as a blank and U+23CE, "tab" as a
// blank, U+21E5 and a blank, other kinds as nothing; then leading and
// trailing white space removed as by Clean.
std::string Preview(const std::vector<Step>& steps);

// The step as the phone protocol writes it: {"t":kind,"v":text}, with "v"
// left out when empty.
Json ToJson(const Step& step);

}  // namespace quillora::format
