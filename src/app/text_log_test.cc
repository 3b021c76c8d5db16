#include "app/text_log.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quillora::app {
namespace {

using quillora::testing::ReadAll;
using quillora::testing::TempDir;
using quillora::testing::WriteAll;

TEST(TextLog, LineFormat) {
  const Time t = *Time::ParseRFC3339("2025-03-07T14:05:09.75+01:00");
  EXPECT_EQ(TextLog::Line(t, "hello"), "2025/03/07 14:05:09 hello\n");
  EXPECT_EQ(TextLog::Line(t, "done\n"), "2025/03/07 14:05:09 done\n");
}

TEST(TextLog, EmptiedOnlyAboveTheLimit) {
  const struct {
    int64_t size;
    bool emptied;
  } cases[] = {{kMaxLogBytes, false}, {kMaxLogBytes + 1, true}, {3000000, true}, {0, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("quillora.log");
    WriteAll(path, std::string(static_cast<size_t>(c.size), 'x'));
    TextLog::Open(path).Print("start");
    const std::string text = ReadAll(path);
    const size_t expect = (c.emptied ? 0 : static_cast<size_t>(c.size)) + std::string("2025/03/07 14:05:09 start\n").size();
    EXPECT_EQ(text.size(), expect) << c.size;
    EXPECT_EQ(text.substr(text.size() - 6), "start\n");
  }
}

TEST(TextLog, AppendsAcrossOpens) {
  TempDir dir;
  const std::string path = dir.file("quillora.log");
  TextLog::Open(path).Print("one");
  TextLog::Open(path).Print("two");
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find(" one\n"), std::string::npos);
  EXPECT_NE(text.find(" two\n"), std::string::npos);
  EXPECT_LT(text.find(" one\n"), text.find(" two\n"));
}

}  // namespace
}  // namespace quillora::app
