// The refusal record: the clock sentence in both directions and at the
// edges of rounding, and the ring that keeps the newest twenty.
#include "server/refusals.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillora::server {
namespace {

constexpr int64_t kPC = 1700000000000;
constexpr int64_t kMinute = 60000;

TEST(ClockReason, SaysHowFarAndWhichWay) {
  const struct {
    int64_t phone;
    std::string want;
  } rows[] = {
      {kPC + 20 * kMinute, "the phone's clock is 20 minutes ahead of this PC"},
      {kPC - 20 * kMinute, "the phone's clock is 20 minutes behind this PC"},
      {kPC + 15 * kMinute + 1, "the phone's clock is 15 minutes ahead of this PC"},
      {kPC - 15 * kMinute - 1, "the phone's clock is 15 minutes behind this PC"},
      // Rounded to the nearest minute: half a minute rounds up.
      {kPC + 16 * kMinute + 29999, "the phone's clock is 16 minutes ahead of this PC"},
      {kPC + 16 * kMinute + 30000, "the phone's clock is 17 minutes ahead of this PC"},
      {kPC - 16 * kMinute - 30000, "the phone's clock is 17 minutes behind this PC"},
      {kPC + 90 * kMinute, "the phone's clock is 90 minutes ahead of this PC"},
      {kPC + kMinute, "the phone's clock is 1 minute ahead of this PC"},
      // A phone set years off, and the extremes a request may carry.
      {kPC - 366LL * 24 * 60 * kMinute, "the phone's clock is 527040 minutes behind this PC"},
      {INT64_MAX, "the phone's clock is " + std::to_string((static_cast<uint64_t>(INT64_MAX - kPC) + 30000) / kMinute) +
                      " minutes ahead of this PC"},
      {INT64_MIN, "the phone's clock is " + std::to_string((static_cast<uint64_t>(INT64_MAX) + 1 + 30000) / kMinute) +
                      " minutes behind this PC"},
  };
  for (const auto& row : rows) EXPECT_EQ(ClockReason(row.phone, kPC), row.want) << row.phone - kPC;
}

TEST(RefusalRecord, KeepsTheNewestTwentyNewestFirst) {
  RefusalRecord record;
  EXPECT_TRUE(record.Newest().empty());
  for (int i = 0; i < 25; i++) {
    record.Add(Refusal{Time::FromUnixMillis(kPC + i), "192.168.1." + std::to_string(i), "reason " + std::to_string(i),
                       i % 2 == 0});
    ASSERT_EQ(record.Newest().size(), std::min<size_t>(i + 1, kRefusalsKept));
  }
  const std::vector<Refusal> kept = record.Newest();
  ASSERT_EQ(kept.size(), 20u);
  for (size_t k = 0; k < kept.size(); k++) {
    const int i = 24 - static_cast<int>(k);
    EXPECT_EQ(kept[k].at, Time::FromUnixMillis(kPC + i));
    EXPECT_EQ(kept[k].ip, "192.168.1." + std::to_string(i));
    EXPECT_EQ(kept[k].reason, "reason " + std::to_string(i));
    EXPECT_EQ(kept[k].alarm, i % 2 == 0);
  }
}

}  // namespace
}  // namespace quillora::server
