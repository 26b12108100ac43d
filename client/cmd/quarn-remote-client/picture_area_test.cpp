/*
 * Checks the picture area functions with fixed numbers and no window. Frames and viewports are
 * filled in by hand, except in the viewport test, where GeometryAt supplies the geometry and so is
 * checked along with ViewportFor. The scrolling test starts from one accepted call and varies it
 * to reach the refusals.
 */
#include "client/cmd/quarn-remote-client/picture_area.h"

#include <gtest/gtest.h>

namespace quarn::remote_client {
namespace {

using picture::MakeRect;
using picture::Point;

TEST(PictureAreaTest, ThePictureRectangleIsNeverEmpty) {
  EXPECT_EQ(PictureRect(1200, 800, 108), MakeRect(0, 108, 1200, 800));
  // A window shorter than the picture top: one pixel high, not negative.
  EXPECT_EQ(PictureRect(1200, 50, 108), MakeRect(0, 108, 1200, 109));
  EXPECT_EQ(PictureRect(0, 0, 0), MakeRect(0, 0, 1, 1));
  EXPECT_TRUE(ScrollBarsAllowed(false, false, false));
  // Each refusal sets a single flag, which shows that any one of them is enough to hide the bars.
  EXPECT_FALSE(ScrollBarsAllowed(true, false, false));
  EXPECT_FALSE(ScrollBarsAllowed(false, true, false));
  EXPECT_FALSE(ScrollBarsAllowed(false, false, true));
}

TEST(PictureAreaTest, FramePictureSizeAndViewport) {
  viewer::Frame gpu;
  gpu.Config.VisibleWidth = 1920;
  gpu.Config.VisibleHeight = 1080;
  // The main picture is 8 rows higher than the visible size, so 1080 shows that the configuration
  // wins.
  EXPECT_EQ(FramePictureSize(gpu, 1920, 1088), (Point{1920, 1080}));
  EXPECT_EQ(FramePictureSize(gpu, 0, 0), (Point{0, 0})) << "no decoded image";
  gpu.Config = {};
  // With the configuration cleared, both axes fall back to the main picture.
  EXPECT_EQ(FramePictureSize(gpu, 640, 368), (Point{640, 368}));
  viewer::Frame cpu;
  cpu.Image = avcodec::RGBAImage{800, 600, 3200, {}};
  // The main size of 0 x 0 shows that a decoded image is used before that size is looked at.
  EXPECT_EQ(FramePictureSize(cpu, 0, 0), (Point{800, 600}));

  // An area of 988 x 688 scrolled to (100, 50) shows remote columns 100 to 1088 and rows 50 to
  // 738.
  const auto g =
      picture::GeometryAt(988, 688, 1920, 1080, picture::LayoutMode::kOneToOne, Point{100, 50});
  const auto v = ViewportFor(g, Point{0, 108}, {MakeRect(988, 108, 1000, 796)});
  EXPECT_EQ(v.Display, MakeRect(0, 108, 988, 796));
  EXPECT_EQ(v.Source, MakeRect(100, 50, 1088, 738));
  EXPECT_TRUE(v.Exclude.empty());
  ASSERT_EQ(v.Bars.size(), 1u);
  // Window pixel (0, 108) is remote (100, 50).
  EXPECT_EQ(v.Map(0, 108, false), (Point{100, 50}));
}

TEST(PictureAreaTest, AStillCapturedPointerFollowsScrolling) {
  control::Viewport before;
  before.Display = MakeRect(0, 100, 988, 788);
  before.Source = MakeRect(0, 0, 988, 688);
  control::Viewport scrolled = before;
  // The origin moves by (40, 10) while the size stays 988 x 688, which is what counts as a scroll.
  scrolled.Source = MakeRect(40, 10, 1028, 698);
  // The pointer lies 500 right of and 300 below the top-left of Display, so after the scroll it is
  // over (40 + 500, 10 + 300).
  FollowInput in{true, true, Point{500, 400}, 0};

  // One move to where the same window pixel now shows.
  EXPECT_EQ(FollowScroll(before, scrolled, in), (Point{540, 310}));

  struct Case {
    const char* Name;
    control::Viewport Now;
    FollowInput In;
  } none[] = {
      {"not scrolled", before, in},
      {"not captured", scrolled, {false, true, Point{500, 400}, 0}},
      {"not connected", scrolled, {true, false, Point{500, 400}, 0}},
      {"pointer off the picture", scrolled, {true, true, Point{990, 400}, 0}},
  };
  // Each case differs from the accepted call above in one thing, so a failure points at one
  // condition.
  for (const auto& c : none) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FollowScroll(before, c.Now, c.In), std::nullopt);
  }
  // Resized or rescaled: not a scroll.
  control::Viewport resized = scrolled;
  resized.Display = MakeRect(0, 100, 900, 788);
  EXPECT_EQ(FollowScroll(before, resized, in), std::nullopt);
  control::Viewport zoomed = before;
  // The origin moves here too, so it is the changed width, 890 instead of 988, that has to stop
  // the move.
  zoomed.Source = MakeRect(10, 0, 900, 688);
  EXPECT_EQ(FollowScroll(before, zoomed, in), std::nullopt);
  // With a button held the position is clamped into the picture.
  EXPECT_EQ(FollowScroll(before, scrolled, {true, true, Point{2000, 400}, 1}), (Point{1027, 310}));
}

TEST(PictureAreaTest, CursorOverThePicture) {
  const auto display = MakeRect(0, 100, 800, 600);
  EXPECT_FALSE(OwnCursor({10, 200}, display, false, false, false));
  EXPECT_TRUE(OwnCursor({10, 200}, display, true, false, false));
  EXPECT_TRUE(OwnCursor({10, 200}, display, false, true, false));
  EXPECT_TRUE(OwnCursor({10, 200}, display, false, false, true));
  // All three reasons for an own pointer are set, so the position alone decides.
  EXPECT_FALSE(OwnCursor({-1, -1}, display, true, true, true)) << "pointer outside the window";
  EXPECT_EQ(PictureCursorShape(false, false), PictureCursor::kPointingHand);
  EXPECT_EQ(PictureCursorShape(true, false), PictureCursor::kHidden);
  EXPECT_EQ(PictureCursorShape(false, true), PictureCursor::kHidden);

  EXPECT_EQ(AssistColour(1), toolkit::Hex(0x6A4CE0));
  EXPECT_EQ(AssistColour(3), toolkit::Hex(0x2E8BFF));
  // 4 is the first index past the table and takes the colour of index 0.
  EXPECT_EQ(AssistColour(4), toolkit::Hex(0x00A88A));
  control::Viewport v;
  EXPECT_EQ(AssistScale(v), 1.0f);
  v.Display = MakeRect(0, 0, 960, 540);
  v.Source = MakeRect(0, 0, 1920, 1080);
  // 960 window pixels show 1920 remote ones.
  EXPECT_EQ(AssistScale(v), 0.5f);
}

}  // namespace
}  // namespace quarn::remote_client
