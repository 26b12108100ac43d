// The panels over the picture of a session window against the fake agent:
// the status panel, the input status box, the centred notices and the
// settings panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "client/cmd/quarn-remote-client/headless_test_util.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/reconnect/plan.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using ::testing::EndsWith;

TEST(PanelsWindowTest, LoopTestsInAHeadlessCompositor) {
  testing::RunInHeadlessCompositor({"PanelsLoopTest.*", 4});
}

class PanelsLoopTest : public testing::WindowLoopFixture {
 protected:
  PanelsLoopTest() : WindowLoopFixture({"PanelsWindowTest.LoopTestsInAHeadlessCompositor"}) {}

  // A session window on the fake clock, stepped until it shows a picture.
  void open() {
    startAgent();
    WindowHooks hooks;
    hooks.Clock = &clock_;
    ASSERT_NO_FATAL_FAILURE(openWindow(LinuxOptions{}, std::move(hooks)));
    ASSERT_TRUE(stepUntil([&] { return v().Connection != nullptr && v().Frame.has_value(); }))
        << log();
  }

  // Steps until a frame was drawn after now.
  void frame() {
    const std::uint64_t frames = v().W->Frames();
    ASSERT_TRUE(stepUntil([&] { return v().W->Frames() > frames; }));
  }

  int pictureTop() {
    FrameFacts f;
    f.Connection = v().Connection != nullptr;
    f.Undecorated = v().Undecorated;
    f.Fullscreen = v().Fullscreen;
    return PictureTop(f, metric());
  }
  ui::Metric metric() { return ui::Metric{v().Metric, v().Metric}; }
  int dp(float d) { return metric().Dp(d); }

  bool excluded(const ui::Rect& r) {
    return std::any_of(
        v().Viewport.Exclude.begin(), v().Viewport.Exclude.end(), [&](const picture::Rect& e) {
          return e.Min.X == r.X0 && e.Min.Y == r.Y0 && e.Max.X == r.X1 && e.Max.Y == r.Y1;
        });
  }

  base::FakeClock clock_;
};

TEST_F(PanelsLoopTest, InputStatusBoxGrowsWithItsLines) {
  ASSERT_NO_FATAL_FAILURE(open());
  v().Cfg.InputHint = false;
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().InputStatusRect, ui::Rect{}) << "no hint and nothing to report: no box";

  v().Cfg.InputHint = true;
  ASSERT_NO_FATAL_FAILURE(frame());
  const ui::Rect one = v().InputStatusRect;
  EXPECT_EQ(one.Y1 - one.Y0, dp(28));
  EXPECT_EQ(one.X0, 8);
  EXPECT_EQ(one.X1 - one.X0, std::min(dp(720), v().WindowWidth - 16));
  EXPECT_FALSE(excluded(one)) << "pointer input over the box reaches the picture";

  // A local message on a line of its own: 20 n + 40 dp for n breaks, the
  // same bottom.
  v().InputStatus = "This desktop does not support capturing system shortcuts.";
  v().InputStatusAt = clock_.Now();
  ASSERT_NO_FATAL_FAILURE(frame());
  const ui::Rect two = v().InputStatusRect;
  EXPECT_EQ(two.Y1 - two.Y0, dp(60));
  EXPECT_EQ(two.Y1, one.Y1);
  screenshot("window-panels-input-status");

  // The message expires after 5 s; the hint stays.
  clock_.Advance(std::chrono::seconds(6));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().InputStatusRect, one);
}

TEST_F(PanelsLoopTest, ScreenNoticeAndFullscreenHintGoAwayOnTime) {
  ASSERT_NO_FATAL_FAILURE(open());
  v().ScreenNotice = "Only one screen";
  v().ScreenNoticeAt = clock_.Now();
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().NoticeText, "Only one screen");
  const int width = std::max(std::min(dp(360), v().WindowWidth - 32), 1);
  EXPECT_EQ(v().NoticeRect.X0, (v().WindowWidth - width) / 2);
  EXPECT_EQ(v().NoticeRect.X1 - v().NoticeRect.X0, width);
  EXPECT_GE(v().NoticeRect.Y0, pictureTop() + 16);

  clock_.Advance(milliseconds(1499));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().NoticeText, "Only one screen");
  clock_.Advance(milliseconds(1));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().NoticeText, "");
  EXPECT_EQ(v().NoticeRect, ui::Rect{});

  // Entering full screen shows the hint for 3 s; its text follows the
  // screen-shortcuts switch.
  v().Cfg.ScreenShortcuts = false;
  loop_->ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return !v().NoticeText.empty(); }));
  EXPECT_EQ(v().NoticeText, "Move the pointer to the top edge for the controls");
  v().Cfg.ScreenShortcuts = true;
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().NoticeText, "F11 to leave full screen");
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().NoticeText, "");
  loop_->ToggleFullscreen();
}

TEST_F(PanelsLoopTest, SettingsPanelInTheRightHandColumn) {
  ASSERT_NO_FATAL_FAILURE(open());
  v().ShowSettings = true;
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  const ui::Rect r = v().SettingsRect;
  const int width = std::max(std::min(dp(480), v().WindowWidth - 16), 1);
  EXPECT_EQ(r.X1 - r.X0, width);
  EXPECT_EQ(r.X0, std::max(v().WindowWidth - width - 8, 8));
  EXPECT_EQ(r.Y0, pictureTop() + 8);
  EXPECT_GT(r.Y1 - r.Y0, dp(200)) << "the page's rows";
  EXPECT_LE(r.Y1, v().WindowHeight - 8);
  EXPECT_TRUE(excluded(r));
  EXPECT_FALSE(v().Cfg.PointerWarning.empty());
  screenshot("window-panels-settings");

  v().ShowSettings = false;
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(v().SettingsRect, ui::Rect{});
  EXPECT_FALSE(excluded(r));
}

TEST_F(PanelsLoopTest, StatusPanelWhileTheComputerIsAwaited) {
  WindowHooks hooks;
  hooks.Clock = &clock_;
  const base::Error offline = base::Error::WithDetail(reconnect::Temporary{}, "relay offline");
  ASSERT_TRUE(openDialled({}, nullptr, offline, std::move(hooks)));
  ASSERT_TRUE(stepUntil([&] { return v().Plan.Waiting() && !v().StatusPanelText.empty(); }))
      << log();
  EXPECT_THAT(v().StatusPanelText, EndsWith("\nWaiting for the computer · Cancel to stop"));
  const bool card = std::any_of(v().Viewport.Exclude.begin(), v().Viewport.Exclude.end(),
                                [&](const picture::Rect& e) {
                                  return e.Min.X == 8 && e.Min.Y == pictureTop() + 8 && e.Dx() > 24;
                                });
  EXPECT_TRUE(card);
  const std::uint64_t frames = v().W->Frames();
  ASSERT_TRUE(stepUntil([&] { return v().W->Frames() > frames + 2; }));
  screenshot("window-panels-status");
}

}  // namespace
}  // namespace quarn::remote_client
