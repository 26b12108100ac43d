/*
 * Checks both directions of the duration text with tables: accepted texts against exact counts,
 * refused texts against the exact message, and counts against their printed form. The printing
 * table then goes through ParseDuration as well, to show that the two directions agree. Both ends
 * of the signed 64-bit range appear in the parsing and the printing table.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quarn::base {
namespace {

using std::chrono::nanoseconds;

// The last two rows differ by one in magnitude, since 2^63 is accepted only with a minus sign.
// "0.000000001s" pins the smallest fraction that still counts: f is 1 and scale 10^9, giving 1 ns.
TEST(DurationTest, ParsesTheTypedForms) {
  struct Case {
    const char* Text;
    std::int64_t Nanos;
  } cases[] = {
      {"0", 0},
      {"0s", 0},
      {"+5s", 5'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"90s", 90'000'000'000},
      {"1ms", 1'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"3us", 3000},
      {"3\u00b5s", 3000},
      {"3\u03bcs", 3000},
      {"7ns", 7},
      {"1h0m1s", 3'601'000'000'000},
      {"24h0m1s", 86'401'000'000'000},
      {"0.000000001s", 1},
      // Fraction digits beyond what fits are read and dropped.
      {"1.00000000000000000000000000001s", 1'000'000'000},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.Text);
    // Must stop the test on failure, because the next check reads a value that a failed result
    // does not hold.
    ASSERT_TRUE(d.has_value()) << c.Text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.Nanos) << c.Text;
  }
}

// The message depends on how far parsing gets: "s" fails before any number, "5" after its number,
// "5x" at the unit lookup. "2562048h" is the first whole hour past the range.
TEST(DurationTest, RefusesOtherTexts) {
  struct Case {
    const char* Text;
    const char* Error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"5s ", "time: unknown unit \"s \" in duration \"5s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"1\x01s", "time: unknown unit \"\\x01s\" in duration \"1\\x01s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.Text);
    ASSERT_FALSE(d.has_value()) << c.Text;
    // Comparing the whole message also covers the quoting, such as the control byte shown as \x01.
    EXPECT_EQ(d.error().Message(), c.Error);
  }
}

TEST(DurationTest, PrintsHoursMinutesSeconds) {
  struct Case {
    std::int64_t Nanos;
    const char* Text;
  } cases[] = {
      {0, "0s"},
      {45'000'000'000, "45s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {600'000'000'000, "10m0s"},
      {3725'000'000'000, "1h2m5s"},
      {5'400'000'000'000, "1h30m0s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {-45'000'000'000, "-45s"},
      {1'500'000, "1.5ms"},
      {1'000, "1\u00b5s"},
      {7, "7ns"},
      {-7, "-7ns"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.Nanos)), c.Text);
  // What is printed reads back as the same duration.
  for (const auto& c : cases) {
    // The lowest value is the hardest row: its fraction .854775808 passes through a double and
    // must still come back to the exact nanosecond.
    auto d = ParseDuration(FormatDuration(nanoseconds(c.Nanos)));
    ASSERT_TRUE(d.has_value()) << c.Text;
    EXPECT_EQ(d->count(), c.Nanos);
  }
}

}  // namespace
}  // namespace quarn::base
