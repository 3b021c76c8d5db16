#include "base/strings.h"

#include <cstdarg>
#include <cstdio>

#include "base/utf8.h"

namespace quillora {

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpaceOrTab(char32_t c) { return c == ' ' || c == '\t'; }

bool IsASCIISpace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view Trim(std::string_view s, bool (*blank)(char32_t)) {
  size_t begin = s.size();  // start of the first character kept
  size_t end = 0;           // end of the last character kept
  for (size_t at = 0; at < s.size();) {
    const Rune r = DecodeRune(s.substr(at));
    if (!blank(r.code)) {
      if (begin == s.size()) begin = at;
      end = at + r.width;
    }
    at += r.width;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

}  // namespace quillora
