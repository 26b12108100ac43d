// The help card in a real session window: F1 opens it over the picture,
// which takes no pointer input under it, and its Close button shuts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/waylandinput/input.h"

namespace quarn::remote_client {
namespace {

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowHelpTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"HelpLoopTest.*", 1});
}

class HelpLoopTest : public testing::WindowLoopFixture {
 protected:
  HelpLoopTest() : WindowLoopFixture({"WindowHelpTest.LoopTestsInAHeadlessCompositor"}) {}

  void open() {
    startAgent({}, AgentVideo::kPlay);
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Glue().Width() > 0;
    })) << log();
  }

  void key(std::uint32_t code, bool down) {
    waylandinput::Event e;
    e.Kind = waylandinput::kEventKey;
    e.Code = code;
    e.Down = down;
    loop_->Input().NativeEvent(e);
  }

  int dp(float n) { return static_cast<int>(std::lround(n * loop_->Glue().Metric())); }

  // The excluded area the card added this frame, if any.
  std::optional<picture::Rect> cardArea(int x0) {
    for (const picture::Rect& e : loop_->Picture().Viewport().Exclude) {
      if (e.Min.X == x0 && e.Max.X == loop_->Glue().Width() - x0) return e;
    }
    return std::nullopt;
  }
};

TEST_F(HelpLoopTest, F1OpensTheCardOverThePictureAndCloseShutsIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(stepUntil([&] { return !loop_->Picture().Viewport().Display.Empty(); })) << log();
  ASSERT_FALSE(loop_->Input().Captured());
  key(59, true);  // F1, held: one toggle
  key(59, true);
  key(59, false);
  ASSERT_TRUE(stepUntil([&] { return loop_->Help().Open(); }));
  steps(2);
  EXPECT_FALSE(loop_->Input().HelpToggled());
  const int width = loop_->Glue().Width();
  const int card_width = std::min(dp(1120), width - 16);
  const int x0 = (width - card_width) / 2;
  const auto area = cardArea(x0);
  ASSERT_TRUE(area) << "no card at x " << x0;
  const int title = loop_->Glue().Undecorated() ? dp(36) : 0;
  EXPECT_EQ(area->Min.Y, title + dp(72) + 8);  // 8 px below the toolbar
  screenshot("help-panel");

  // Close sits at the header's right end, inside the 14 dp inset.
  click(area->Max.X - dp(40), area->Min.Y + dp(30));
  EXPECT_TRUE(stepUntil([&] { return !loop_->Help().Open(); }));
  steps(2);
  EXPECT_FALSE(cardArea(x0));
}

}  // namespace
}  // namespace quarn::remote_client
