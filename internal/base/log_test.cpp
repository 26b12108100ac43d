/*
 * Captures log lines through a sink and checks their stamp, area prefix, line ending and literal
 * treatment of braces. The fixture installs the sink for each test, and texts() verifies and
 * strips the stamp so that tests compare only the rest.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarn::base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    SetLogSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The sink holds a pointer to this fixture, so it must be gone before lines_ is destroyed.
  ~LogTest() override { SetLogSink(nullptr); }

  // The lines without their date-and-time prefix, which each must carry.
  std::vector<std::string> texts() const {
    // A 'd' stands for one digit and other characters for themselves, 20 in all.
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      bool stamped = l.size() >= kShape.size();
      for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
        stamped = kShape[i] == 'd' ? l[i] >= '0' && l[i] <= '9' : l[i] == kShape[i];
      }
      EXPECT_TRUE(stamped) << l;
      // The min keeps substr from throwing on a line shorter than the stamp.
      out.push_back(l.substr(std::min(l.size(), kShape.size())));
    }
    return out;
  }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, LoggersPrefixTheirAreaToEveryLine) {
  const Logger relay{"RELAY"};
  const Logger window{"WINDOW"};
  // 1.25 is exact in binary, so the tie rounds to the even digit and prints 1.2.
  relay.Printf("connected to {} in {:.1f} s", "relay.example:4223", 1.25);
  relay.Printf("unavailable: {}", Wrap(Error("connection refused"), "dial"));
  window.Print("already ends\n");
  LogLine("no area");
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "[RELAY] connected to relay.example:4223 in 1.2 s\n",
                         "[RELAY] unavailable: dial: connection refused\n",
                         "[WINDOW] already ends\n",  // one line feed only
                         "no area\n",
                     }));
}

TEST_F(LogTest, TextFromElsewhereIsNeverAFormat) {
  const Logger render{"RENDER"};
  render.Print("{} %v {:x}");
  render.Printf("{}", "name {0} {");
  EXPECT_EQ(texts(), (std::vector<std::string>{"[RENDER] {} %v {:x}\n", "[RENDER] name {0} {\n"}));
}

}  // namespace
}  // namespace quarn::base
