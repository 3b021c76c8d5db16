#include "format/format.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"

namespace quillora::format {
namespace {

using Steps = std::vector<Step>;

Step Text(std::string v) { return Step{"text", std::move(v)}; }
Step Tab() { return Step{"tab", ""}; }
Step Enter() { return Step{"enter", ""}; }

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kEAcute = "\xC3\xA9";         // é, two bytes
const std::string kNel = "\xC2\x85";            // U+0085
const std::string kNbsp = "\xC2\xA0";           // U+00A0
const std::string kFffd = "\xEF\xBF\xBD";       // U+FFFD as valid bytes
const std::string kReturnMark = "\xE2\x8F\x8E";  // U+23CE
const std::string kTabMark = "\xE2\x87\xA5";     // U+21E5

// Byte sequences that are not valid UTF-8, each read as U+FFFD byte by byte.
const std::vector<std::string> kInvalidUtf8 = {
    "\xFF",              // never a lead byte
    "\x80",              // lone continuation byte
    "\xC0\x80",          // overlong NUL
    "\xC1\xBF",          // overlong
    "\xE0\x9F\xBF",      // overlong below U+0800
    "\xED\xA0\x80",      // surrogate U+D800
    "\xED\xBF\xBF",      // surrogate U+DFFF
    "\xF0\x8F\xBF\xBF",  // overlong below U+10000
    "\xF4\x90\x80\x80",  // past U+10FFFF
    "\xF5\x80\x80\x80",  // lead byte past the range
    "\xE2\x8F",          // sequence cut short at the end
    "\xE2\x8FX",         // sequence cut short by an ASCII byte
};

// Edge sequences that are valid.
const std::vector<std::string> kValidUtf8 = {
    "",
    "plain ASCII 0123",
    "\xC2\x80",          // U+0080, smallest two-byte
    "\xDF\xBF",          // U+07FF
    "\xE0\xA0\x80",      // U+0800
    "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
    "\xEE\x80\x80",      // U+E000, just above them
    "\xEF\xBF\xBD",      // U+FFFD itself
    "\xF0\x90\x80\x80",  // U+10000
    "\xF4\x8F\xBF\xBF",  // U+10FFFF
    "\x01\x7F\t\n",      // controls are valid UTF-8
};

// ---- Validate ----------------------------------------------------------

struct ValidateCase {
  std::string name;
  std::string code;
  Steps steps;
  std::string want;  // empty: success
};

std::vector<ValidateCase> ValidateCases() {
  std::vector<ValidateCase> c;
  // Code length, counted in bytes before cleaning.
  c.push_back({"code at limit", Repeat("a", 4096), {}, ""});
  c.push_back({"code of blanks over limit", Repeat(" ", 4097), {}, "code too long"});
  c.push_back({"code of two-byte chars at limit", Repeat(kEAcute, 2048), {}, ""});
  c.push_back({"code one byte over in chars", Repeat(kEAcute, 2048) + "a", {}, "code too long"});
  c.push_back({"long code beats invalid code", Repeat("\xFF", 4097), {}, "code too long"});
  c.push_back({"invalid code", "12\xFF" "3", {}, "code is not UTF-8"});
  c.push_back({"invalid code beats too many steps", "\xC0\x80", Steps(40, Enter()),
               "code is not UTF-8"});
  c.push_back({"code with controls is valid", "\x01\x7F\xC2\x85", {}, ""});
  c.push_back({"empty code and no steps", "", {}, ""});

  // Step count, steps of any kind.
  c.push_back({"32 steps", "", Steps(32, Tab()), ""});
  c.push_back({"33 steps", "", Steps(33, Tab()), "too many steps"});
  Steps forty_unknown_first(40, Enter());
  forty_unknown_first[0] = Step{"bogus", ""};
  c.push_back({"too many steps beats unknown first step", "x", forty_unknown_first,
               "too many steps"});

  // Kinds, compared byte for byte.
  c.push_back({"capitalised Enter", "", {Step{"Enter", ""}}, "unknown step Enter"});
  c.push_back({"upper-case TAB", "", {Step{"TAB", ""}}, "unknown step TAB"});
  c.push_back({"empty kind keeps the blank", "", {Step{"", "x"}}, "unknown step "});
  c.push_back({"kind with invalid bytes sent as is", "", {Step{"ab\xFF", ""}},
               "unknown step ab\xFF"});
  c.push_back({"first unknown step wins", "", {Text("a"), Step{"one", ""}, Step{"two", ""}},
               "unknown step one"});

  // Text of "text" steps.
  c.push_back({"invalid text", "", {Text("ok"), Text("A\xED\xA0\x80")}, "text is not UTF-8"});
  c.push_back({"invalid text before unknown step", "", {Text("\xFF"), Step{"x", ""}},
               "text is not UTF-8"});
  c.push_back({"unknown step before invalid text", "", {Step{"x", ""}, Text("\xFF")},
               "unknown step x"});
  c.push_back({"tab and enter text not looked at", "",
               {Step{"tab", "\xFF"}, Step{"enter", Repeat("a", 9000)}}, ""});

  // Total text, summed over the "text" steps after all of them are seen.
  c.push_back({"text total at limit", "", {Text(Repeat("a", 4096)), Tab(), Text(Repeat("b", 4096))},
               ""});
  c.push_back({"text total one over", "", {Text(Repeat("a", 4096)), Text(Repeat("b", 4097))},
               "text too long"});
  c.push_back({"two-byte char reaches the limit", "", {Text(Repeat("a", 8190) + kEAcute)}, ""});
  c.push_back({"two-byte char passes the limit", "", {Text(Repeat("a", 8191) + kEAcute)},
               "text too long"});
  c.push_back({"controls count before cleaning", "", {Text(Repeat("\x01", 8193))},
               "text too long"});
  c.push_back({"unknown step beats too much text", "",
               {Text(Repeat("a", 9000)), Step{"Enter", ""}}, "unknown step Enter"});
  c.push_back({"invalid text beats too much text", "",
               {Text(Repeat("a", 9000)), Text("\x80")}, "text is not UTF-8"});
  return c;
}

TEST(ValidateTest, ChecksLimitsKindsAndEncodingInOrder) {
  for (const ValidateCase& tc : ValidateCases()) {
    SCOPED_TRACE(tc.name);
    Status s = Validate(tc.code, tc.steps);
    if (tc.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), tc.want);
    }
  }
}

TEST(ValidateTest, RefusesEachInvalidSequenceAndAcceptsEachValidOne) {
  for (const std::string& bad : kInvalidUtf8) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(Validate(bad, {}).message(), "code is not UTF-8");
    EXPECT_EQ(Validate("", {Text(bad)}).message(), "text is not UTF-8");
  }
  for (const std::string& good : kValidUtf8) {
    SCOPED_TRACE(testing::PrintToString(good));
    EXPECT_TRUE(Validate(good, {Text(good)}).ok());
  }
}

TEST(ValidateTest, SequenceCutByTheEndOfAViewIsInvalid) {
  // The bytes past the view complete the character; they must not be read.
  const std::string whole = "a" + kReturnMark;
  for (size_t cut = 2; cut < whole.size(); ++cut) {
    const std::string_view view(whole.data(), cut);
    SCOPED_TRACE(cut);
    EXPECT_EQ(Validate(view, {}).message(), "code is not UTF-8");
    EXPECT_EQ(StripControl(view), "a");
  }
}

// ---- StripControl and Clean --------------------------------------------

struct CleanCase {
  std::string name;
  std::string in;
  std::string strip;  // StripControl
  std::string clean;  // Clean
};

std::vector<CleanCase> CleanCases() {
  std::vector<CleanCase> c = {
      {"empty", "", "", ""},
      {"plain", "ABC-123", "ABC-123", "ABC-123"},
      {"blanks around and inside", "  12 3\t\n", "  12 3", "12 3"},
      {"dash between blanks", " - ", " - ", "-"},
      {"every C0 control and DEL", "a\x01\x02\x1B\x1F\x7F" "b", "ab", "ab"},
      {"CR LF tab inside", "a\r\nb\tc", "abc", "abc"},
      {"NUL inside", std::string("a\0b", 3), "ab", "ab"},
      {"only controls and blanks", "\x01 \t \x7F\r\n", "  ", ""},
      {"U+FFFD dropped", "A" + kFffd + "B", "AB", "AB"},
      {"C1 controls kept", "\xC2\x80x\xC2\x9F", "\xC2\x80x\xC2\x9F", "\xC2\x80x\xC2\x9F"},
      {"NEL and NBSP trimmed at the ends", kNel + kNbsp + "a" + kNbsp + kNel,
       kNel + kNbsp + "a" + kNbsp + kNel, "a"},
      {"NEL and NBSP kept inside", "a" + kNel + "b" + kNbsp + "c", "a" + kNel + "b" + kNbsp + "c",
       "a" + kNel + "b" + kNbsp + "c"},
      {"controls between white space and text", kNbsp + "\x01x\x02" + kNbsp,
       kNbsp + "x" + kNbsp, "x"},
      {"non-white space format chars kept",
       "\xE2\x80\x8Bx\xEF\xBB\xBF",  // U+200B, U+FEFF: not White_Space
       "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"U+180E is no longer white space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex",
       "\xE1\xA0\x8Ex"},
      {"four-byte characters kept", " \xF0\x9F\x98\x80 ", " \xF0\x9F\x98\x80 ",
       "\xF0\x9F\x98\x80"},
      {"invalid byte dropped", "12\xFF" "3", "123", "123"},
      {"cut sequence drops its bytes only", "\xE2\x8FX", "X", "X"},
      {"surrogate bytes dropped", "a\xED\xA0\x80" "b", "ab", "ab"},
      {"invalid byte at the ends", " \xFF" "a \x80", " a ", "a"},
  };
  // Every White_Space character outside C0 is trimmed at the ends and kept inside.
  for (const std::string ws :
       {" ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"}) {
    std::string in = ws + "a" + ws + "b" + ws;
    c.push_back({"white space " + testing::PrintToString(ws), in, in, "a" + ws + "b"});
  }
  return c;
}

TEST(CleanTest, StripsControlsAndTrimsUnicodeWhiteSpace) {
  for (const CleanCase& tc : CleanCases()) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(StripControl(tc.in), tc.strip);
    EXPECT_EQ(Clean(tc.in), tc.clean);
  }
}

TEST(CleanTest, DropsEveryInvalidSequenceAndKeepsValidOnes) {
  for (const std::string& bad : kInvalidUtf8) {
    SCOPED_TRACE(testing::PrintToString(bad));
    // Only an ASCII byte that cut a sequence short survives.
    std::string want = bad.back() == 'X' ? "X" : "";
    EXPECT_EQ(StripControl("[" + bad + "]"), "[" + want + "]");
  }
  EXPECT_EQ(StripControl("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"), "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(StripControl("\xED\x9F\xBF\xEE\x80\x80"), "\xED\x9F\xBF\xEE\x80\x80");
}

// Random bytes from a fixed seed: whatever comes in, the cleaners give valid
// UTF-8 without dropped characters, Clean has no white space at its ends, and
// cleaning again changes nothing.
TEST(CleanTest, OutputIsCleanForArbitraryBytes) {
  std::mt19937 rng(20240611);
  const std::string alphabet = std::string("a \t\x01\x7F\xFF\x80\xC2\x85\xA0\xE2\x80\x8F\xED\xA0") +
                               "\xF0\x9F\x98\xEF\xBF\xBD" + std::string(1, '\0');
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    for (size_t n = length(rng); n > 0; --n) in += alphabet[pick(rng)];
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string stripped = StripControl(in);
    const std::string cleaned = Clean(in);
    ASSERT_TRUE(Validate(stripped, {}).ok());
    ASSERT_EQ(StripControl(stripped), stripped);
    ASSERT_EQ(Clean(cleaned), cleaned);
    ASSERT_EQ(Clean(stripped), cleaned);
    for (char ch : stripped) {
      const auto b = static_cast<unsigned char>(ch);
      ASSERT_TRUE(b >= 0x20 && b != 0x7F);
    }
    ASSERT_EQ(stripped.find(kFffd), std::string::npos);
    for (const std::string& ws : {std::string(" "), kNel, kNbsp}) {
      ASSERT_FALSE(cleaned.starts_with(ws));
      ASSERT_FALSE(cleaned.ends_with(ws));
    }
  }
}

// ---- Plan ----------------------------------------------------------------

struct PlanCase {
  std::string name;
  std::string code;
  Steps steps;
  Steps want;
};

std::vector<PlanCase> PlanCases() {
  return {
      {"code cleaned when no steps", "  12 3\t\n", {}, {Text("12 3")}},
      {"steps replace the code", "123", {Enter()}, {Enter()}},
      {"code not inserted into the steps", "123", {Text("A"), Tab()}, {Text("A"), Tab()}},
      {"text merged across an empty step", "x", {Text("A"), Text(""), Text("B"), Enter()},
       {Text("AB"), Enter()}},
      {"text merged across a control-only step", "", {Text("A"), Text("\x01\r\n"), Text("B")},
       {Text("AB")}},
      {"text merged across an unknown step", "", {Text("A"), Step{"Enter", ""}, Text("B")},
       {Text("AB")}},
      {"text not merged across keys", "", {Text("A"), Enter(), Text("B"), Tab(), Text("C")},
       {Text("A"), Enter(), Text("B"), Tab(), Text("C")}},
      {"keys never merged", "", {Enter(), Enter(), Tab(), Tab()},
       {Enter(), Enter(), Tab(), Tab()}},
      {"key text emptied", "", {Step{"enter", "junk"}, Step{"tab", "\xFF"}}, {Enter(), Tab()}},
      {"text blanks kept", " - ", {Text(" - ")}, {Text(" - ")}},
      {"text controls stripped, blanks kept", "", {Text("\t A\x7F" "1 \n")}, {Text(" A1 ")}},
      {"text made of blanks only", "x", {Text(" ")}, {Text(" ")}},
      {"control-only step falls back to the code", " X1 ", {Text("\r\n")}, {Text("X1")}},
      {"unknown-only steps fall back to the code", "X1", {Step{"", ""}, Step{"TAB", ""}},
       {Text("X1")}},
      {"U+FFFD removed from text", "", {Text("A" + kFffd + "B")}, {Text("AB")}},
      {"invalid bytes removed from text", "", {Text("A\xFF" "B\xC0\x80")}, {Text("AB")}},
      {"invalid bytes removed from code", "12\xFF" "3", {}, {Text("123")}},
      {"code of controls and blanks", "\x01 \x7F\t ", {}, {}},
      {"code of controls with a dropped step", "\x01 ", {Text("\x02")}, {}},
      {"empty code and no steps", "", {}, {}},
      {"NEL and NBSP trimmed from the code", kNel + "a" + kNbsp + "b" + kNbsp,
       {}, {Text("a" + kNbsp + "b")}},
      {"NBSP kept at the ends of text", "", {Text(kNbsp + "a" + kNbsp)},
       {Text(kNbsp + "a" + kNbsp)}},
  };
}

TEST(PlanTest, BuildsTheStepsToType) {
  for (const PlanCase& tc : PlanCases()) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Plan(tc.code, tc.steps), tc.want);
  }
}

TEST(PlanTest, LimitsOfValidateHoldForThePlan) {
  // 32 steps of the largest allowed text: the plan is no larger than sent.
  Steps steps;
  for (int i = 0; i < 16; ++i) {
    steps.push_back(Text(Repeat("a", 512)));
    steps.push_back(i % 2 ? Tab() : Text(""));
  }
  ASSERT_TRUE(Validate("", steps).ok());
  const Steps plan = Plan("", steps);
  size_t text = 0;
  for (const Step& s : plan) text += s.v.size();
  EXPECT_EQ(text, kMaxTextBytes);
  EXPECT_EQ(plan.size(), 16u);  // eight merged text runs, each followed by a tab
}

// ---- Preview -------------------------------------------------------------

struct PreviewCase {
  std::string name;
  Steps steps;
  std::string want;
};

std::vector<PreviewCase> PreviewCases() {
  return {
      {"text then enter", {Text("A1"), Enter()}, "A1 " + kReturnMark},
      {"text tab text enter", {Text("A"), Tab(), Text("B"), Enter()},
       "A " + kTabMark + " B " + kReturnMark},
      {"tab alone", {Tab()}, kTabMark},
      {"enter then text", {Enter(), Text("X")}, kReturnMark + "X"},
      {"empty plan", {}, ""},
      {"blank text only", {Text(" ")}, ""},
      {"text trimmed at the ends only", {Text(kNbsp + " a  b " + kNel)}, "a  b"},
      {"two enters", {Enter(), Enter()}, kReturnMark + " " + kReturnMark},
      {"two tabs", {Tab(), Tab()}, kTabMark + "  " + kTabMark},
      {"unknown kinds show nothing", {Text("A"), Step{"Enter", "z"}, Text("B")}, "AB"},
      {"text shown unchanged", {Text("a\tb")}, "a\tb"},
      {"key text not shown", {Step{"enter", "zz"}}, kReturnMark},
  };
}

TEST(PreviewTest, RendersOneLine) {
  for (const PreviewCase& tc : PreviewCases()) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Preview(tc.steps), tc.want);
  }
}

TEST(PreviewTest, PreviewOfAPlanFromRawInput) {
  // What the scan endpoint does: plan, then preview of the plan.
  EXPECT_EQ(Preview(Plan("ignored", {Text(" \x01" "A"), Text("\xFF" "1"), Enter()})),
            "A1 " + kReturnMark);
  EXPECT_EQ(Preview(Plan("  12 3\t\n", {})), "12 3");
  EXPECT_EQ(Preview(Plan("\x01\x02", {})), "");
}

// ---- JSON ----------------------------------------------------------------

TEST(StepJsonTest, LeavesOutEmptyText) {
  struct Row {
    Step step;
    std::string want;
  };
  const std::vector<Row> rows = {
      {Text("A1"), R"({"t":"text","v":"A1"})"},
      {Enter(), R"({"t":"enter"})"},
      {Tab(), R"({"t":"tab"})"},
      {Text(""), R"({"t":"text"})"},
      {Step{"", ""}, R"({"t":""})"},
      {Text("a\"<" + kEAcute), R"({"t":"text","v":"a\"\u003c)" + kEAcute + R"("})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(JsonCompact(ToJson(row.step)), row.want);
  }
}

}  // namespace
}  // namespace quillora::format
