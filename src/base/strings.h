// Small text helpers: printf-style formatting into a std::string,
// comparison without regard to ASCII letter case, and trimming.
#pragma once

#include <string>
#include <string_view>

namespace quillora {

std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether `a` and `b` are equal when ASCII letters A-Z are read as a-z;
// other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Which characters Trim drops at either end of a text.
// Space and tab: the optional white space around HTTP header values.
bool IsSpaceOrTab(char32_t c);
// Space, tab, line feed, vertical tab, form feed and carriage return: the
// C library's isspace in the "C" locale.
bool IsASCIISpace(char32_t c);
// The characters with the Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

// `s` without the characters for which `blank` holds at its start and its
// end. `s` is read as UTF-8 (base/utf8.h); a byte that does not start a
// valid sequence reads as U+FFFD, which none of the rules above counts as
// blank, so it stays where it is.
std::string_view Trim(std::string_view s, bool (*blank)(char32_t));

}  // namespace quillora
