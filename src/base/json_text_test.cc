#include "base/json_text.h"

#include <gtest/gtest.h>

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
  j["b"] = 1;
  j["a"] = Json::array({true, nullptr});
  j["e"] = Json::object();
  j["f"] = Json::array();
  EXPECT_EQ(JsonCompact(j), R"({"b":1,"a":[true,null],"e":{},"f":[]})");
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
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_FALSE(ParseJson("").ok());
  EXPECT_FALSE(ParseJson(R"("\uZZZZ")").ok());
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
  EXPECT_FALSE(ReadMember(*j, "big", &n).ok());
  EXPECT_FALSE(ReadMember(*j, "f", &n).ok());
  EXPECT_FALSE(ReadMember(*j, "e", &n).ok());
  EXPECT_FALSE(ReadMember(*j, "n", &s).ok());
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
