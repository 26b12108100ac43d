#include "client/internal/picture/edge_pan.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::picture {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Rect kView = MakeRect(0, 0, 1000, 600);

EdgePan pan() {
  EdgePan p;
  p.Zone = 16;
  p.Speed = 900;
  return p;
}

TEST(EdgePanTest, Velocity) {
  struct Case {
    const char* Name;
    Point Pointer;
    Rect View;
    int Left, Up, Right, Down;
    PanVelocity Want;
  };
  const Case cases[] = {
      {"4 px from the left", {4, 300}, kView, 100, 0, 0, 0, {-506.25, 0}},
      {"left edge without room", {4, 300}, kView, 0, 0, 100, 0, {0, 0}},
      {"right edge", {999, 300}, kView, 0, 0, 1, 0, {900, 0}},
      {"just outside the zone", {16, 300}, kView, 100, 0, 0, 0, {0, 0}},
      {"top-left corner", {0, 0}, kView, 1, 1, 0, 0, {-900, -900}},
      {"bottom edge", {500, 595}, kView, 0, 0, 0, 5, {0, 900 * (12.0 / 16) * (12.0 / 16)}},
      // Near both edges of a narrow view: no room left, so it pans right.
      {"narrow view", {5, 50}, MakeRect(0, 0, 20, 100), 0, 0, 3, 0, {900.0 / 64, 0}},
      {"right edge is exclusive", {1000, 300}, kView, 0, 0, 100, 0, {0, 0}},
  };
  const EdgePan p = pan();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(p.Velocity(c.Pointer, c.View, c.Left, c.Up, c.Right, c.Down, {}), c.Want);
  }
}

TEST(EdgePanTest, NoVelocityOverExcludedOrWithoutZone) {
  const std::vector<Rect> toolbar{MakeRect(0, 0, 200, 40)};
  EdgePan p = pan();
  EXPECT_EQ(p.Velocity({4, 10}, kView, 9, 9, 9, 9, toolbar), PanVelocity{});
  EXPECT_NE(p.Velocity({4, 40}, kView, 9, 9, 9, 9, toolbar), PanVelocity{});
  p.Zone = 0;
  EXPECT_EQ(p.Velocity({0, 0}, kView, 9, 9, 9, 9, {}), PanVelocity{});
}

TEST(EdgePanTest, StepsCarryFractions) {
  EdgePan p = pan();
  const auto t0 = base::SteadyTime(std::chrono::hours(1));
  const Point max{2000, 2000};
  // First step: 1/60 s at -506.25 px/s is -8.4375 px.
  PanStep s = p.Step(t0, {100, 50}, max, {4, 300}, kView, {});
  EXPECT_TRUE(s.Panning);
  EXPECT_EQ(s.Offset, (Point{92, 50}));
  // 1.2 ms later: -0.6075 reaches a whole pixel only with the -0.4375
  // carried from the first step.
  s = p.Step(t0 + microseconds(1200), s.Offset, max, {4, 300}, kView, {});
  EXPECT_EQ(s.Offset, (Point{91, 50}));
  // 0.5 ms more: -0.253125 - 0.045 stays below a pixel, yet it pans.
  s = p.Step(t0 + microseconds(1700), s.Offset, max, {4, 300}, kView, {});
  EXPECT_TRUE(s.Panning);
  EXPECT_EQ(s.Offset, (Point{91, 50}));
  // A long pause counts as 50 ms: -25.3125 - 0.298125.
  s = p.Step(t0 + milliseconds(5000), s.Offset, max, {4, 300}, kView, {});
  EXPECT_EQ(s.Offset, (Point{66, 50}));
}

TEST(EdgePanTest, StopsAndRestarts) {
  EdgePan p = pan();
  const auto t0 = base::SteadyTime(std::chrono::hours(1));
  const Point max{2000, 2000};
  p.Step(t0, {100, 50}, max, {4, 300}, kView, {});
  // The pointer leaves the zone: no pan, and the next pan starts afresh.
  PanStep s = p.Step(t0 + milliseconds(10), {92, 50}, max, {500, 300}, kView, {});
  EXPECT_FALSE(s.Panning);
  EXPECT_EQ(s.Offset, (Point{92, 50}));
  s = p.Step(t0 + milliseconds(40), {92, 50}, max, {4, 300}, kView, {});
  EXPECT_EQ(s.Offset, (Point{84, 50}));  // 1/60 s again, no carry
}

TEST(EdgePanTest, KeepsOffsetInRange) {
  EdgePan p = pan();
  const auto t0 = base::SteadyTime(std::chrono::hours(1));
  PanStep s = p.Step(t0, {3, 0}, {10, 10}, {0, 300}, kView, {});
  EXPECT_EQ(s.Offset, (Point{0, 0}));
  p.Stop();
  s = p.Step(t0, {8, 0}, {10, 10}, {999, 300}, kView, {});
  EXPECT_EQ(s.Offset, (Point{10, 0}));
}

}  // namespace
}  // namespace quarn::picture
