/*
 * Checks the waits with a fixed draw, then their range with the built-in random source.
 */
#include "internal/relay/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayBackoffTest, StopsAtTheTenthFailureAndResetsAfterAMinuteUp) {
  Backoff b;
  // A draw of 0 halves each base, so the cap of 30 s shows as 15 s.
  b.Random = [] { return 0.0; };
  std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s};
  for (auto w : want) EXPECT_EQ(b.Failure(0s), w);
  EXPECT_EQ(b.Failure(59s), std::nullopt);
  EXPECT_EQ(b.Failure(0s), std::nullopt);
  EXPECT_EQ(b.Failure(60s), 500ms);

  Backoff real;
  real.Failure(0s);
  for (int i = 0; i < 50; ++i) {
    // 61 s up restarts the count, keeping the base at 1 s.
    auto d = real.Failure(61s);
    ASSERT_TRUE(d);
    EXPECT_GE(*d, 500ms);
    EXPECT_LT(*d, 1500ms);
  }
}

}  // namespace
}  // namespace quarn::relay
