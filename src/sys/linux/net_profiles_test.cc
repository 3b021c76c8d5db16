// Linux has no network categories: clear errors, nothing runs.
#include <gtest/gtest.h>

#include "sys/net_profiles.h"

namespace quillora::sys {
namespace {

TEST(NetProfilesLinuxTest, QueryAndSwitchAnswerClearErrors) {
  EXPECT_EQ(NetCategories().status().message(), "Linux has no network categories");
  EXPECT_EQ(MakePrivate("192.168.1.20").message(), "Linux has no Public or Private network categories to change");
}

}  // namespace
}  // namespace quillora::sys
