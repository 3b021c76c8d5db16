// The Windows typer's records as SendInput receives them. The typing itself
// is proven end to end under Wine by tests/e2e.
#include "sys/windows/typer.h"

#include <windows.h>

#include <optional>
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

// Keyboard records, each with the system's own time and our tag.
void ExpectRecords(const std::vector<INPUT>& records, const std::vector<Expected>& expected) {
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
  ExpectRecords(KeyRecords(keys), expected);
}

// The test display has the US layout, which Wine follows.
TEST(StrokeOfTest, KeysAndShiftStatesOnTheUSLayoutWithCapsLockOffAndOn) {
  const HKL layout = GetKeyboardLayout(0);
  const struct {
    char32_t ch;
    bool caps_lock;
    bool keyed;  // the layout has a key for it
    BYTE vk;
    BYTE held;
  } rows[] = {
      {'a', false, true, 'A', 0},
      {'A', false, true, 'A', Stroke::kShift},
      {'a', true, true, 'A', Stroke::kShift},
      {'A', true, true, 'A', 0},
      {'1', true, true, '1', 0},
      {'!', true, true, '1', Stroke::kShift},
      {'@', false, true, '2', Stroke::kShift},
      {' ', false, true, VK_SPACE, 0},
      {0xE9, false, false, 0, 0},     // no key on this layout
      {0x1F600, false, false, 0, 0},  // beyond UTF-16's single units
      {0x01, false, false, 0, 0},     // Ctrl+A: a command, not a character
      {0xD800, false, false, 0, 0},   // types as U+FFFD, which no key makes
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<uint32_t>(row.ch));
    SCOPED_TRACE(row.caps_lock);
    const std::optional<Stroke> stroke = StrokeOf(row.ch, layout, row.caps_lock);
    ASSERT_EQ(stroke.has_value(), row.keyed);
    if (!stroke) continue;
    EXPECT_EQ(stroke->vk, row.vk);
    EXPECT_EQ(stroke->held, row.held);
  }
}

TEST(KeyPressRecordsTest, KeysWithTheirModifiersAndUnicodeForTheRest) {
  const HKL layout = GetKeyboardLayout(0);
  const WORD shift_scan = static_cast<WORD>(MapVirtualKeyW(VK_SHIFT, MAPVK_VK_TO_VSC));
  const WORD a_scan = static_cast<WORD>(MapVirtualKeyW('A', MAPVK_VK_TO_VSC));
  const WORD tab_scan = static_cast<WORD>(MapVirtualKeyW(VK_TAB, MAPVK_VK_TO_VSC));
  ASSERT_NE(shift_scan, 0);
  ASSERT_NE(a_scan, 0);
  const Key keys[] = {Key::Char('A'), Key::Char('a'), Key::Char(0xE9), Key::Tab()};
  const std::vector<Expected> expected = {
      {VK_SHIFT, shift_scan, 0}, {'A', a_scan, 0}, {'A', a_scan, 2}, {VK_SHIFT, shift_scan, 2},  // A
      {'A', a_scan, 0},          {'A', a_scan, 2},                                              // a
      {0, 0xE9, 4},              {0, 0xE9, 6},                                                  // Unicode
      {VK_TAB, tab_scan, 0},     {VK_TAB, tab_scan, 2},
  };
  ExpectRecords(KeyPressRecords(keys, layout, false), expected);
}

TEST(SendRecordsTest, NothingToSendIsNoCallAndNoError) {
  std::vector<INPUT> none;
  EXPECT_TRUE(SendRecords(none).ok());
  EXPECT_TRUE(NewTyper()->Type({}, 0, TypingMethod::kUnicode).ok());
  EXPECT_TRUE(NewTyper()->Type({}, 10, TypingMethod::kUnicode).ok());
}

}  // namespace
}  // namespace quillora::sys
