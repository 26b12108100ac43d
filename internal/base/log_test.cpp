#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace quarn::base {
namespace {

TEST(LogTest, LinesCarryDateTimeAndAreaPrefix) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("[RELAY] connected to {} in {:.1f} s", "relay.example:4223", 1.25);
  LogLine("[WINDOW] already ends\n");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "[RELAY] connected to relay.example:4223 in 1.2 s\n");
  EXPECT_EQ(lines[1].substr(20), "[WINDOW] already ends\n");  // one line feed only
}

}  // namespace
}  // namespace quarn::base
