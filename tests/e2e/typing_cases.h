// The plans both end-to-end typing checks type, and the text each must
// leave in the receiving window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/format.h"
#include "sys/sys.h"

namespace quillora::e2e {

struct TypingCase {
  const char* name;
  std::vector<format::Step> steps;
  int64_t key_delay_ms;
};

// Every typing method.
inline constexpr sys::TypingMethod kTypingMethods[] = {sys::TypingMethod::kUnicode, sys::TypingMethod::kKeys,
                                                       sys::TypingMethod::kPaste};

inline const char* MethodName(sys::TypingMethod m) {
  switch (m) {
    case sys::TypingMethod::kKeys:
      return "key presses";
    case sys::TypingMethod::kPaste:
      return "paste";
    case sys::TypingMethod::kUnicode:
      break;
  }
  return "Unicode characters";
}

// A text that needs Shift, AltGr, dead keys, and characters on no key of
// the us, de and fr layouts, then Tab and Enter.
inline std::vector<format::Step> LayoutSteps() {
  return {{"text", "HA112 @\xE2\x82\xAC|{}[]\\~^\xC2\xB0\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9 \xCE\xA9 \xF0\x9F\x98\x80"},
          {"tab", ""},
          {"enter", ""}};
}

// Tab arrives as "\t", Enter as "\n".
inline std::string ExpectedText(const std::vector<format::Step>& steps) {
  std::string text;
  for (const format::Step& s : steps) text += s.t == "tab" ? "\t" : s.t == "enter" ? "\n" : s.v;
  return text;
}

// `count` distinct CJK characters, more than a keyboard map has free keys.
inline std::string ManyCjkCharacters(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const char32_t cp = 0x4E00 + i * 7;
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return text;
}

inline std::vector<TypingCase> TypingCases() {
  using format::Step;
  const Step tab{"tab", ""};
  const Step enter{"enter", ""};
  std::string ascii;
  for (char c = 0x20; c < 0x7F; ++c) ascii += c;
  return {
      {"every printable ASCII character", {{"text", ascii}}, 0},
      {"accented letters", {{"text", "\xC3\xA9t\xC3\xA9 \xC3\x80 \xC3\xBC\xC3\xB1 \xC3\x87\xC5\x92\xC5\x93 \xE2\x82\xAC"}}, 0},
      {"characters above U+FFFF", {{"text", "a\xF0\x9F\x98\x80" "b\xF0\x9D\x84\x9E"}}, 0},
      {"text, Tab, text, Enter", {{"text", "Name"}, tab, {"text", "4006381333931"}, enter}, 0},
      {"key delay 15", {{"text", "Ab\xC3\xA9"}, tab, {"text", "9"}, enter}, 15},
      {"long mixed text over many batches",
       {{"text", std::string(100, 'x') + "Z\xC3\xA9" + std::string(100, 'Q') + "\xF0\x9F\x98\x80"}, enter, enter},
       0},
      {"more distinct characters than free keys", {{"text", ManyCjkCharacters(300)}}, 0},
  };
}

}  // namespace quillora::e2e
