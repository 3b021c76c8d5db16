#include "sys/typing_plan.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillora::sys {
namespace {

using format::Step;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Step Text(std::string v) { return {"text", std::move(v)}; }
Step Tab() { return {"tab", ""}; }
Step Enter() { return {"enter", ""}; }

// Records every call as "send <events>" or "pause <ms>", and the keys sent.
// The send numbered `refuse_at` (1-based; 0 for none) fails.
class RecordingOutput : public KeyOutput {
 public:
  explicit RecordingOutput(int refuse_at = 0) : refuse_at_(refuse_at) {}

  Status Send(std::span<const Key> keys) override {
    size_t events = 0;
    for (const Key& k : keys) events += EventCount(k);
    calls.push_back("send " + std::to_string(events));
    keys_sent.insert(keys_sent.end(), keys.begin(), keys.end());
    return ++sends_ == refuse_at_ ? refusal : Status::OK();
  }
  void Pause(int64_t ms) override { calls.push_back("pause " + std::to_string(ms)); }

  const Status refusal = Status::Error("refused");
  std::vector<std::string> calls;
  std::vector<Key> keys_sent;

 private:
  int refuse_at_;
  int sends_ = 0;
};

struct PacingCase {
  const char* name;
  std::vector<Step> steps;
  int64_t key_delay_ms;
  std::vector<std::string> calls;
};

std::vector<std::string> Repeat(int times, std::vector<std::string> calls) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), calls.begin(), calls.end());
  return all;
}

const std::string k40(40, 'x');
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600

TEST(TypePlanTest, CallsAndPausesFollowThePlan) {
  const std::vector<PacingCase> cases = {
      {"empty plan", {}, 0, {}},
      {"ten characters go out once, at the end", {Text("0123456789")}, 0, {"send 20"}},
      {"full batch, rest, then Enter",
       {Text(k40), Enter()},
       0,
       {"send 64", "pause 2", "send 16", "pause 15", "send 2", "pause 10"}},
      {"key delay paces each character, not Tab",
       {Text("ab"), Tab()},
       20,
       {"send 2", "pause 20", "send 2", "pause 20", "pause 15", "send 2", "pause 10"}},
      {"character above U+FFFF is four events", {Text(kGrin)}, 0, {"send 4"}},
      {"two Enters are two calls",
       {Enter(), Enter()},
       0,
       {"pause 15", "send 2", "pause 10", "pause 15", "send 2", "pause 10"}},
      {"Tab first still waits before it", {Tab(), Text("a")}, 0, {"pause 15", "send 2", "pause 10", "send 2"}},
      {"surrogate pair crossing the threshold makes 66",
       {Text(std::string(31, 'a') + kGrin + "b")},
       0,
       {"send 66", "pause 2", "send 2"}},
      {"exactly 32 characters send with a pause and nothing after",
       {Text(std::string(32, 'a'))},
       0,
       {"send 64", "pause 2"}},
      {"batch stays pending across steps", {Text("abc"), Text("def")}, 0, {"send 12"}},
      {"batch fills across steps",
       {Text(std::string(20, 'a')), Text(std::string(20, 'b'))},
       0,
       {"send 64", "pause 2", "send 16"}},
      {"other kinds are skipped without pauses", {Text("a"), {"Enter", ""}, {"", ""}, Text("b")}, 0, {"send 4"}},
      {"negative key delay is no delay", {Text("abc")}, -5, {"send 6"}},
      {"key delay with a pair sends it whole", {Text("a" + kGrin)}, 1, {"send 2", "pause 1", "send 4", "pause 1"}},
      {"Enter between texts flushes the first", {Text("ab"), Enter(), Text("c")}, 0,
       {"send 4", "pause 15", "send 2", "pause 10", "send 2"}},
      {"largest text: 256 full batches", {Text(std::string(8192, 'k'))}, 0, Repeat(256, {"send 64", "pause 2"})},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOutput out;
    const Status s = TypePlan(c.steps, c.key_delay_ms, out);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_THAT(out.calls, ElementsAreArray(c.calls));
  }
}

TEST(TypePlanTest, KeysArriveInOrderAsCharacters) {
  RecordingOutput out;
  // "é", an invalid byte, U+1F600, a lone continuation byte, then Tab and Enter.
  ASSERT_TRUE(TypePlan({Text("\xC3\xA9\xFF" + kGrin + "\x80"), Tab(), Text("z"), Enter()}, 0, out).ok());
  EXPECT_THAT(out.keys_sent, ElementsAre(Key::Char(0xE9), Key::Char(0xFFFD), Key::Char(0x1F600), Key::Char(0xFFFD),
                                         Key::Tab(), Key::Char('z'), Key::Enter()));
}

TEST(TypePlanTest, InvalidSequencesReadAsOneReplacementPerByte) {
  struct Case {
    std::string text;
    std::vector<Key> keys;
  };
  const Key fffd = Key::Char(0xFFFD);
  const std::vector<Case> cases = {
      {"\xC0\xAF", {fffd, fffd}},                       // overlong "/"
      {"\xED\xA0\x80", {fffd, fffd, fffd}},             // a surrogate
      {"\xF4\x90\x80\x80", {fffd, fffd, fffd, fffd}},   // past U+10FFFF
      {"\xE2\x82", {fffd, fffd}},                       // cut short
      {"\xE2\x82\xAC", {Key::Char(0x20AC)}},            // "€"
      {"\xF4\x8F\xBF\xBF", {Key::Char(0x10FFFF)}},      // the last code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    RecordingOutput out;
    ASSERT_TRUE(TypePlan({Text(c.text)}, 0, out).ok());
    EXPECT_THAT(out.keys_sent, ElementsAreArray(c.keys));
  }
}

TEST(TypePlanTest, FirstRefusedCallEndsTheTyping) {
  const std::vector<Step> plan = {Text(k40), Enter(), Text("more")};
  struct Case {
    int refuse_at;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {1, {"send 64"}},
      {2, {"send 64", "pause 2", "send 16"}},
      {3, {"send 64", "pause 2", "send 16", "pause 15", "send 2"}},
      {4, {"send 64", "pause 2", "send 16", "pause 15", "send 2", "pause 10", "send 8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse_at);
    RecordingOutput out(c.refuse_at);
    const Status s = TypePlan(plan, 0, out);
    EXPECT_TRUE(s.Is(out.refusal)) << s.message();
    EXPECT_THAT(out.calls, ElementsAreArray(c.calls));
  }
  // With a key delay the refused character is the last thing done.
  RecordingOutput out(2);
  EXPECT_TRUE(TypePlan({Text("abc")}, 5, out).Is(out.refusal));
  EXPECT_THAT(out.calls, ElementsAre("send 2", "pause 5", "send 2"));
}

TEST(ToUtf16Test, UnitsOfCharacters) {
  struct Case {
    char32_t ch;
    std::vector<char16_t> units;
  };
  const std::vector<Case> cases = {
      {U'a', {u'a'}},
      {0xFFFF, {0xFFFF}},
      {0x10000, {0xD800, 0xDC00}},
      {0x1F600, {0xD83D, 0xDE00}},
      {0x10FFFF, {0xDBFF, 0xDFFF}},
      {0xD800, {0xFFFD}},
      {0x110000, {0xFFFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.ch));
    const Utf16Units u = ToUtf16(c.ch);
    EXPECT_EQ(std::vector<char16_t>(u.units, u.units + u.count), c.units);
    EXPECT_EQ(EventCount(Key::Char(c.ch)), 2 * c.units.size());
  }
  EXPECT_EQ(EventCount(Key::Tab()), 2u);
  EXPECT_EQ(EventCount(Key::Enter()), 2u);
}

}  // namespace
}  // namespace quillora::sys
