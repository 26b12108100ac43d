/*
 * Checks the line-end conversion with a table of texts, and the edit label in a fixture that pins
 * the process to one time zone. SetUp keeps the previous TZ and TearDown puts it back, so tests
 * that run later see the zone they started with.
 */
#include "internal/postit/postit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quarn::postit {
namespace {

TEST(CleanTest, LineEndsBecomeLineFeeds) {
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},
      {"\r\r\n\n", "\n\n\n"},
      {"plain", "plain"},
      {"end\r", "end\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.In), c.Out) << c.In;
}

// Local times of the tests are those of a fixed zone.
class EditedLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Stays empty when TZ was not set, so that TearDown removes the variable instead of leaving
  // Berlin behind.
  std::optional<std::string> saved_;
};

TEST_F(EditedLineTest, NamesTheLocalDayAndTime) {
  EXPECT_EQ(EditedLine(std::nullopt), "");
  // 2026-02-03 08:05:59 UTC is 09:05 in Berlin.
  proto::PostitEdited e{.AtMillis = 1770105959000, .Who = "Tech", .Zirare = true};
  EXPECT_EQ(EditedLine(e), "last edited 3 Feb 09:05");
  e.AtMillis = 1784966400000;  // 2026-07-25 08:00 UTC, summer time
  EXPECT_EQ(EditedLine(e), "last edited 25 Jul 10:00");
}

}  // namespace
}  // namespace quarn::postit
