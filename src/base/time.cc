#include "base/time.h"

#include <cstdio>
#include <limits>

namespace quillora {
namespace {

constexpr int64_t kNanosPerSec = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at text[*pos].
bool Digits(std::string_view text, size_t* pos, int n, int* out) {
  if (*pos + n > text.size()) return false;
  int v = 0;
  for (int i = 0; i < n; i++) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

Time Time::FromUnixNanos(int64_t nanos) {
  Time t;
  t.sec_ = FloorDiv(nanos, kNanosPerSec);
  t.nsec_ = static_cast<int32_t>(nanos - t.sec_ * kNanosPerSec);
  return t;
}

Time Time::FromUnixMillis(int64_t millis) {
  Time t;
  t.sec_ = FloorDiv(millis, 1000);
  t.nsec_ = static_cast<int32_t>((millis - t.sec_ * 1000) * 1000000);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

int64_t Time::UnixMillis() const { return sec_ * 1000 + nsec_ / 1000000; }

int64_t Time::UnixNanos() const { return sec_ * kNanosPerSec + nsec_; }

Time Time::WithOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::AddNanos(int64_t nanos) const {
  Time t = *this;
  t.sec_ += FloorDiv(nanos, kNanosPerSec);
  int64_t ns = t.nsec_ + (nanos - FloorDiv(nanos, kNanosPerSec) * kNanosPerSec);
  if (ns >= kNanosPerSec) {
    ns -= kNanosPerSec;
    t.sec_++;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

int64_t Time::DiffNanos(const Time& a, const Time& b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ds = a.sec_ - b.sec_;
  if (ds > kMax / kNanosPerSec - 1) return kMax;
  if (ds < kMin / kNanosPerSec + 1) return kMin;
  return ds * kNanosPerSec + (a.nsec_ - b.nsec_);
}

Time::Civil Time::ToCivil() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

Time Time::FromCivil(const Civil& c, int32_t nanos, int32_t offset_seconds) {
  // Normalise the month first so that DaysFromCivil sees 1..12.
  int64_t y = c.year + FloorDiv(c.month - 1, 12);
  int64_t m = c.month - 1 - FloorDiv(c.month - 1, 12) * 12 + 1;
  const int64_t days = DaysFromCivil(y, m, 1) + (c.day - 1);
  Time t;
  t.sec_ = days * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second - offset_seconds;
  t.nsec_ = 0;
  t.offset_ = offset_seconds;
  return t.AddNanos(nanos);
}

std::string Time::RFC3339() const {
  const Civil c = ToCivil();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                        c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, n);
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, "%09d", nsec_);
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int32_t a = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  const Status bad = Status::Error("parsing time \"" + std::string(text) + "\" as RFC 3339");
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, &pos, 4, &year) || !Expect(text, &pos, '-') || !Digits(text, &pos, 2, &month) ||
      !Expect(text, &pos, '-') || !Digits(text, &pos, 2, &day) ||
      !(Expect(text, &pos, 'T') || Expect(text, &pos, 't')) || !Digits(text, &pos, 2, &hour) ||
      !Expect(text, &pos, ':') || !Digits(text, &pos, 2, &minute) || !Expect(text, &pos, ':') ||
      !Digits(text, &pos, 2, &second)) {
    return bad;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad;
  }
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad;
    for (int i = digits; i < 9; i++) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    int oh, om;
    if (!Digits(text, &pos, 2, &oh) || !Expect(text, &pos, ':') || !Digits(text, &pos, 2, &om) || oh > 23 ||
        om > 59) {
      return bad;
    }
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad;
  }
  if (pos != text.size()) return bad;
  return FromCivil(Civil{year, month, day, hour, minute, second}, nanos, offset);
}

}  // namespace quillora
