/*
 * Checks panel places, the input box, panel precedence and notice times against fixed values.
 * Small builders fill a frame, one pure function is called on it, and the whole result is
 * compared, so a changed margin shows up as a wrong coordinate. The table tests add the row's name
 * to a failure. The tests share no state and can run in any order.
 */
#include "client/cmd/quarn-remote-client/panel_place.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/cmd/quarn-remote-client/window.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;

PanelFrame windowed(int width, int height, float px_per_dp = 1, int top = 72) {
  PanelFrame f;
  f.Width = width;
  f.Height = height;
  f.Metric = toolkit::Metric{px_per_dp, px_per_dp};
  f.PictureTop = top;
  return f;
}

// The picture top is 0 here, so a Y of 54 in the results comes from the bar's bottom: 46 + 8.
PanelFrame fullscreen(int width, int height, toolkit::Rect bar) {
  PanelFrame f = windowed(width, height, 1, 0);
  f.Fullscreen = true;
  f.Bar = bar;
  return f;
}

TEST(PanelPlaceTest, SettingsPanelStandsInTheRightHandColumn) {
  struct Case {
    const char* Name;
    PanelFrame Frame;
    PanelPlace Want;
  };
  // The wide window gives X = 1200 - 480 - 8 = 712 and a height of 800 - 72 - 16 = 712. At two px
  // per dp the width doubles to 960 but the margins stay 8 px, so X is 232. A bar ending at 700
  // gives 700 - 480 = 220; one ending at 300 gives a negative X, and the left limit wins.
  const Case cases[] = {
      // Narrower than 496 px: the window's width - 16 at x = 8.
      {"narrow", windowed(400, 600), {8, 80, 384, 0, 512}},
      {"exactly 496", windowed(496, 600), {8, 80, 480, 0, 512}},
      {"wide", windowed(1200, 800), {712, 80, 480, 0, 712}},
      {"two px per dp", windowed(1200, 800, 2, 144), {232, 152, 960, 0, 640}},
      {"one px wide", windowed(10, 600), {8, 80, 1, 0, 512}},
      {"no height left", windowed(800, 80), {312, 80, 480, 0, 1}},
      // In full screen the band ends at the bar's bottom and the panel's
      // right edge stays within the bar's right edge, but never left of 8.
      {"full screen, bar at the left",
       fullscreen(1600, 900, toolkit::Rect{100, 6, 700, 46}),
       {220, 54, 480, 0, 838}},
      {"full screen, bar at the right",
       fullscreen(1600, 900, toolkit::Rect{1000, 6, 1592, 46}),
       {1112, 54, 480, 0, 838}},
      {"full screen, bar narrower than the panel",
       fullscreen(1600, 900, toolkit::Rect{20, 6, 300, 46}),
       {8, 54, 480, 0, 838}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsPlace(c.Frame), c.Want) << c.Name;
  }
}

// The bar-limited panel ends at the bar's right edge, 700 - 336 = 364; the one beside a picture
// ignores the bar, 1600 - 360 - 8 = 1232.
TEST(PanelPlaceTest, AIAndSyncPanels) {
  // Beside the Computers page: narrower, bar-limited, as high as its content.
  EXPECT_EQ(AIPanelPlace(fullscreen(1600, 900, toolkit::Rect{100, 6, 700, 46}), true),
            (PanelPlace{364, 54, 336, 0, 838}));
  // Beside a picture: 360 dp from the panel top to 8 px above the bottom,
  // exactly that high, not bar-limited.
  EXPECT_EQ(AIPanelPlace(fullscreen(1600, 900, toolkit::Rect{100, 6, 700, 46}), false),
            (PanelPlace{1232, 54, 360, 838, 838}));
  EXPECT_EQ(AIPanelPlace(windowed(300, 600), false), (PanelPlace{8, 80, 284, 512, 512}));
  EXPECT_EQ(SyncPanelPlace(windowed(1200, 800)), (PanelPlace{832, 80, 360, 712, 712}));
}

TEST(PanelPlaceTest, ComputersPageAndRecentList) {
  EXPECT_EQ(ComputersPagePlace(windowed(1200, 800)), (PanelPlace{8, 80, 1184, 0, 712}));
  EXPECT_EQ(RecentListPlace(windowed(1200, 800)), (PanelPlace{20, 76, 1160, 0, 720}));
  // Both 30 - 40 and 72 - 72 - 8 are negative, so width and height are raised to 1.
  EXPECT_EQ(RecentListPlace(windowed(30, 72)), (PanelPlace{20, 76, 1, 0, 1}));
}

// In the last case the bottom would be 90 - 8 = 82 and the top 82 - 80 = 2, above the picture top
// of 72. The box moves down to 72 and keeps its height, so it runs past the window's bottom to
// 152.
TEST(PanelPlaceTest, InputStatusBox) {
  const auto box = [](int width, int height, float px_per_dp, bool kept, int bottom,
                      std::string_view text) {
    InputBoxFrame f;
    f.Width = width;
    f.Height = height;
    f.Metric = toolkit::Metric{px_per_dp, px_per_dp};
    f.PictureTop = 72;
    f.FrameKept = kept;
    f.PictureBottom = bottom;
    return InputStatusBox(f, InputStatusHeightDp(text));
  };
  // One line is 28 dp, three lines 80 dp; 8 px above the window's bottom.
  EXPECT_EQ(box(1200, 800, 1, false, 0, "one"), (toolkit::Rect{8, 764, 728, 792}));
  EXPECT_EQ(box(1200, 800, 1, false, 0, "one\ntwo\nthree"), (toolkit::Rect{8, 712, 728, 792}));
  // 28 dp become 56 px, so the top is 792 - 56 = 736. 720 dp would be 1440 px, so the window's
  // 1200 - 16 sets the width.
  EXPECT_EQ(box(1200, 800, 2, false, 0, "one"), (toolkit::Rect{8, 736, 1192, 792}));
  // With a frame kept, 8 px above the picture's bottom, never below the
  // window's; a bottom of 0 does not count.
  EXPECT_EQ(box(1200, 800, 1, true, 600, "one"), (toolkit::Rect{8, 564, 728, 592}));
  EXPECT_EQ(box(1200, 800, 1, true, 900, "one"), (toolkit::Rect{8, 764, 728, 792}));
  EXPECT_EQ(box(1200, 800, 1, true, 0, "one"), (toolkit::Rect{8, 764, 728, 792}));
  EXPECT_EQ(box(1200, 800, 1, false, 0, "one").X1, 728);
  // Never above the picture top; at least 1 px wide.
  EXPECT_EQ(box(10, 90, 1, false, 0, "one\ntwo\nthree"), (toolkit::Rect{8, 72, 9, 152}));
}

TEST(PanelPlaceTest, HostedPanelsGiveWayByPrecedence) {
  struct Case {
    const char* Name;
    PanelFacts Facts;
    HostedPanels Want;
  };
  PanelFacts base;
  base.ToolbarShown = true;
  base.SyncLabel = true;
  base.SyncChoice = true;
  const auto with = [&](auto change) {
    PanelFacts f = base;
    change(f);
    return f;
  };
  // The wanted flags read settings, AI, playlist, sync, assist bar, player bar.
  const Case cases[] = {
      {"sync panel and player bar", base, {false, false, false, true, false, true}},
      {"settings hide sync and player bar",
       with([](PanelFacts& f) { f.SettingsOpen = true; }),
       {true, false, false, false, false, false}},
      {"AI panel needs the toolbar",
       with([](PanelFacts& f) {
         // An open AI panel that cannot be drawn is still expected to take the player bar away.
         f.AIOpen = true;
         f.ToolbarShown = false;
       }),
       {false, false, false, false, false, false}},
      {"playlist before sync",
       with([](PanelFacts& f) { f.PlaylistVisible = true; }),
       {false, false, true, false, false, true}},
      {"Computers page hides them",
       with([](PanelFacts& f) {
         f.ComputersPage = true;
         f.PlaylistVisible = true;
         f.AssistActive = true;
       }),
       {false, false, false, false, true, false}},
      {"sync choice off",
       with([](PanelFacts& f) { f.SyncChoice = false; }),
       {false, false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostedPanelsShown(c.Facts), c.Want) << c.Name;
  }
}

TEST(PanelPlaceTest, NoticesGoAwayOnTime) {
  // A zero time counts as never set, so the start is put an hour after it.
  const base::SteadyTime set = base::SteadyTime{} + std::chrono::hours(1);
  EXPECT_EQ(NoticeEnds(set, kScreenNoticeShowTime, set), set + milliseconds(1500));
  EXPECT_EQ(NoticeEnds(set, kScreenNoticeShowTime, set + milliseconds(1499)),
            set + milliseconds(1500));
  // The end itself no longer counts as shown: at 1499 ms the notice is up, at 1500 ms it is gone.
  EXPECT_EQ(NoticeEnds(set, kScreenNoticeShowTime, set + milliseconds(1500)), std::nullopt);
  EXPECT_EQ(NoticeEnds(set, kFullscreenHintTime, set + milliseconds(2999)),
            set + milliseconds(3000));
  // Never set.
  EXPECT_EQ(NoticeEnds(base::SteadyTime{}, kScreenNoticeShowTime, set), std::nullopt);

  EXPECT_EQ(FullscreenHintKey(true), "F11 to leave full screen");
  EXPECT_EQ(FullscreenHintKey(false), "Move the pointer to the top edge for the controls");
}

}  // namespace
}  // namespace quarn::remote_client
