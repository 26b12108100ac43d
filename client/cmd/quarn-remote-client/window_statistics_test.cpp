// The statistics panel of a session window against the fake agent, on the
// software picture path and on the GPU renderer.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/toolkit/headless_test_util.h"

namespace quarn::remote_client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StatisticsWindowTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"StatisticsLoopTest.*", 2});
}

class StatisticsLoopTest : public testing::WindowLoopFixture {
 protected:
  StatisticsLoopTest()
      : WindowLoopFixture({"StatisticsWindowTest.LoopTestsInAHeadlessCompositor"}) {}

  // A session window with the statistics switch on, stepped until the
  // panel has rows of a decoded picture.
  void open(LinuxOptions options) {
    startAgent();
    ASSERT_NO_FATAL_FAILURE(openWindow(options));
    loop_->Settings().Page().Statistics = true;
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Session().Stats().Decoded > 0 &&
             !loop_->Panels().Statistics().Rows().empty();
    })) << log();
  }

  int pictureTop() {
    FrameFacts f;
    f.Connection = true;
    f.Undecorated = loop_->Glue().Undecorated();
    f.Fullscreen = loop_->Glue().Fullscreen();
    return PictureTop(f, toolkit::Metric{loop_->Glue().Metric(), loop_->Glue().Metric()});
  }

  const StatsRow* row(std::string_view label) {
    const auto& rows = loop_->Panels().Statistics().Rows();
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const StatsRow& r) { return r.Label == label; });
    return it == rows.end() ? nullptr : &*it;
  }

  // A left click at window pixel (x, y): the press and the release each on
  // a frame of their own.
  void click(int x, int y) {
    const float scale = loop_->Glue().Metric() > 0 ? loop_->Glue().Metric() : 1;
    const std::uint32_t id = loop_->WindowID();
    for (const Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
      SDL_Event e{};
      e.type = SDL_MOUSEMOTION;
      e.motion.windowID = id;
      e.motion.x = static_cast<int>(static_cast<float>(x) / scale);
      e.motion.y = static_cast<int>(static_cast<float>(y) / scale);
      SDL_PushEvent(&e);
      e = SDL_Event{};
      e.type = type;
      e.button.windowID = id;
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = static_cast<int>(static_cast<float>(x) / scale);
      e.button.y = static_cast<int>(static_cast<float>(y) / scale);
      SDL_PushEvent(&e);
      const std::uint64_t frames = loop_->OS()->Frames();
      ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames; }));
    }
  }
};

TEST_F(StatisticsLoopTest, SoftwarePictureRowsAndTheCopyButton) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  ASSERT_NO_FATAL_FAILURE(open(o));
  screenshot("window-statistics-software");

  EXPECT_EQ(loop_->Panels().Statistics().Rows().front().Value, "agent-host · Quarn 0a1-f9c");
  EXPECT_EQ(loop_->Panels().Statistics().Rows()[2].Label, "Time");
  EXPECT_EQ(row("Image handoff"), nullptr);
  ASSERT_NE(row("Merge"), nullptr);
  EXPECT_THAT(row("Merge")->Value, StartsWith("CPU · active "));
  EXPECT_THAT(row("Agent key")->Value, ::testing::Not("unknown"));
  EXPECT_THAT(loop_->Panels().Statistics().Plain(), HasSubstr("\nBuild viewer: "));

  // The panel takes the pointer from the picture.
  const int top = pictureTop();
  EXPECT_TRUE(std::any_of(
      loop_->Picture().Viewport().Exclude.begin(), loop_->Picture().Viewport().Exclude.end(),
      [&](const picture::Rect& r) { return r.Min.X == 8 && r.Min.Y == top + 8 && r.Dx() > 100; }));

  // The Copy button, the list's first element, puts the rows as plain text
  // on the local clipboard through the window's actions.
  const int inset = static_cast<int>(8 * loop_->Glue().Metric());
  ASSERT_NO_FATAL_FAILURE(click(8 + inset + 10, top + 8 + inset + 10));
  EXPECT_TRUE(stepUntil([&] {
    return loop_->Clipboard().Last().starts_with(
        "Computer: agent-host · Quarn 0a1-f9c\nAgent key: ");
  })) << loop_->Clipboard().Last()
      << log();
}

TEST_F(StatisticsLoopTest, GPURendererRowsEndWithTheImageHandoff) {
  ASSERT_NO_FATAL_FAILURE(open(LinuxOptions{}));
  ASSERT_TRUE(stepUntil([&] {
    return !loop_->Picture().Graphics().RendererName.empty() && row("Image handoff") != nullptr &&
           row("Merge")->Value.find(loop_->Picture().Graphics().RendererName) != std::string::npos;
  })) << log();
  EXPECT_EQ(loop_->Panels().Statistics().Rows().back().Label, "Image handoff");
  EXPECT_THAT(
      row("Merge")->Value,
      StartsWith("OpenGL ES shader · " + loop_->Picture().Graphics().RendererName + " · active "));
  EXPECT_THAT(row("Format chain")->Value, HasSubstr("→ RGBA8 EGL surface;"));

  // Switched off, the panel is no longer drawn nor kept from the pointer.
  loop_->Settings().Page().Statistics = false;
  const std::uint64_t frames = loop_->OS()->Frames();
  ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames + 1; }));
  const int top = pictureTop();
  EXPECT_FALSE(std::any_of(
      loop_->Picture().Viewport().Exclude.begin(), loop_->Picture().Viewport().Exclude.end(),
      [&](const picture::Rect& r) { return r.Min.X == 8 && r.Min.Y == top + 8 && r.Dx() > 100; }));
}

}  // namespace
}  // namespace quarn::remote_client
