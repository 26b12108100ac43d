// The full-screen bar of a real session window against the fake agent: where
// it stands, that a drag from its grip moves it and stores the offset while a
// press on one of its controls never drags, and its close button.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/fullscreen_bar.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/preferences/preferences.h"

namespace quarn::remote_client {
namespace {

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowFullscreenTest, LoopTestsInAHeadlessCompositor) {
  testing::RunInHeadlessCompositor({"FullscreenLoopTest.*", 2});
}

class FullscreenLoopTest : public testing::WindowLoopFixture {
 protected:
  FullscreenLoopTest()
      : WindowLoopFixture({"WindowFullscreenTest.LoopTestsInAHeadlessCompositor"}) {}

  // A session window in full screen with its bar pinned, so it stays.
  void openFullscreen() {
    auto store = preferences::NewWindowStore(state_ / "computers.sqlite3");
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
    startAgent();
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return v().Connection != nullptr && v().WindowWidth > 0; }))
        << log();
    v().Cfg.Pinned = true;
    loop_->ToggleFullscreen();
    ASSERT_TRUE(stepUntil([&] { return v().Fullscreen && v().PreviousBar.X1 > 0; }));
    // The compositor's full-screen size may arrive a frame later.
    steps(3);
  }

  ui::Metric metric() { return ui::Metric{v().Metric, v().Metric}; }

  // The window pixel at the middle of the bar's control labelled `label`.
  std::pair<int, int> controlAt(const std::string& label) {
    for (const BarControl& c : v().BarControls) {
      if (c.Label == label) return {(c.Place.X0 + c.Place.X1) / 2, (c.Place.Y0 + c.Place.Y1) / 2};
    }
    ADD_FAILURE() << "no control " << label;
    return {0, 0};
  }
};

TEST_F(FullscreenLoopTest, TheGripDragsTheBarAndAControlDoesNot) {
  ASSERT_NO_FATAL_FAILURE(openFullscreen());
  const int w = v().WindowWidth;
  const ui::Rect bar = v().PreviousBar;
  // Connected: the record button widens it.
  EXPECT_EQ(bar, FullscreenControlAreas(w, v().WindowHeight, metric(), 0, {.Record = true}, 0).Bar);
  if (w == 1920 && v().Metric == 1) {
    EXPECT_EQ(bar.X1 - bar.X0, 524);
  }
  // Its row, left to right, while connected and pinned.
  std::vector<std::string> labels;
  for (const BarControl& c : v().BarControls) labels.push_back(c.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Drag fullscreen controls left or right", "Pinned",
                                              "Computers", "Window", "Record", "Settings",
                                              "Close window"}));
  screenshot("fullscreen-bar");

  // A press on "Window" that moves away is no drag (and no click).
  const auto [wx, wy] = controlAt("Window");
  ASSERT_NO_FATAL_FAILURE(press(wx, wy));
  ASSERT_NO_FATAL_FAILURE(moveTo(wx - 300, wy));
  EXPECT_FALSE(v().BarDrag.Dragging());
  ASSERT_NO_FATAL_FAILURE(release(wx - 300, wy));
  steps(2);
  EXPECT_EQ(v().Cfg.Position, 0);
  EXPECT_EQ(v().PreviousBar, bar);
  EXPECT_TRUE(v().Fullscreen);

  // The grip: the bar follows the pointer and the offset is stored.
  const auto [gx, gy] = controlAt("Drag fullscreen controls left or right");
  EXPECT_EQ(gx, bar.X0 + metric().Dp(6) + metric().Dp(8));
  ASSERT_NO_FATAL_FAILURE(press(gx, gy));
  ASSERT_NO_FATAL_FAILURE(moveTo(gx - 100, gy));
  ASSERT_NO_FATAL_FAILURE(moveTo(gx - 300, gy));
  steps(2);
  EXPECT_TRUE(v().BarDrag.Dragging());
  EXPECT_EQ(v().PreviousBar.X0, bar.X0 - 300);
  ASSERT_NO_FATAL_FAILURE(release(gx - 300, gy));
  steps(2);
  EXPECT_FALSE(v().BarDrag.Dragging());
  const int expected = FullscreenOffsetAt(static_cast<float>(gx - 300 - bar.X0),
                                          static_cast<float>(gx - bar.X0), bar, w, metric());
  EXPECT_LT(expected, 0);
  EXPECT_EQ(v().Cfg.Position, expected);
  EXPECT_EQ(v().PreviousBar.X0, bar.X0 - 300);
  EXPECT_TRUE(stepUntil([&] { return settings_->Snapshot().FullscreenOffset == expected; }));
  screenshot("fullscreen-bar-dragged");
}

TEST_F(FullscreenLoopTest, TheCloseButtonClosesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(openFullscreen());
  const auto [x, y] = controlAt("Close window");
  ASSERT_NO_FATAL_FAILURE(press(x, y));
  screenshot("fullscreen-close-hovered");
  ASSERT_NO_FATAL_FAILURE(release(x, y));
  EXPECT_TRUE(stepUntilEnded(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quarn::remote_client
