// printf-style formatting into a std::string.
#pragma once

#include <string>

namespace quillora {

std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quillora
