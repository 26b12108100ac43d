// The full-screen bar of a real session window against the fake agent: where
// it stands, that a drag from its grip moves it and stores the offset while a
// press on one of its controls never drags, that it hides 3 s after the last
// reveal unless pinned, and its close button.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/fullscreen_bar.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/base/clock.h"
#include "internal/preferences/preferences.h"

namespace quarn::remote_client {
namespace {

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowFullscreenTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"FullscreenLoopTest.*", 3});
}

class FullscreenLoopTest : public testing::WindowLoopFixture {
 protected:
  FullscreenLoopTest()
      : WindowLoopFixture({"WindowFullscreenTest.LoopTestsInAHeadlessCompositor"}) {}

  // A session window in full screen, its bar pinned so that it stays unless
  // told otherwise; on `clock` when given.
  void openFullscreen(bool pinned = true, base::Clock* clock = nullptr) {
    auto store = preferences::NewWindowStore(state_ / "computers.sqlite3");
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
    startAgent();
    LinuxOptions o;
    o.SoftwarePicture = true;
    WindowHooks hooks;
    hooks.Clock = clock;
    ASSERT_NO_FATAL_FAILURE(openWindow(o, std::move(hooks)));
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Glue().Width() > 0;
    })) << log();
    loop_->Settings().Page().Pinned = pinned;
    loop_->Glue().ToggleFullscreen();
    ASSERT_TRUE(stepUntil(
        [&] { return loop_->Glue().Fullscreen() && loop_->Band().PreviousBar().X1 > 0; }));
    // The compositor's full-screen size arrives some frames after the request
    // (many on a busy machine): wait until the window covers the output.
    SDL_Rect output{};
    ASSERT_EQ(SDL_GetDisplayBounds(0, &output), 0) << SDL_GetError();
    ASSERT_TRUE(stepUntil([&] {
      const float metric = loop_->Glue().Metric();
      return loop_->Glue().Width() == std::lround(static_cast<float>(output.w) * metric) &&
             loop_->Glue().Height() == std::lround(static_cast<float>(output.h) * metric);
    })) << loop_->Glue().Width()
        << "x" << loop_->Glue().Height() << " on " << output.w << "x" << output.h;
    steps(3);
  }

  toolkit::Metric metric() {
    return toolkit::Metric{loop_->Glue().Metric(), loop_->Glue().Metric()};
  }

  bool excluded(const toolkit::Rect& r) {
    return std::any_of(loop_->Picture().Viewport().Exclude.begin(),
                       loop_->Picture().Viewport().Exclude.end(), [&](const picture::Rect& e) {
                         return e.Min.X == r.X0 && e.Min.Y == r.Y0 && e.Max.X == r.X1 &&
                                e.Max.Y == r.Y1;
                       });
  }
  // Whether the last frames drew the bar (its whole rectangle excluded from
  // remote input) rather than the reveal handle.
  bool barShown() {
    steps(2);
    const FullscreenAreas areas = FullscreenControlAreas(
        loop_->Glue().Width(), loop_->Glue().Height(), metric(), loop_->Settings().Page().Position,
        {.Record = true}, loop_->Actions().FullscreenLabelsExtra());
    const bool bar = excluded(areas.Bar);
    const bool handle = excluded(areas.Handle);
    EXPECT_NE(bar, handle) << "bar and handle excluded together";
    return bar;
  }

  // The window pixel at the middle of the bar's control labelled `label`.
  std::pair<int, int> controlAt(const std::string& label) {
    for (const BarControl& c : loop_->Band().BarControls()) {
      if (c.Label == label) return {(c.Place.X0 + c.Place.X1) / 2, (c.Place.Y0 + c.Place.Y1) / 2};
    }
    ADD_FAILURE() << "no control " << label;
    return {0, 0};
  }

  // Outlives the window, which reads it until it is closed.
  base::FakeClock clock_;
};

TEST_F(FullscreenLoopTest, TheGripDragsTheBarAndAControlDoesNot) {
  ASSERT_NO_FATAL_FAILURE(openFullscreen());
  const int w = loop_->Glue().Width();
  const toolkit::Rect bar = loop_->Band().PreviousBar();
  // Connected: the record button widens it.
  EXPECT_EQ(
      bar, FullscreenControlAreas(w, loop_->Glue().Height(), metric(), 0, {.Record = true}, 0).Bar);
  if (w == 1920 && loop_->Glue().Metric() == 1) {
    EXPECT_EQ(bar.X1 - bar.X0, 524);
  }
  // Its row, left to right, while connected and pinned.
  std::vector<std::string> labels;
  for (const BarControl& c : loop_->Band().BarControls()) labels.push_back(c.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Drag fullscreen controls left or right", "Pinned",
                                              "Computers", "Window", "Record", "Settings",
                                              "Close window"}));
  screenshot("fullscreen-bar");

  // A press on "Window" that moves away is no drag (and no click).
  const auto [wx, wy] = controlAt("Window");
  ASSERT_NO_FATAL_FAILURE(press(wx, wy));
  ASSERT_NO_FATAL_FAILURE(moveTo(wx - 300, wy));
  EXPECT_FALSE(loop_->Band().Drag().Dragging());
  ASSERT_NO_FATAL_FAILURE(release(wx - 300, wy));
  steps(2);
  EXPECT_EQ(loop_->Settings().Page().Position, 0);
  EXPECT_EQ(loop_->Band().PreviousBar(), bar);
  EXPECT_TRUE(loop_->Glue().Fullscreen());

  // The grip: the bar follows the pointer and the offset is stored.
  const auto [gx, gy] = controlAt("Drag fullscreen controls left or right");
  EXPECT_EQ(gx, bar.X0 + metric().Dp(6) + metric().Dp(8));
  ASSERT_NO_FATAL_FAILURE(press(gx, gy));
  ASSERT_NO_FATAL_FAILURE(moveTo(gx - 100, gy));
  ASSERT_NO_FATAL_FAILURE(moveTo(gx - 300, gy));
  steps(2);
  EXPECT_TRUE(loop_->Band().Drag().Dragging());
  EXPECT_EQ(loop_->Band().PreviousBar().X0, bar.X0 - 300);
  ASSERT_NO_FATAL_FAILURE(release(gx - 300, gy));
  steps(2);
  EXPECT_FALSE(loop_->Band().Drag().Dragging());
  const int expected = FullscreenOffsetAt(static_cast<float>(gx - 300 - bar.X0),
                                          static_cast<float>(gx - bar.X0), bar, w, metric());
  EXPECT_LT(expected, 0);
  EXPECT_EQ(loop_->Settings().Page().Position, expected);
  EXPECT_EQ(loop_->Band().PreviousBar().X0, bar.X0 - 300);
  EXPECT_TRUE(stepUntil([&] { return settings_->Snapshot().FullscreenOffset == expected; }));
  screenshot("fullscreen-bar-dragged");
}

TEST_F(FullscreenLoopTest, TheBarHidesThreeSecondsAfterTheLastRevealUnlessPinned) {
  ASSERT_NO_FATAL_FAILURE(openFullscreen(false, &clock_));
  const int w = loop_->Glue().Width();
  const int h = loop_->Glue().Height();
  // The pointer over the picture, away from the top: entering full screen
  // was the last reveal.
  ASSERT_NO_FATAL_FAILURE(moveTo(w / 2, h / 2));
  EXPECT_TRUE(barShown());
  clock_.Advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(barShown());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(barShown());

  // The top edge reveals it again, and it hides 3 s after the pointer left.
  ASSERT_NO_FATAL_FAILURE(moveTo(w / 4, 0));
  EXPECT_TRUE(barShown());
  ASSERT_NO_FATAL_FAILURE(moveTo(w / 2, h / 2));
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_FALSE(barShown());

  // Over the handle, then a click on the pin: it stays however long the
  // pointer is away; unpinned it hides again.
  const FullscreenAreas areas = FullscreenControlAreas(
      w, h, metric(), loop_->Settings().Page().Position, {.Record = true}, 0);
  ASSERT_NO_FATAL_FAILURE(moveTo((areas.Handle.X0 + areas.Handle.X1) / 2, 1));
  ASSERT_TRUE(barShown());
  const auto [px, py] = controlAt("Pin");
  ASSERT_NO_FATAL_FAILURE(click(px, py));
  ASSERT_TRUE(stepUntil([&] { return loop_->Settings().Page().Pinned; }));
  ASSERT_NO_FATAL_FAILURE(moveTo(w / 2, h / 2));
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(barShown());
  const auto [ux, uy] = controlAt("Pinned");
  ASSERT_NO_FATAL_FAILURE(click(ux, uy));
  ASSERT_TRUE(stepUntil([&] { return !loop_->Settings().Page().Pinned; }));
  // Unpinned, it hides 3 s after the last reveal once the pointer is away.
  ASSERT_NO_FATAL_FAILURE(moveTo(w / 2, h / 2));
  EXPECT_TRUE(barShown());
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_FALSE(barShown());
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
