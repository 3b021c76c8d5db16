#include "base/time.h"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  Result<Time> back = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->IsZero());
  EXPECT_FALSE(Time::FromUnixNanos(0).IsZero());
}

struct FormatCase {
  int64_t nanos;
  const char* text;
};

TEST(Time, RFC3339DropsTrailingFractionZeros) {
  const FormatCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000000000000, "2023-11-14T22:13:20Z"},
      {1700000000100000000, "2023-11-14T22:13:20.1Z"},
      {1700000000123456789, "2023-11-14T22:13:20.123456789Z"},
      {1700000000000001000, "2023-11-14T22:13:20.000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951782400000000000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::FromUnixNanos(c.nanos);
    EXPECT_EQ(t.RFC3339(), c.text);
    Result<Time> back = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->UnixNanos(), c.nanos) << c.text;
  }
}

TEST(Time, OffsetIsKeptForWritingBack) {
  Result<Time> t = Time::ParseRFC3339("2025-03-07T14:05:09.5+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->RFC3339(), "2025-03-07T14:05:09.5+02:00");
  EXPECT_EQ(t->UTC().RFC3339(), "2025-03-07T12:05:09.5Z");
  EXPECT_EQ(*t, *Time::ParseRFC3339("2025-03-07T12:05:09.5Z"));
  EXPECT_EQ(Time::ParseRFC3339("2025-03-07T00:00:00-05:30")->UTC().RFC3339(), "2025-03-07T05:30:00Z");
}

TEST(Time, ParseRefusesMalformedText) {
  for (const char* bad : {"", "2025-03-07", "2025-03-07T14:05:09", "2025-13-07T14:05:09Z", "2025-02-29T00:00:00Z",
                          "2025-03-07T24:00:00Z", "2025-03-07T14:05:09.Z", "2025-03-07 14:05:09Z",
                          "2025-03-07T14:05:09Z ", "2025-03-07T14:05:09+0200", "yesterday"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Time, Arithmetic) {
  const Time t = Time::FromUnixMillis(1000);
  EXPECT_EQ(t.AddMillis(-1500).UnixMillis(), -500);
  EXPECT_EQ(t.AddNanos(-1).RFC3339(), "1970-01-01T00:00:00.999999999Z");
  EXPECT_EQ(Time::DiffNanos(t.AddSeconds(120), t), 120000000000);
  EXPECT_EQ(Time::FromUnixMillis(-1).UnixMillis(), -1);
  EXPECT_LT(Time(), Time::FromUnixNanos(0));
}

}  // namespace
}  // namespace quillora
