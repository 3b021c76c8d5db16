// Test support: PowerShell's own reading of a single-quoted literal, to
// check that quoted text comes back whole and ends where it should.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillora::sys::testing {

// The length of the quote character (' or U+2018..U+201B in UTF-8) at the
// start of `s`; 0 when there is none.
inline size_t QuoteAt(std::string_view s) {
  if (!s.empty() && s[0] == '\'') return 1;
  if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x98 && static_cast<unsigned char>(s[2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// Reads the single-quoted literal at the start of `script` as PowerShell's
// tokenizer does: any quote character opens and ends it, and a quote
// character followed by another one stands for the second. Gives the
// literal's text and the script after it; none when `script` does not
// start with a quote or the literal is not closed.
inline std::optional<std::pair<std::string, std::string_view>> ReadQuoted(std::string_view script) {
  size_t q = QuoteAt(script);
  if (q == 0) return std::nullopt;
  script.remove_prefix(q);
  std::string text;
  while (!script.empty()) {
    q = QuoteAt(script);
    if (q == 0) {
      text += script[0];
      script.remove_prefix(1);
      continue;
    }
    const size_t next = QuoteAt(script.substr(q));
    if (next == 0) return std::make_pair(text, script.substr(q));
    text.append(script.substr(q, next));
    script.remove_prefix(q + next);
  }
  return std::nullopt;
}

}  // namespace quillora::sys::testing
