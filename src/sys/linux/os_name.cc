#include "sys/os_name.h"

namespace quillora::sys {

std::string OSName() { return "linux"; }

}  // namespace quillora::sys
