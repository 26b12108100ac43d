/*
 * Runs three pure helpers over fixed inputs and expected results, with no Wayland objects. The
 * ranking rows cover the order of preference and the length limit, the fixed-point checks both
 * ends of the range, and the prefix rows cuts beside and inside a character.
 */
#include "client/internal/waylandinput/zq_input_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quarn::waylandinput::internal {
namespace {

TEST(TextTypeRankTest, PrefersUtf8PlainTextAndIgnoresCaseAndSpaces) {
  const struct {
    std::string Type;
    int Rank;
  } cases[] = {
      {"text/plain;charset=utf-8", 0},
      {"Text/Plain; Charset=UTF-8", 0},
      {" text/plain ; charset = utf-8 ", 0},
      {"text/plain;charset=utf8", 1},
      {"UTF8_STRING", 2},
      {"utf8_string", 2},
      {"text/plain", 3},
      {"TEXT", 4},
      {"STRING", 5},
      {"text/html", kNoTextRank},
      {"image/png", kNoTextRank},
      {"text/plain;charset=utf-16", kNoTextRank},
      {"", kNoTextRank},
      {"text/plain" + std::string(85, ' '), 3},  // 95 bytes
      {"text/plain" + std::string(86, ' '), kNoTextRank},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textTypeRank(c.Type), c.Rank) << "\"" << c.Type << "\"";
  }
}

TEST(ToFixedTest, TruncatesTowardZeroAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(toFixed(0.0), 0);
  // The fraction is dropped, not rounded: 10.7 × 256 is 2739.2 and gives 2739.
  EXPECT_EQ(toFixed(10.7), 2739);
  EXPECT_EQ(toFixed(-1.5), -384);
  EXPECT_EQ(toFixed(-0.001), 0);
  // 8388607 × 256 is 2147483392 and fits; 8388608 × 256 is 2147483648, one more than the largest
  // 32-bit value. The negative side reaches -8388608 exactly.
  EXPECT_EQ(toFixed(8388607.0), 8388607 * 256);
  EXPECT_FALSE(toFixed(8388608.0).has_value());
  EXPECT_EQ(toFixed(-8388608.0), std::numeric_limits<std::int32_t>::min());
  EXPECT_FALSE(toFixed(-8388609.0).has_value());
  EXPECT_FALSE(toFixed(std::nan("")).has_value());
  EXPECT_FALSE(toFixed(std::numeric_limits<double>::infinity()).has_value());
}

TEST(Utf8PrefixTest, NeverEndsInsideACharacter) {
  // Want counts the bytes kept: with Max 4, x and three of the emoji's four bytes would fit, so
  // only x stays.
  const struct {
    std::string Text;
    std::size_t Max;
    std::size_t Want;
  } cases[] = {
      {"abc", 3, 3},
      {"abc", 2, 2},
      {"", 5, 0},
      {"a\xC3\xA9", 3, 3},          // é complete
      {"a\xC3\xA9", 2, 1},          // é cut
      {"\xE2\x82\xAC", 2, 0},       // € cut after two bytes
      {"x\xF0\x9F\x98\x80", 4, 1},  // emoji cut
      {"x\xF0\x9F\x98\x80", 5, 5},  // emoji complete
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Prefix(c.Text, c.Max), c.Want) << c.Text << " " << c.Max;
  }
}

}  // namespace
}  // namespace quarn::waylandinput::internal
