/*
 * Turns a clock difference into a sentence and keeps a bounded, mutex-guarded queue of refusals,
 * filled at the back and copied out in reverse.
 */
#include "server/refusals.h"

namespace quillora::server {

std::string ClockReason(int64_t phone_ms, int64_t pc_ms) {
  // Either time may be anything a phone sends: the difference saturates.
  int64_t diff = 0;
  if (__builtin_sub_overflow(phone_ms, pc_ms, &diff)) diff = phone_ms > pc_ms ? INT64_MAX : INT64_MIN;
  const bool ahead = diff > 0;
  // Negating after the cast to unsigned is defined even for INT64_MIN and gives 2^63. A difference
  // of zero also comes here and reads as "0 minutes behind".
  const uint64_t magnitude = ahead ? static_cast<uint64_t>(diff) : 0 - static_cast<uint64_t>(diff);
  const uint64_t minutes = (magnitude + 30000) / 60000;
  return "the phone's clock is " + std::to_string(minutes) + (minutes == 1 ? " minute " : " minutes ") +
         (ahead ? "ahead of" : "behind") + " this PC";
}

void RefusalRecord::Add(Refusal refusal) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.push_back(std::move(refusal));
  while (kept_.size() > kRefusalsKept) kept_.pop_front();
}

std::vector<Refusal> RefusalRecord::Newest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<Refusal>(kept_.rbegin(), kept_.rend());
}

}  // namespace quillora::server
