/*
 * Converts between UTF-8 bytes and code points. Decoding takes the width and the leading bits from
 * the first byte, checks the second against bounds narrowed for that first byte, then shifts in
 * six bits per continuation byte; appending does the reverse.
 */
#include "base/utf8.h"

namespace quillora {

Rune DecodeRune(std::string_view s) {
  // Unsigned, because a plain char may be signed and a byte such as 0xE2 would then compare as
  // below 0x80.
  const auto b0 = static_cast<unsigned char>(s[0]);
  const Rune invalid{kReplacementChar, 1, false};
  if (b0 < 0x80) return {b0, 1, true};

  size_t width;
  char32_t code;
  // Bounds of the second byte; the rest are plain continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of code points below U+0080.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return invalid;
  }
  if (s.size() < width) return invalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  // The bounds lie within 0x80..0xBF, so this also rejects a second byte that is no continuation
  // byte.
  if (b1 < lo || b1 > hi) return invalid;
  code = (code << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    // For E2 82 AC the code goes 0x02, 0x82, 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, width, true};
}

// Nothing is checked here, so the precondition is the caller's to keep. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quillora
