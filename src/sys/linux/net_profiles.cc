// Linux has no notion of Public and Private networks.
#include "sys/net_profiles.h"

namespace quillora::sys {

Result<NetProfiles> NetCategories() { return Status::Error("Linux has no network categories"); }

Status MakePrivate(const std::string&) {
  return Status::Error("Linux has no Public or Private network categories to change");
}

}  // namespace quillora::sys
