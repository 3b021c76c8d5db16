// The record of refused phone-API requests: the newest few, in memory
// only, each with the caller's address and the reason in words the PC's
// user understands. The settings page shows it, so that "the phone can't
// connect" has an answer on the PC.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"

namespace quillora::server {

// How many refusals are kept; an older one gives way to a newer one.
inline constexpr size_t kRefusalsKept = 20;

// The reasons, word for word as the page shows them.
inline constexpr char kReasonUnpaired[] = "a phone that isn't paired with this PC (pair it again)";
inline constexpr char kReasonOutside[] = "a device outside your local network (a VPN or a guest network?)";
inline constexpr char kReasonWebPage[] = "a web page, not the Quillora app";
// Phones send a request again when an answer is lost: nothing to fix.
inline constexpr char kReasonResent[] = "a request the phone sent again (phones resend: nothing to fix)";

// "the phone's clock is N minutes ahead of this PC" (or "behind"): N is
// the difference of the request's time and the PC's, in whole minutes,
// rounded to the nearest.
std::string ClockReason(int64_t phone_ms, int64_t pc_ms);

struct Refusal {
  Time at;
  std::string ip;
  std::string reason;
  // False for what needs no action from anyone (a resent request).
  bool alarm = true;
};

class RefusalRecord {
 public:
  void Add(Refusal refusal);
  // Every kept refusal, newest first.
  std::vector<Refusal> Newest() const;

 private:
  mutable std::mutex mu_;
  std::deque<Refusal> kept_;  // oldest first
};

}  // namespace quillora::server
