// Instants with nanosecond precision over the whole range of the Gregorian
// calendar that the configuration file can hold (year 1 to 9999).
//
// The zero Time is the first instant of year 1 in UTC, which is how an
// instant that never happened is stored ("0001-01-01T00:00:00Z"). A Time
// remembers the zone offset it was read with, so that a stored instant is
// written back exactly as it was read; instants the program makes are UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace quillora {

class Time {
 public:
  // The zero time.
  Time() = default;

  static Time FromUnixNanos(int64_t nanos);
  static Time FromUnixMillis(int64_t millis);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time Now();  // the system clock, in UTC

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMillis() const;  // rounded towards negative infinity
  int64_t UnixNanos() const;   // REQUIRES: within about 292 years of 1970

  // The same instant shown in UTC or at a fixed offset east of UTC.
  Time UTC() const { return WithOffset(0); }
  Time WithOffset(int32_t offset_seconds) const;
  int32_t OffsetSeconds() const { return offset_; }

  Time AddNanos(int64_t nanos) const;
  Time AddMillis(int64_t millis) const { return AddNanos(millis * 1000000); }
  Time AddSeconds(int64_t secs) const { return AddNanos(secs * 1000000000); }
  // a - b in nanoseconds, saturating at the int64 range.
  static int64_t DiffNanos(const Time& a, const Time& b);

  // Instants compare by the moment they name, whatever their offset.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ != b.sec_ ? a.sec_ < b.sec_ : a.nsec_ < b.nsec_;
  }
  friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }

  // RFC 3339 with as many fraction digits as needed (trailing zeros
  // dropped), "Z" for UTC, otherwise "+hh:mm" or "-hh:mm".
  std::string RFC3339() const;
  // Reads what RFC3339() writes, any fraction length up to 9 digits, and
  // "z" as well as "Z". Errors name the text that did not parse.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Calendar fields at this Time's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;
  // The instant at the given civil fields and offset; fields out of their
  // range roll over like a calendar.
  static Time FromCivil(const Civil& c, int32_t nanos, int32_t offset_seconds);

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;  // Unix seconds
  int32_t nsec_ = 0;        // 0 .. 999999999
  int32_t offset_ = 0;      // seconds east of UTC, used only for display
};

}  // namespace quillora
