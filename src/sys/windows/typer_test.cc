// The Windows typer's records as SendInput receives them. The typing itself
// is proven end to end under Wine by tests/e2e.
#include "sys/windows/typer.h"

#include <windows.h>

#include <vector>

#include <gtest/gtest.h>

#include "sys/sys.h"

namespace quillora::sys {
namespace {

struct Expected {
  WORD vk;
  WORD scan;
  DWORD flags;
};

TEST(KeyRecordsTest, EventsOfCharactersAndKeys) {
  const WORD tab_scan = static_cast<WORD>(MapVirtualKeyW(VK_TAB, MAPVK_VK_TO_VSC));
  const WORD enter_scan = static_cast<WORD>(MapVirtualKeyW(VK_RETURN, MAPVK_VK_TO_VSC));
  ASSERT_NE(tab_scan, 0);
  ASSERT_NE(enter_scan, 0);
  const Key keys[] = {Key::Char('a'), Key::Char(0x1F600), Key::Tab(), Key::Char(0xE9), Key::Enter()};
  const std::vector<Expected> expected = {
      {0, 'a', 4},          {0, 'a', 6},                                       // Unicode down, up
      {0, 0xD83D, 4},       {0, 0xD83D, 6},     {0, 0xDE00, 4}, {0, 0xDE00, 6},  // high, then low
      {VK_TAB, tab_scan, 0}, {VK_TAB, tab_scan, 2},                              // key down, key up
      {0, 0xE9, 4},         {0, 0xE9, 6},
      {VK_RETURN, enter_scan, 0}, {VK_RETURN, enter_scan, 2},
  };
  const std::vector<INPUT> records = KeyRecords(keys);
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].type, static_cast<DWORD>(INPUT_KEYBOARD));
    EXPECT_EQ(records[i].ki.wVk, expected[i].vk);
    EXPECT_EQ(records[i].ki.wScan, expected[i].scan);
    EXPECT_EQ(records[i].ki.dwFlags, expected[i].flags);
    EXPECT_EQ(records[i].ki.time, 0u);
    EXPECT_EQ(records[i].ki.dwExtraInfo, static_cast<ULONG_PTR>(0x3F17A2C));
  }
}

TEST(SendRecordsTest, NothingToSendIsNoCallAndNoError) {
  std::vector<INPUT> none;
  EXPECT_TRUE(SendRecords(none).ok());
  EXPECT_TRUE(NewTyper()->Type({}, 0).ok());
  EXPECT_TRUE(NewTyper()->Type({}, 10).ok());
}

}  // namespace
}  // namespace quillora::sys
