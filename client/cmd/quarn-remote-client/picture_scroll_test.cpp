#include "client/cmd/quarn-remote-client/picture_scroll.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarn::remote_client {
namespace {

using picture::LayoutMode;
using picture::MakeRect;
using picture::Point;
using std::chrono::milliseconds;

const toolkit::Metric kOne{1, 1};

TEST(PictureScrollTest, ALargePictureOneToOneGetsBothBarsAndItsRange) {
  PictureScroll s;
  const auto area = MakeRect(0, 100, 1000, 800);
  const auto shown = s.Layout(area, {1920, 1080}, LayoutMode::kOneToOne, true, kOne);
  EXPECT_EQ(shown, MakeRect(0, 100, 988, 788));
  EXPECT_EQ(s.Range, (Point{932, 392}));
  EXPECT_EQ(s.Bottom, 788);
  ASSERT_EQ(s.Strips.size(), 2u);
  EXPECT_EQ(s.Strips[0], MakeRect(0, 788, 988, 800)) << "horizontal, under the picture";
  EXPECT_EQ(s.Strips[1], MakeRect(988, 100, 1000, 788)) << "vertical, to its right";
  EXPECT_EQ(s.Corner, MakeRect(988, 788, 1000, 800));
  // The thumbs: inset 3 dp across, 2 dp along, as long as the visible share.
  ASSERT_EQ(s.Bars.size(), 2u);
  EXPECT_EQ(s.Bars[0].Indicator, MakeRect(2, 791, 2 + 506, 797));
  EXPECT_EQ(s.Bars[1].Indicator.Min.X, 991);
  EXPECT_EQ(s.Bars[1].Indicator.Max.X, 997);

  // Offsets are clamped into the range; a drag moves by its share of the
  // picture.
  EXPECT_TRUE(s.ScrollTo({5000, -3}));
  EXPECT_EQ(s.Offset, (Point{932, 0}));
  EXPECT_FALSE(s.ScrollTo({932, 0}));
  EXPECT_EQ(DraggedOffset(s.Bars[0], 100, 98.4f), 100 + 192) << "984 px track, 1920 px picture";
}

TEST(PictureScrollTest, BarsFollowTheAreaAndMode) {
  struct Case {
    const char* Name;
    Point Picture;
    LayoutMode Mode;
    bool Bars;
    bool Horizontal, Vertical;
    Point Range;
  } cases[] = {
      // The vertical bar takes 12 dp of width, which makes a horizontal one
      // necessary too.
      {"as wide, taller", {1000, 900}, LayoutMode::kOneToOne, true, true, true, {12, 212}},
      {"fits", {800, 600}, LayoutMode::kOneToOne, true, false, false, {0, 0}},
      {"only wider", {1200, 500}, LayoutMode::kOneToOne, true, true, false, {200, 0}},
      {"no bars allowed", {1920, 1080}, LayoutMode::kOneToOne, false, false, false, {920, 380}},
      {"fitted", {1920, 1080}, LayoutMode::kFit, true, false, false, {0, 0}},
      {"automatic", {1920, 1080}, LayoutMode::kAuto, true, false, false, {0, 0}},
      {"no picture", {0, 0}, LayoutMode::kOneToOne, false, false, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PictureScroll s;
    s.Layout(MakeRect(0, 0, 1000, 700), c.Picture, c.Mode, c.Bars, kOne);
    bool horizontal = false;
    bool vertical = false;
    for (const auto& b : s.Bars) (b.Vertical ? vertical : horizontal) = true;
    EXPECT_EQ(horizontal, c.Horizontal);
    EXPECT_EQ(vertical, c.Vertical);
    EXPECT_EQ(s.Range, c.Range);
  }
}

TEST(PictureScrollTest, TheOffsetSurvivesModeChangesAndResetsWithANewSize) {
  PictureScroll s;
  const auto area = MakeRect(0, 0, 1000, 700);
  s.Layout(area, {1920, 1080}, LayoutMode::kOneToOne, true, kOne);
  s.ScrollTo({300, 200});
  // Fitted: the area as it is, the offset kept for a return to one to one.
  EXPECT_EQ(s.Layout(area, {1920, 1080}, LayoutMode::kFit, true, kOne), area);
  EXPECT_TRUE(s.Strips.empty());
  EXPECT_EQ(s.Offset, (Point{300, 200}));
  s.Layout(area, {1920, 1080}, LayoutMode::kOneToOne, true, kOne);
  EXPECT_EQ(s.Offset, (Point{300, 200}));
  EXPECT_TRUE(s.CanPanUp(LayoutMode::kOneToOne));
  EXPECT_FALSE(s.CanPanUp(LayoutMode::kFit));
  // The remote resolution changed: back to the top-left corner.
  s.Layout(area, {2560, 1440}, LayoutMode::kOneToOne, true, kOne);
  EXPECT_EQ(s.Offset, (Point{0, 0}));
  EXPECT_FALSE(s.CanPanUp(LayoutMode::kOneToOne));
  // A smaller area clamps the offset into the new range.
  s.ScrollTo({1000, 1000});
  s.Layout(MakeRect(0, 0, 2000, 1000), {2560, 1440}, LayoutMode::kOneToOne, true, kOne);
  EXPECT_EQ(s.Offset, (Point{572, 452}));
}

TEST(PictureScrollTest, EdgePanningNearAnEdgeThatCanStillScroll) {
  const base::SteadyTime t0 = base::SteadyTime{} + std::chrono::seconds(10);
  PictureScroll s;
  const auto visible =
      s.Layout(MakeRect(0, 0, 1000, 700), {1920, 1080}, LayoutMode::kOneToOne, true, kOne);
  // One pixel from the right edge: (15/16)^2 x 900 px/s, first step 1/60 s.
  EXPECT_TRUE(
      s.EdgePan(t0, {visible.Max.X - 2, 300}, LayoutMode::kOneToOne, kOne, visible, s.Strips));
  EXPECT_EQ(s.Offset, (Point{13, 0}));
  EXPECT_TRUE(s.EdgePan(t0 + milliseconds(20), {visible.Max.X - 2, 300}, LayoutMode::kOneToOne,
                        kOne, visible, s.Strips));
  EXPECT_EQ(s.Offset.X, 13 + 16);

  struct Case {
    const char* Name;
    Point Pointer;
    LayoutMode Mode;
  } still[] = {
      {"left edge at offset 0", {1, 300}, LayoutMode::kOneToOne},
      {"over a bar strip", {995, 300}, LayoutMode::kOneToOne},
      {"outside the picture", {-1, -1}, LayoutMode::kOneToOne},
      {"middle", {500, 300}, LayoutMode::kOneToOne},
      {"fitted", {visible.Max.X - 2, 300}, LayoutMode::kFit},
  };
  for (const auto& c : still) {
    SCOPED_TRACE(c.Name);
    PictureScroll p;
    const auto v =
        p.Layout(MakeRect(0, 0, 1000, 700), {1920, 1080}, LayoutMode::kOneToOne, true, kOne);
    // The strips are whole-window rectangles; edge panning ignores them.
    const auto shown = c.Pointer.X == 995 ? MakeRect(0, 0, 1000, 700) : v;
    EXPECT_FALSE(p.EdgePan(t0, c.Pointer, c.Mode, kOne, shown, p.Strips));
    EXPECT_EQ(p.Offset, (Point{0, 0}));
  }
}

TEST(PictureScrollTest, StatusCardPlace) {
  // A status near the middle; a notice near the top; nothing without texts.
  auto card = StatusCardFor(1000, 108, 800, true, true, kOne);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->Status);
  EXPECT_EQ(card->Card, MakeRect(240, 380, 760, 800));
  card = StatusCardFor(1000, 108, 800, false, true, kOne);
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->Status);
  EXPECT_EQ(card->Card.Min.Y, 120);
  EXPECT_FALSE(StatusCardFor(1000, 108, 800, false, false, kOne));
  // Never higher than 12 dp under the top; narrow windows lose 24 dp.
  card = StatusCardFor(500, 300, 400, true, false, kOne);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Card, MakeRect(12, 312, 488, 400));
  // At 2 px per dp.
  card = StatusCardFor(2000, 0, 1600, true, false, toolkit::Metric{2, 2});
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Card, MakeRect(480, 760, 1520, 1600));
  // A card never has a negative size.
  card = StatusCardFor(10, 0, 5, true, false, kOne);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Card.Dx(), 1);
  EXPECT_GE(card->Card.Dy(), 1);
}

}  // namespace
}  // namespace quarn::remote_client
