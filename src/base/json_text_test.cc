/*
 * Pins the exact bytes the JSON writer produces, and the values, types and error texts the reader
 * returns. The writer is tested first, on plain strings and on a value built by hand, so those
 * results do not depend on the parser. Later tests parse text and look at the result directly,
 * through ReadMember, or written back with JsonCompact. Most cases are rows of input and expected
 * result run through one loop, and the tests share no state.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quillora {
namespace {

TEST(JsonText, EscapesLikeThePhoneExpects) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href='x'>&</a>", "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad \xFF end", "\"bad \\ufffd end\""},
      {"\xC3", "\"\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonText, CompactAndIndentedLayouts) {
  Json j = Json::object();
  // "b" goes in before "a" to show that members keep insertion order and are not sorted.
  j["b"] = 1;
  j["a"] = Json::array({true, nullptr});
  j["e"] = Json::object();
  j["f"] = Json::array();
  EXPECT_EQ(JsonCompact(j), R"({"b":1,"a":[true,null],"e":{},"f":[]})");
  // Empty containers stay on one line even when indented.
  EXPECT_EQ(JsonIndented(j), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {},\n  \"f\": []\n}");
}

TEST(JsonText, ParseReplacesInvalidTextInsteadOfFailing) {
  const struct {
    std::string in, value;
  } cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    Result<Json> j = ParseJson(c.in);
    ASSERT_TRUE(j.ok()) << c.in << ": " << j.status().message();
    EXPECT_EQ(j->get<std::string>(), c.value) << c.in;
  }
  // Only bad encoding is replaced; broken structure and bad hex digits are still refused.
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_FALSE(ParseJson("").ok());
  EXPECT_FALSE(ParseJson(R"("\uZZZZ")").ok());
}

TEST(JsonText, NumbersKeepExactIntegersAndNeverFailOnRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string digits400 = std::string("1").append(399, '0');
  // Rows outside a double's range depend on the power of ten of the first nonzero digit. For
  // 1000e306 that is 3 + 306 = 309, so infinity; for 123e-99999999999999999999 the exponent is
  // capped at 2^40 and the sum is negative, so zero.
  const struct {
    std::string in;
    Json::value_t type;
    Json value;
  } cases[] = {
      {"0", Json::value_t::number_unsigned, 0u},
      {"-0", Json::value_t::number_integer, 0},
      {"18446744073709551615", Json::value_t::number_unsigned, UINT64_MAX},
      {"-9223372036854775808", Json::value_t::number_integer, INT64_MIN},
      {"18446744073709551616", Json::value_t::number_float, 18446744073709551616.0},
      {"-9223372036854775809", Json::value_t::number_float, -9223372036854775809.0},
      {"1.5", Json::value_t::number_float, 1.5},
      {"1E2", Json::value_t::number_float, 100.0},
      {"-2.5e-3", Json::value_t::number_float, -0.0025},
      {"1e400", Json::value_t::number_float, inf},
      {"-1e400", Json::value_t::number_float, -inf},
      {"0.0001e309", Json::value_t::number_float, 1e305},
      {"1000e306", Json::value_t::number_float, inf},
      {digits400, Json::value_t::number_float, inf},
      {"-" + digits400 + ".5", Json::value_t::number_float, -inf},
      {"1e-400", Json::value_t::number_float, 0.0},
      {"123e-99999999999999999999", Json::value_t::number_float, 0.0},
      {"0e99999999999999999999", Json::value_t::number_float, 0.0},
      {"0." + std::string(400, '0') + "1e400", Json::value_t::number_float, 0.1},
  };
  for (const auto& c : cases) {
    Result<Json> j = ParseJson(c.in);
    ASSERT_TRUE(j.ok()) << c.in << ": " << j.status().message();
    // The type needs its own check, since Json compares an integer and a float of the same value
    // as equal.
    EXPECT_EQ(j->type(), c.type) << c.in;
    EXPECT_EQ(*j, c.value) << c.in;
  }
  // Out of range where an integer is read is a type error of that member;
  // elsewhere it is accepted like any other value.
  Result<Json> j = ParseJson(R"({"keep":7,"ignored":1e400,"n":)" + digits400 + "}");
  ASSERT_TRUE(j.ok()) << j.status().message();
  int64_t n = 0;
  EXPECT_TRUE(ReadMember(*j, "keep", &n).ok());
  EXPECT_EQ(n, 7);
  // Infinity is stored as a float, so neither integer branch of ReadMember accepts it.
  EXPECT_EQ(ReadMember(*j, "n", &n).message(), "json: member \"n\" is not an integer");
  EXPECT_EQ(JsonCompact(*j), R"({"keep":7,"ignored":null,"n":null})");
}

TEST(JsonText, ParseRefusesWhatIsNotJsonAndSaysWhere) {
  // The column is the byte offset in the line where reading stopped, plus one. In the "tru" row
  // the line starts at offset 2 and the word at 9, giving column 8. A bad escape is reported at
  // its backslash, and a byte order mark counts as three columns.
  const struct {
    std::string in, message;
  } cases[] = {
      {"", "unexpected end of text at line 1, column 1"},
      {"  ", "unexpected end of text at line 1, column 3"},
      {"{\n  \"a\": tru\n}", "invalid literal at line 2, column 8"},
      {"01", "unexpected text after the value at line 1, column 2"},
      {"{} x", "unexpected text after the value at line 1, column 4"},
      {std::string("1\0 x", 4), "unexpected text after the value at line 1, column 2"},
      {"-", "invalid number at line 1, column 2"},
      {"1.", "invalid number at line 1, column 3"},
      {"1e+", "invalid number at line 1, column 4"},
      {".5", "unexpected character at line 1, column 1"},
      {"+1", "unexpected character at line 1, column 1"},
      {"NaN", "unexpected character at line 1, column 1"},
      {"[1,]", "unexpected character at line 1, column 4"},
      {"[1 2]", "expected ',' or ']' at line 1, column 4"},
      {"{\"a\":1,}", "expected a member name at line 1, column 8"},
      {"{\"a\" 1}", "expected ':' after a member name at line 1, column 6"},
      {"{\"a\":1]", "expected ',' or '}' at line 1, column 7"},
      {"[[]", "unexpected end of text at line 1, column 4"},
      {"\"abc", "unterminated string at line 1, column 5"},
      {"\"abc\\", "unterminated string at line 1, column 5"},
      {"\"a\nb\"", "control character in a string at line 1, column 3"},
      {"\"\\x\"", "invalid escape in a string at line 1, column 2"},
      {"\"\\u12\"", "invalid escape in a string at line 1, column 2"},
      {"\xFF", "unexpected character at line 1, column 1"},
      {"\xEF\xBB\xBF", "unexpected end of text at line 1, column 4"},
  };
  for (const auto& c : cases) {
    Result<Json> j = ParseJson(c.in);
    ASSERT_FALSE(j.ok()) << c.in;
    EXPECT_EQ(j.status().message(), "invalid JSON: " + c.message) << c.in;
  }
}

TEST(JsonText, ParseStructure) {
  // A repeated member name keeps its first place and its last value.
  Result<Json> j = ParseJson("\xEF\xBB\xBF { \"b\" : [ ] , \"a\":{\"x\":1},\"b\":\t\"\\u00e9\\/\\\"\\n\" }\r\n");
  ASSERT_TRUE(j.ok()) << j.status().message();
  EXPECT_EQ(JsonCompact(*j), R"({"b":"é/\"\n","a":{"x":1}})");
  // Depth is bounded by the text only: deep nesting costs no stack.
  const size_t depth = 200000;
  j = ParseJson(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(j.ok()) << j.status().message();
  size_t seen = 0;
  // Walks down in a loop because Write recurses once per level, so JsonCompact would use stack in
  // proportion to the depth. The innermost array is counted before the break, which must come
  // before front() is called on an empty array.
  for (const Json* v = &*j; v->is_array(); v = &v->front()) {
    seen++;
    if (v->empty()) break;
  }
  EXPECT_EQ(seen, depth);
}

TEST(JsonText, ReadMemberMatchesNamesAndChecksTypes) {
  Result<Json> j = ParseJson(R"({"Code":"x","n":5,"big":18446744073709551615,"f":1.5,"e":1e2,"nul":null,"b":true})");
  ASSERT_TRUE(j.ok());
  std::string s;
  EXPECT_TRUE(ReadMember(*j, "code", &s).ok());
  EXPECT_EQ(s, "x");
  int64_t n = -1;
  EXPECT_TRUE(ReadMember(*j, "n", &n).ok());
  EXPECT_EQ(n, 5);
  // This value fits uint64_t but exceeds INT64_MAX.
  EXPECT_FALSE(ReadMember(*j, "big", &n).ok());
  EXPECT_FALSE(ReadMember(*j, "f", &n).ok());
  // 1e2 equals 100, yet an exponent makes it a double, and the stored type decides.
  EXPECT_FALSE(ReadMember(*j, "e", &n).ok());
  EXPECT_FALSE(ReadMember(*j, "n", &s).ok());
  // A fresh value, so that a write by the null or the absent member would show.
  n = 7;
  EXPECT_TRUE(ReadMember(*j, "nul", &n).ok());
  EXPECT_TRUE(ReadMember(*j, "absent", &n).ok());
  EXPECT_EQ(n, 7);
  bool b = false;
  EXPECT_TRUE(ReadMember(*j, "B", &b).ok());
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace quillora
