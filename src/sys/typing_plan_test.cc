/*
 * Checks the pacing of typed and pasted keys without a keyboard: recording outputs write down each
 * Send, Pause and Paste as a short string, and the tests compare that list with the expected one.
 * Pauses are only recorded, so no test waits. The outputs can also refuse a chosen call, to show
 * that nothing follows an error. The UTF-16 conversion, on which the event counts rest, is checked
 * on its own.
 */
#include "sys/typing_plan.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillora::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One character key per code point of `text`.
std::vector<Key> Chars(std::u32string_view text) {
  std::vector<Key> keys;
  for (char32_t c : text) keys.push_back(Key::Char(c));
  return keys;
}
// The same character `count` times: Chars(40, 'x') is 80 events, one full batch of 64 and 16 left
// over.
std::vector<Key> Chars(size_t count, char32_t c) { return Chars(std::u32string(count, c)); }
// `parts` one after the other.
std::vector<Key> Join(std::initializer_list<std::vector<Key>> parts) {
  std::vector<Key> keys;
  for (const std::vector<Key>& p : parts) keys.insert(keys.end(), p.begin(), p.end());
  return keys;
}
// Kept as one-key lists so that Join takes them next to Chars.
const std::vector<Key> kTab = {Key::Tab()};
const std::vector<Key> kEnter = {Key::Enter()};

// Records every call as "send <events>" or "pause <ms>", and the keys sent.
// The send numbered `refuse_at` (1-based; 0 for none) fails.
class RecordingOutput : public KeyOutput {
 public:
  explicit RecordingOutput(int refuse_at = 0) : refuse_at_(refuse_at) {}

  Status Send(std::span<const Key> keys) override {
    size_t events = 0;
    for (const Key& k : keys) events += EventCount(k);
    // Recorded before the refusal is decided, so a refused send still shows up in `calls`.
    calls.push_back("send " + std::to_string(events));
    keys_sent.insert(keys_sent.end(), keys.begin(), keys.end());
    // sends_ is already 1 at the first comparison, so a refuse_at_ of 0 matches nothing.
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
  std::vector<Key> keys;
  int64_t key_delay_ms;
  std::vector<std::string> calls;
};

// Two calls repeated 256 times make the 512 entries expected for the largest text.
std::vector<std::string> Repeat(int times, std::vector<std::string> calls) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), calls.begin(), calls.end());
  return all;
}

constexpr char32_t kGrin = 0x1F600;

// In the full-batch row 32 of the 40 characters make 64 events, and the other 8 go out as 16 when
// Enter flushes them. In the surrogate pair row 31 characters make 62 events, still under the
// limit, and the pair's four bring the batch to 66. The largest text is 8192 * 2 / 64 = 256
// batches and leaves nothing for the final flush.
TEST(TypeKeysTest, CallsAndPausesFollowTheKeys) {
  const std::vector<PacingCase> cases = {
      {"no keys", {}, 0, {}},
      {"ten characters go out once, at the end", Chars(U"0123456789"), 0, {"send 20"}},
      {"full batch, rest, then Enter",
       Join({Chars(40, 'x'), kEnter}),
       0,
       {"send 64", "pause 2", "send 16", "pause 15", "send 2", "pause 10"}},
      {"key delay paces each character, not Tab",
       Join({Chars(U"ab"), kTab}),
       20,
       {"send 2", "pause 20", "send 2", "pause 20", "pause 15", "send 2", "pause 10"}},
      {"character above U+FFFF is four events", {Key::Char(kGrin)}, 0, {"send 4"}},
      {"two Enters are two calls",
       Join({kEnter, kEnter}),
       0,
       {"pause 15", "send 2", "pause 10", "pause 15", "send 2", "pause 10"}},
      {"Tab first still waits before it", Join({kTab, Chars(U"a")}), 0, {"pause 15", "send 2", "pause 10", "send 2"}},
      {"surrogate pair crossing the threshold makes 66",
       Join({Chars(31, 'a'), {Key::Char(kGrin)}, Chars(U"b")}),
       0,
       {"send 66", "pause 2", "send 2"}},
      {"exactly 32 characters send with a pause and nothing after", Chars(32, 'a'), 0, {"send 64", "pause 2"}},
      {"a batch fills from several runs of characters", Join({Chars(20, 'a'), Chars(20, 'b')}), 0,
       {"send 64", "pause 2", "send 16"}},
      {"negative key delay is no delay", Chars(U"abc"), -5, {"send 6"}},
      {"key delay with a pair sends it whole", Chars(U"a\U0001F600"), 1, {"send 2", "pause 1", "send 4", "pause 1"}},
      {"Enter between characters flushes the first", Join({Chars(U"ab"), kEnter, Chars(U"c")}), 0,
       {"send 4", "pause 15", "send 2", "pause 10", "send 2"}},
      {"largest text: 256 full batches", Chars(8192, 'k'), 0, Repeat(256, {"send 64", "pause 2"})},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOutput out;
    const Status s = TypeKeys(c.keys, c.key_delay_ms, out);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_THAT(out.calls, ElementsAreArray(c.calls));
  }
}

// Looks at the keys rather than the calls. The characters before Tab are 2 + 2 + 4 + 2 = 10
// events, so it is Tab that sends them, and a U+FFFD in the text must arrive like any other
// character.
TEST(TypeKeysTest, KeysArriveInOrderUnchanged) {
  RecordingOutput out;
  const std::vector<Key> keys = Join({Chars(U"\u00E9\uFFFD\U0001F600\uFFFD"), kTab, Chars(U"z"), kEnter});
  ASSERT_TRUE(TypeKeys(keys, 0, out).ok());
  EXPECT_THAT(out.keys_sent, ElementsAre(Key::Char(0xE9), Key::Char(0xFFFD), Key::Char(0x1F600), Key::Char(0xFFFD),
                                         Key::Tab(), Key::Char('z'), Key::Enter()));
}

// The four sends are the full batch, the 8 characters left, Enter and the 4 of "more". Each row
// refuses one of them, and its list ends with that send: no pause after it and no later key.
TEST(TypeKeysTest, FirstRefusedCallEndsTheTyping) {
  const std::vector<Key> keys = Join({Chars(40, 'x'), kEnter, Chars(U"more")});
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
    const Status s = TypeKeys(keys, 0, out);
    EXPECT_TRUE(s.Is(out.refusal)) << s.message();
    EXPECT_THAT(out.calls, ElementsAreArray(c.calls));
  }
  // With a key delay the refused character is the last thing done.
  RecordingOutput out(2);
  // The second character is refused, so its pause is missing and the third is never sent.
  EXPECT_TRUE(TypeKeys(Chars(U"abc"), 5, out).Is(out.refusal));
  EXPECT_THAT(out.calls, ElementsAre("send 2", "pause 5", "send 2"));
}

// The rows sit on the edges: 0xFFFF is the last single unit, 0x10000 the first pair and 0x10FFFF
// the last. A lone surrogate and a value past the end both become 0xFFFD, one unit and so two
// events.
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
    // Only the first `count` units are compared; a single unit leaves a zero in the second place.
    EXPECT_EQ(std::vector<char16_t>(u.units, u.units + u.count), c.units);
    EXPECT_EQ(EventCount(Key::Char(c.ch)), 2 * c.units.size());
  }
  EXPECT_EQ(EventCount(Key::Tab()), 2u);
  EXPECT_EQ(EventCount(Key::Enter()), 2u);
}

// RecordingOutput that also records each paste as "paste <characters>".
class RecordingPaste : public PasteOutput {
 public:
  // Refusals are counted over pastes alone; keys_ is built without one, so Send here never fails.
  explicit RecordingPaste(int refuse_paste_at = 0) : refuse_at_(refuse_paste_at) {}
  Status Paste(std::span<const Key> run) override {
    keys_.calls.push_back("paste " + std::to_string(run.size()));
    keys_.keys_sent.insert(keys_.keys_sent.end(), run.begin(), run.end());
    return ++pastes_ == refuse_at_ ? Status::Error("not taken") : Status::OK();
  }
  Status Send(std::span<const Key> keys) override { return keys_.Send(keys); }
  void Pause(int64_t ms) override { keys_.Pause(ms); }
  const std::vector<std::string>& calls() const { return keys_.calls; }
  const std::vector<Key>& sent() const { return keys_.keys_sent; }

 private:
  RecordingOutput keys_;
  int refuse_at_;
  int pastes_ = 0;
};

// Pastes count characters while sends count events, so U+1F600 between two letters is "paste 3".
// Batches play no part: 5000 characters are still one call.
TEST(PasteKeysTest, EachRunIsOnePasteAndTabAndEnterAreKeysBetween) {
  const struct {
    const char* name;
    std::vector<Key> keys;
    std::vector<std::string> calls;
  } rows[] = {
      {"nothing", {}, {}},
      {"one run, however long", Chars(5000, 'x'), {"paste 5000"}},
      {"run, Tab, run, Enter",
       Join({Chars(U"Name"), kTab, Chars(U"4006381333931"), kEnter}),
       {"paste 4", "pause 15", "send 2", "pause 10", "paste 13", "pause 15", "send 2", "pause 10"}},
      {"keys alone", Join({kEnter, kTab}), {"pause 15", "send 2", "pause 10", "pause 15", "send 2", "pause 10"}},
      {"characters above U+FFFF stay in the run", Chars(U"a\U0001F600b"), {"paste 3"}},
  };
  for (const auto& row : rows) {
    RecordingPaste out;
    EXPECT_TRUE(PasteKeys(row.keys, out).ok()) << row.name;
    EXPECT_EQ(out.calls(), row.calls) << row.name;
    EXPECT_EQ(out.sent(), row.keys) << row.name;
  }
}

// The paste of "ab" fails, so neither the pause before Tab, nor Tab itself, nor "c" may follow.
TEST(PasteKeysTest, AFailedPasteEndsIt) {
  RecordingPaste out(/*refuse_paste_at=*/1);
  EXPECT_EQ(PasteKeys(Join({Chars(U"ab"), kTab, Chars(U"c")}), out).message(), "not taken");
  EXPECT_EQ(out.calls(), std::vector<std::string>{"paste 2"});
}

}  // namespace
}  // namespace quillora::sys
