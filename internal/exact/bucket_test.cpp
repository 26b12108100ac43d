#include "internal/exact/bucket.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace quarn::exact {
namespace {

using std::chrono::milliseconds;

TEST(ExactBucket, StartsEmptyAndLendsAgainstTheFuture) {
  base::FakeClock clock;
  Bucket b;
  b.Rate = 1000;
  b.Burst = 500;
  EXPECT_FALSE(b.Take(1, clock.Now()));  // the first fill only starts the clock
  clock.Advance(milliseconds(2000));     // full: 500, never more

  EXPECT_TRUE(b.Take(800, clock.Now()));  // above Burst: granted when full, leaves -300
  clock.Advance(milliseconds(300));
  EXPECT_FALSE(b.Take(1, clock.Now()));  // back at 0
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(b.Take(1, clock.Now()));  // 0.301 s after the big take
  EXPECT_FALSE(b.Take(1, clock.Now()));
}

TEST(ExactBucket, LargeRequestWaitsForAFullBucket) {
  base::FakeClock clock;
  Bucket b;
  b.Rate = 1000;
  b.Burst = 500;
  b.Take(0, clock.Now());
  clock.Advance(milliseconds(499));
  EXPECT_FALSE(b.Take(800, clock.Now()));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(b.Take(800, clock.Now()));
}

}  // namespace
}  // namespace quarn::exact
