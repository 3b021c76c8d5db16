#include "base/strings.h"

#include <cctype>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quillora {
namespace {

// Byte-wise trims with a fixed set of blank bytes: what each caller of Trim
// with an ASCII rule expects, written the plain way.
std::string_view TrimBytes(std::string_view s, std::string_view blanks) {
  const size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}
std::string_view TrimIsSpace(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsSpaceTabOrCR(char32_t c) { return c == ' ' || c == '\t' || c == '\r'; }

TEST(Trim, Cases) {
  struct Case {
    std::string_view in;
    bool (*blank)(char32_t);
    std::string_view out;
  };
  const Case cases[] = {
      {"", IsWhiteSpace, ""},
      {" \t\n\v\f\r", IsWhiteSpace, ""},
      {" \t\n\v\f\r", IsASCIISpace, ""},
      {" \t\n\v\f\r", IsSpaceOrTab, "\n\v\f\r"},
      {"\t a b \t", IsSpaceOrTab, "a b"},
      {"\r\n x \r\n", IsASCIISpace, "x"},
      // No-break space, ideographic space, line separator: Unicode blanks only.
      {"\u00a0x\u3000", IsWhiteSpace, "x"},
      {"\u00a0x\u3000", IsASCIISpace, "\u00a0x\u3000"},
      {"\u2028 x y \u2029\u200a", IsWhiteSpace, "x y"},
      // A zero-width space is no white space.
      {"\u200bx", IsWhiteSpace, "\u200bx"},
      // Invalid bytes read as U+FFFD and stay; so does a cut sequence.
      {" \xff x \xc2", IsWhiteSpace, "\xff x \xc2"},
      {" \xc2\xa0", IsASCIISpace, "\xc2\xa0"},
      {"\xc2 ", IsSpaceOrTab, "\xc2"},
      {" \t\rkey\r", IsSpaceTabOrCR, "key"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in, c.blank), c.out) << "input: " << c.in;
}

TEST(Trim, ASCIIRulesTrimByteByByte) {
  // Reading UTF-8 changes nothing for a rule whose blanks are ASCII: every
  // byte below 0x80 is a character of its own and never inside another.
  const std::string alphabet = std::string(" \t\n\v\f\r\0a\x7f", 9) + "\x80\xa0\x85\xc2\xe2\x80\xa8\xe3\xff";
  std::mt19937 rng(17);
  std::uniform_int_distribution<size_t> length(0, 12), pick(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; i++) {
    std::string s(length(rng), ' ');
    for (char& ch : s) ch = alphabet[pick(rng)];
    ASSERT_EQ(Trim(s, IsSpaceOrTab), TrimBytes(s, " \t")) << i;
    ASSERT_EQ(Trim(s, IsSpaceTabOrCR), TrimBytes(s, " \t\r")) << i;
    ASSERT_EQ(Trim(s, IsASCIISpace), TrimIsSpace(s)) << i;
  }
}

TEST(Blanks, ASCIISpaceIsTheCLocalesIsSpace) {
  for (int b = 0; b < 256; b++) {
    EXPECT_EQ(IsASCIISpace(static_cast<char32_t>(b)), std::isspace(b) != 0) << b;
  }
}

TEST(Blanks, WhiteSpaceIsUnicodesProperty) {
  // The 25 characters of PropList.txt's White_Space.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; c++) {
    if (IsWhiteSpace(c)) count++;
  }
  EXPECT_EQ(count, std::size(white));
  for (char32_t c : white) EXPECT_TRUE(IsWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(EqualFoldASCII, FoldsOnlyASCIILetters) {
  // The same as comparing std::tolower of each byte in the "C" locale.
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      const std::string x(1, static_cast<char>(a)), y(1, static_cast<char>(b));
      ASSERT_EQ(EqualFoldASCII(x, y), std::tolower(a) == std::tolower(b)) << a << " " << b;
    }
  }
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("Public", "Publi"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
}

}  // namespace
}  // namespace quillora
