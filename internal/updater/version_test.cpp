/*
 * Checks which spellings ParseVersion accepts, the exact error text for those it refuses, and that
 * versions compare as numbers.
 */
#include "internal/updater/version.h"

#include <gtest/gtest.h>

namespace quarn::updater {
namespace {

TEST(VersionTest, ParsesOnlyThreeCanonicalNumbers) {
  struct Case {
    std::string Text;
    bool Valid;
  } cases[] = {
      {"0.70.1", true},   {"4294967295.0.0", true}, {"0.0.0", true},           {"1.2", false},
      {"1.2.3.4", false}, {"1.02.3", false},        {"4294967296.0.0", false}, {"", false},
      {"1..3", false},    {"1.2.3.", false},        {"+1.2.3", false},         {"-1.2.3", false},
      {" 1.2.3", false},  {"1.2.3 ", false},        {"1.2.x", false},          {"v1.2.3", false},
      {"00.1.2", false},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.Text);
    EXPECT_EQ(v.has_value(), c.Valid) << c.Text;
    // The second condition keeps error() from being called on a result that unexpectedly holds a
    // value.
    if (!c.Valid && !v) {
      EXPECT_EQ(v.error().Message(), "invalid version \"" + c.Text + "\"") << c.Text;
    }
  }
  EXPECT_EQ(ParseVersion("4294967295.0.7")->Major, 4294967295u);
  EXPECT_EQ(ParseVersion("0.70.1")->String(), "0.70.1");
  // The message quotes its input, so a line break shows up as the two characters \n.
  EXPECT_EQ(ParseVersion("1.2\n.3").error().Message(), R"(invalid version "1.2\n.3")");
}

TEST(VersionTest, OrdersFieldByFieldAsNumbers) {
  // Dereferences without a check, so pass only text that parses.
  auto v = [](const char* s) { return *ParseVersion(s); };
  // Compared as text, "0.10.0" would come before "0.9.0".
  EXPECT_LT(v("0.9.0"), v("0.10.0"));
  EXPECT_LT(v("0.70.1"), v("0.71.0"));
  EXPECT_LT(v("1.0.0"), v("2.0.0"));
  EXPECT_LT(v("0.70.0"), v("0.70.1"));
  EXPECT_EQ(v("0.70.1"), v("0.70.1"));
}

}  // namespace
}  // namespace quarn::updater
