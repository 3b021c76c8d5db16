#include "sys/os_name.h"

namespace quillora::sys {

std::string OSName() { return "windows"; }

}  // namespace quillora::sys
