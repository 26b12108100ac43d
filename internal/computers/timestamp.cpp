/*
 * Converts between clock times and timestamp text. Formatting writes UTC at a fixed width, so that
 * for four-digit years text order equals time order. Parsing moves one position through the text
 * with small helpers, then checks the calendar and range before building the time, so the final
 * arithmetic cannot overflow.
 */
#include "internal/computers/timestamp.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace quarn::computers {

namespace {

using std::chrono::nanoseconds;

base::Error parseError(std::string_view text) {
  return base::Errorf("parsing time \"{}\": not an RFC 3339 timestamp", text);
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos++];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatTime(Time t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not toward zero: one nanosecond before the epoch gives day -1 and a positive
  // remainder, printed as 1969-12-31T23:59:59.999999999Z.
  auto day = std::chrono::floor<std::chrono::days>(ns);
  std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  std::chrono::hh_mm_ss<nanoseconds> hms(ns - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

base::Result<Time> ParseTime(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return base::Fail(parseError(s));
  }
  std::int64_t fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are passed over without rounding, as the result holds whole
      // nanoseconds.
      if (n < 9) {
        fraction = fraction * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return base::Fail(parseError(s));
    // Scales a short fraction to nanoseconds: ".12" is read as 12 with two digits and becomes
    // 120000000.
    for (; n < 9; ++n) fraction *= 10;
  }
  int offset = 0;  // seconds east of UTC
  if (expect(s, pos, 'Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1, oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return base::Fail(parseError(s));
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return base::Fail(parseError(s));
  }
  if (pos != s.size()) return base::Fail(parseError(s));

  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // The calendar check refuses dates such as February 30. Second 60 is refused too, so leap
  // seconds do not parse.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return base::Fail(parseError(s));
  std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Local time minus the offset is UTC: +02:30 is 9000 seconds, which turns 07:36:07 into
  // 05:06:07.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // The limit is one second short of the 64-bit range, which leaves room for the fraction added
  // below.
  if (secs > kLimit || secs < -kLimit) {
    return base::Fail(base::Errorf("parsing time \"{}\": year out of range", s));
  }
  return Time(
      std::chrono::duration_cast<Time::duration>(nanoseconds(secs * 1000000000 + fraction)));
}

}  // namespace quarn::computers
