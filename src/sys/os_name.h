// The system's name as the usage counts report it.
#pragma once

#include <string>

namespace quillora::sys {

// "windows" or "linux".
std::string OSName();

}  // namespace quillora::sys
