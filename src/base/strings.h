// Small text helpers: printf-style formatting into a std::string, and
// comparison without regard to ASCII letter case.
#pragma once

#include <string>
#include <string_view>

namespace quillora {

std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether `a` and `b` are equal when ASCII letters A-Z are read as a-z;
// other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace quillora
