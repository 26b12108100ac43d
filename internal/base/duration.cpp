/*
 * Turns duration texts into signed 64-bit nanosecond counts and back. ParseDuration strips the
 * sign, reads groups of number and unit from left to right into an unsigned total, and applies the
 * sign last. FormatDuration also works on the unsigned magnitude, but builds its text from right
 * to left, putting each larger unit in front of what is already there. Refused input comes back as
 * an Error that quotes the text.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <utility>

namespace quarn::base {

namespace {

// 2^63, the magnitude of the lowest int64 and one more than the highest. Parsing lets values reach
// it so that a negative text can use it.
constexpr std::uint64_t kDurationLimit = std::uint64_t{1} << 63;

// The quoted text in these errors: ASCII as it is, other bytes as \xHH, so a
// message never carries a raw control character.
std::string quoteDurationText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + quoteDurationText(orig));
}

// Nanoseconds in one unit, matched by exact case. 0 means unknown, and the caller must check for
// it before dividing by the result.
std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too, while "00" goes on and fails for
  // want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(invalidDuration(text));
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(text));
    // The whole part; too many digits is an error.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying: from here v * 10 is at most 2^63, so adding a digit cannot
      // wrap and the test after it sees the true value.
      if (v > kDurationLimit / 10) return Fail(invalidDuration(text));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kDurationLimit) return Fail(invalidDuration(text));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits past what fits are read and dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once full, f and scale stay frozen together, so their ratio holds, while j still counts
        // the remaining digits so that the unit is found behind them.
        if (overflow) continue;
        const std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        // For a large f, next may have wrapped; the test on f catches that case.
        if (f > (kDurationLimit - 1) / 10 || next > kDurationLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough, as in ".5s" or "5.s"; a lone point is refused.
    if (!pre && !post) return Fail(invalidDuration(text));
    // The unit runs to the next digit or point, so "5s " yields the unknown unit "s " rather than
    // being trimmed.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      return Fail(Error("time: missing unit in duration " + quoteDurationText(text)));
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = unitNanos(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + quoteDurationText(unit_text) + " in duration " +
                        quoteDurationText(text)));
    }
    // Dividing the limit avoids a wrapped product: for hours it gives 2562047, so 2562048h is
    // refused here.
    if (v > kDurationLimit / unit) return Fail(invalidDuration(text));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 5 * 360000000000 = 1800000000000 ns. The cast
      // drops what is below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return Fail(invalidDuration(text));
    }
    total += v;
    if (total > kDurationLimit) return Fail(invalidDuration(text));
  }
  if (neg) {
    // -2^63 is the one value whose magnitude does not fit the positive side.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  // A total of exactly 2^63 gets this far but fits only with a minus sign.
  if (total > kDurationLimit - 1) return Fail(invalidDuration(text));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// The fraction v / 10^prec without trailing zeros (and without the point when
// it is zero), put in front of `tail`; returns v / 10^prec.
std::uint64_t prependFraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Digits come lowest first and are kept from the first nonzero one on: 1500000 with prec 6
    // leaves "5" and returns 1.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& tail, std::uint64_t v) { tail.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negating as unsigned also works for the lowest int64, whose magnitude has no signed form.
  if (neg) u = 0 - u;
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    // 3725 seconds give "5s" and leave 62 minutes, which give "2m5s" and leave 1 hour: "1h2m5s".
    // Hours are not reduced further, as no larger unit exists.
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace quarn::base
