// UTF-8 text, read and written one character at a time: the one decoder
// that every reader of outside text uses.
//
// Reading is strict: overlong forms, surrogates and code points past
// U+10FFFF are invalid, and an invalid sequence takes one byte, so reading
// resumes at the next byte and each bad byte reads as one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One character read from UTF-8 text.
struct Rune {
  char32_t code;  // U+FFFD when `valid` is false
  size_t width;   // bytes it took; 1 for an invalid byte
  bool valid;     // false when the bytes do not start a valid sequence
};

// Reads the character at the start of `s`. REQUIRES: !s.empty().
Rune DecodeRune(std::string_view s);

// Appends `code` as UTF-8. REQUIRES: a code point (<= U+10FFFF) that is not
// a surrogate.
void AppendUtf8(std::string* out, char32_t code);

}  // namespace quillora
