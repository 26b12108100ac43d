/*
 * Checks which Points the tracker gives for sequences of moves, presses and releases. The fixture
 * gives each test a fresh tracker at generation 7, and expectPoints compares action, position and
 * that generation. The shared view doubles window pixels and the expected remote positions are 2x
 * + 1, so window (100, 100) becomes (201, 201). Some tests exclude part of the view or empty it to
 * see what a pointer off the picture does.
 */
#include "client/internal/control/point_tracker.h"

#include <gtest/gtest.h>

namespace quarn::control {
namespace {

using picture::MakeRect;
using proto::PointAction;

// Display (0, 0)-(1000, 500) showing remote (0, 0)-(2000, 1000): remote
// pixels are window pixels doubled.
const Viewport kView{MakeRect(0, 0, 1000, 500), MakeRect(0, 0, 2000, 1000), {}, {}};

struct Want {
  PointAction Action;
  int X, Y;
};

// The size check returns early on a mismatch, so the loop stays inside want. Generation 7 is fixed
// here, so the test that moves on to 8 compares by hand.
void expectPoints(const std::vector<proto::Point>& got, std::vector<Want> want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Action, want[i].Action);
    EXPECT_EQ(got[i].X, want[i].X);
    EXPECT_EQ(got[i].Y, want[i].Y);
    EXPECT_EQ(got[i].Generation, 7u);
  }
}

class PointTrackerTest : public testing::Test {
 protected:
  PointTrackerTest() { t_.SetGeneration(7); }
  PointTracker t_;
};

TEST_F(PointTrackerTest, HoverAndLeave) {
  expectPoints(t_.Move(10, 20, kView), {{PointAction::kHover, 21, 41}});
  expectPoints(t_.Move(2000, 20, kView), {{PointAction::kLeave, 0, 0}});
  expectPoints(t_.Move(2000, 30, kView), {});  // left once
}

TEST_F(PointTrackerTest, DragStartsBeyondFourPixels) {
  ASSERT_TRUE(t_.LeftDown(100, 100, kView));
  EXPECT_TRUE(t_.Down());
  expectPoints(t_.Move(103, 102, kView), {});
  // Three pixels on both axes is over 4 in a straight line but starts no drag, as each axis is
  // measured alone.
  expectPoints(t_.Move(97, 97, kView), {});
  // Four pixels on one axis suffice. The start is sent at the press and the move at the pointer: 2
  // * 104 + 1 = 209.
  expectPoints(t_.Move(104, 100, kView),
               {{PointAction::kDragStart, 201, 201}, {PointAction::kDragMove, 209, 201}});
  expectPoints(t_.Move(100, 100, kView), {{PointAction::kDragMove, 201, 201}});
  // Outside the picture the drag goes on at its edge.
  expectPoints(t_.Move(1500, 100, kView), {{PointAction::kDragMove, 1999, 201}});
  auto up = t_.LeftUp(-20, 600, kView);
  ASSERT_TRUE(up);
  expectPoints({*up}, {{PointAction::kDragEnd, 1, 999}});
  EXPECT_FALSE(t_.Down());
}

TEST_F(PointTrackerTest, ClickLandsWhereThePressWas) {
  ASSERT_TRUE(t_.LeftDown(100, 100, kView));
  t_.Move(102, 101, kView);
  auto up = t_.LeftUp(103, 103, kView);
  ASSERT_TRUE(up);
  expectPoints({*up}, {{PointAction::kClick, 201, 201}});
}

TEST_F(PointTrackerTest, ReleaseOffThePictureWithoutDragIsNoClick) {
  ASSERT_TRUE(t_.LeftDown(998, 100, kView));
  // No Move came between, so no drag began, and x 1001 lies past the display's right edge at 1000.
  EXPECT_FALSE(t_.LeftUp(1001, 100, kView));
  EXPECT_FALSE(t_.Down());
  EXPECT_FALSE(t_.LeftUp(500, 100, kView));  // no press held
}

TEST_F(PointTrackerTest, PressOutsideChangesNothing) {
  Viewport vp = kView;
  vp.Exclude = {MakeRect(0, 0, 200, 50)};
  EXPECT_FALSE(t_.LeftDown(10, 10, vp));
  EXPECT_FALSE(t_.LeftDown(1000, 10, vp));
  EXPECT_FALSE(t_.Down());
  // A press taken by mistake would give a drag start here instead of a hover.
  expectPoints(t_.Move(300, 300, vp), {{PointAction::kHover, 601, 601}});
}

TEST_F(PointTrackerTest, DragEndsEvenWhenThePictureIsGone) {
  ASSERT_TRUE(t_.LeftDown(100, 100, kView));
  t_.Move(200, 200, kView);
  auto up = t_.LeftUp(200, 200, Viewport{});
  ASSERT_TRUE(up);
  // The end falls back to the press, not to the last drag position at (401, 401).
  expectPoints({*up}, {{PointAction::kDragEnd, 201, 201}});
}

TEST_F(PointTrackerTest, RightReleaseClearsOnlyOnThePicture) {
  Viewport vp = kView;
  vp.Exclude = {MakeRect(0, 0, 200, 50)};
  auto clear = t_.RightUp(300, 300, vp);
  ASSERT_TRUE(clear);
  expectPoints({*clear}, {{PointAction::kClear, 0, 0}});
  EXPECT_FALSE(t_.RightUp(10, 10, vp));    // excluded
  EXPECT_FALSE(t_.RightUp(1200, 10, vp));  // beside the picture
}

TEST_F(PointTrackerTest, CancelLeavesOnceFromAnyActivity) {
  EXPECT_FALSE(t_.Cancel());  // idle: nothing to end
  t_.Move(10, 10, kView);
  expectPoints({*t_.Cancel()}, {{PointAction::kLeave, 0, 0}});
  EXPECT_FALSE(t_.Cancel());

  ASSERT_TRUE(t_.LeftDown(100, 100, kView));
  t_.Move(150, 100, kView);
  // A cancelled drag gives a single leave and no drag end.
  expectPoints({*t_.Cancel()}, {{PointAction::kLeave, 0, 0}});
  EXPECT_FALSE(t_.Down());
  EXPECT_FALSE(t_.LeftUp(150, 100, kView));  // the drag is gone
}

TEST_F(PointTrackerTest, ANewGenerationForgetsThePress) {
  ASSERT_TRUE(t_.LeftDown(100, 100, kView));
  t_.SetGeneration(7);  // unchanged: the press stays
  EXPECT_TRUE(t_.Down());
  t_.SetGeneration(8);
  EXPECT_FALSE(t_.Down());
  EXPECT_FALSE(t_.LeftUp(100, 100, kView));
  auto hover = t_.Move(10, 10, kView);
  ASSERT_EQ(hover.size(), 1u);
  EXPECT_EQ(hover[0].Generation, 8u);
}

}  // namespace
}  // namespace quarn::control
