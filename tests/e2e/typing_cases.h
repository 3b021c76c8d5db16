// The plans both end-to-end typing checks type, and the text each must
// leave in the receiving window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/format.h"

namespace quillora::e2e {

struct TypingCase {
  const char* name;
  std::vector<format::Step> steps;
  int64_t key_delay_ms;
};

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
