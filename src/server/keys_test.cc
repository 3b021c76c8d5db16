#include "server/keys.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillora::server {
namespace {

using format::Step;
using sys::Key;
using ::testing::ElementsAreArray;

Step Text(std::string v) { return {"text", std::move(v)}; }
const Step kTab = {"tab", ""};
const Step kEnter = {"enter", ""};
const Key kFFFD = Key::Char(0xFFFD);

TEST(KeysOfTest, StepsBecomeKeysInOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Key> keys;
  };
  const std::vector<Case> cases = {
      {"no steps", {}, {}},
      {"characters, invalid bytes, Tab and Enter",
       // "é", an invalid byte, U+1F600, a lone continuation byte.
       {Text("\xC3\xA9\xFF\xF0\x9F\x98\x80\x80"), kTab, Text("z"), kEnter},
       {Key::Char(0xE9), kFFFD, Key::Char(0x1F600), kFFFD, Key::Tab(), Key::Char('z'), Key::Enter()}},
      {"texts of several steps run on", {Text("ab"), Text("c")}, {Key::Char('a'), Key::Char('b'), Key::Char('c')}},
      {"other kinds and empty texts give nothing",
       {Text("a"), {"Enter", ""}, {"", "x"}, {"TAB", ""}, Text(""), {"tab", "ignored"}},
       {Key::Char('a'), Key::Tab()}},
      {"two Enters", {kEnter, kEnter}, {Key::Enter(), Key::Enter()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(KeysOf(c.steps), ElementsAreArray(c.keys));
  }
}

TEST(KeysOfTest, InvalidSequencesReadAsOneReplacementPerByte) {
  struct Case {
    std::string text;
    std::vector<Key> keys;
  };
  const std::vector<Case> cases = {
      {"\xC0\xAF", {kFFFD, kFFFD}},                    // overlong "/"
      {"\xED\xA0\x80", {kFFFD, kFFFD, kFFFD}},         // a surrogate
      {"\xF4\x90\x80\x80", {kFFFD, kFFFD, kFFFD, kFFFD}},  // past U+10FFFF
      {"\xE2\x82", {kFFFD, kFFFD}},                    // cut short
      {"\xE2\x82\xAC", {Key::Char(0x20AC)}},           // "€"
      {"\xF4\x8F\xBF\xBF", {Key::Char(0x10FFFF)}},     // the last code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_THAT(KeysOf({Text(c.text)}), ElementsAreArray(c.keys));
  }
}

}  // namespace
}  // namespace quillora::server
