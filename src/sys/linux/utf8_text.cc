/*
 * Converts text between UTF-8 and Latin-1 and cuts titles to length. The loops that read UTF-8
 * take one rune off the front of the view per pass, by the width DecodeRune reports.
 */
#include "sys/linux/utf8_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace quillora::sys {

std::string CleanText(std::string_view raw, size_t max_units) {
  raw = raw.substr(0, raw.find('\0'));
  std::string out;
  size_t units = 0;
  while (!raw.empty()) {
    const Rune r = DecodeRune(raw);
    // A code point from U+10000 up takes two UTF-16 units: with max_units 3, two such characters
    // need 4, so only the first is kept.
    units += r.code >= 0x10000 ? 2 : 1;
    if (units > max_units) break;
    AppendUtf8(&out, r.code);
    raw.remove_prefix(r.width);
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  // Without the cast, a byte from 0x80 up would turn negative where char is signed; 0xE9 has to
  // become U+00E9.
  for (char c : latin1) AppendUtf8(&out, static_cast<uint8_t>(c));
  return out;
}

std::optional<std::string> Utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const Rune r = DecodeRune(utf8);
    if (r.code > 0xFF) return std::nullopt;
    out += static_cast<char>(r.code);
    utf8.remove_prefix(r.width);
  }
  return out;
}

}  // namespace quillora::sys
