// Pointer input on the picture end to end: synthetic SDL events through the
// toolkit into a session window in the headless compositor, sent over TLS
// on loopback to the fake agent, which shows a real H.264 picture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;

TEST(WindowPointerTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PointerLoopTest.*", 2});
}

// What the agent received, one short line per pointer-related message.
std::string describePointer(const proto::Message& m) {
  if (const auto* p = proto::MessageAs<proto::Pointer>(&m)) {
    static constexpr const char* kActions[] = {"move", "down", "up"};
    if (p->Action == proto::PointerAction::kMove) return "";  // coalesced by the sender
    return std::string(kActions[static_cast<int>(p->Action)]) + " " +
           std::to_string(static_cast<int>(p->Button)) + " at " + std::to_string(p->X) + "," +
           std::to_string(p->Y) + " buttons " + std::to_string(p->Buttons);
  }
  if (const auto* w = proto::MessageAs<proto::Wheel>(&m)) {
    return "wheel " + std::to_string(w->DeltaX) + "," + std::to_string(w->DeltaY) + " at " +
           std::to_string(w->X) + "," + std::to_string(w->Y);
  }
  if (const auto* p = proto::MessageAs<proto::Point>(&m)) {
    return "point " + std::to_string(static_cast<int>(p->Action)) + " at " + std::to_string(p->X) +
           "," + std::to_string(p->Y);
  }
  if (proto::MessageAs<proto::InputReset>(&m) != nullptr) return "reset";
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

// A focused session window showing the agent's picture; a reader thread
// keeps what the agent's control channel receives.
class PointerLoopTest : public testing::WindowLoopFixture {
 protected:
  PointerLoopTest() : WindowLoopFixture({"WindowPointerTest.LoopTestsInAHeadlessCompositor"}) {}

  void open() {
    startAgent();
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr &&
             !loop_->Picture().Viewport().Display.Empty();
    })) << log();
    ASSERT_NO_FATAL_FAILURE(readControl(describePointer));
  }

  // SDL events at window pixel (x, y), all queued before the next frame.
  void push(int x, int y, const std::vector<std::pair<Uint32, std::uint8_t>>& buttons,
            float wheel_notches = 0) {
    const float scale = loop_->Glue().Metric() > 0 ? loop_->Glue().Metric() : 1;
    const int lx = static_cast<int>(std::lround(static_cast<float>(x) / scale));
    const int ly = static_cast<int>(std::lround(static_cast<float>(y) / scale));
    const std::uint32_t id = loop_->WindowID();
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = id;
    e.motion.x = lx;
    e.motion.y = ly;
    SDL_PushEvent(&e);
    for (const auto& [type, button] : buttons) {
      e = SDL_Event{};
      e.type = type;
      e.button.windowID = id;
      e.button.button = button;
      e.button.x = lx;
      e.button.y = ly;
      SDL_PushEvent(&e);
    }
    if (wheel_notches != 0) {
      e = SDL_Event{};
      e.type = SDL_MOUSEWHEEL;
      e.wheel.windowID = id;
      e.wheel.preciseY = wheel_notches;
      e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
      SDL_PushEvent(&e);
    }
    const std::uint64_t frames = loop_->OS()->Frames();
    EXPECT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames; }));
  }
  // The pointer leaves the window.
  void leave() {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = loop_->WindowID();
    e.window.event = SDL_WINDOWEVENT_LEAVE;
    SDL_PushEvent(&e);
    const std::uint64_t frames = loop_->OS()->Frames();
    EXPECT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames + 1; }));
  }
};

// Point mode: the touch cursor and the remote highlight follow the pointer,
// and both go when it leaves the window, where the picture's own events
// end without a word.
TEST_F(PointerLoopTest, PointModeFollowsThePointerOutOfTheWindow) {
  open();
  proto::PointState point;
  point.Available = true;
  ASSERT_TRUE(control_->Send(point));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Stats().PointStateReceived; }));
  const picture::Rect display = loop_->Picture().Viewport().Display;
  const picture::Point c{(display.Min.X + display.Max.X) / 2, (display.Min.Y + display.Max.Y) / 2};
  const auto at = loop_->Picture().Viewport().Map(c.X, c.Y, false);
  ASSERT_TRUE(at);
  const std::string where = " at " + std::to_string(at->X) + "," + std::to_string(at->Y);

  push(c.X, c.Y, {});
  EXPECT_THAT(received(), ElementsAre("point 1" + where));
  EXPECT_EQ(loop_->Pointer().TouchCursorDrawnAt(), c);
  screenshot("point-mode-over-the-picture");

  // Over the toolbar the touch cursor is not drawn.
  push(c.X, display.Min.Y / 2, {});
  EXPECT_EQ(loop_->Pointer().TouchCursorDrawnAt(), std::nullopt);
  push(c.X, c.Y, {});
  EXPECT_EQ(loop_->Pointer().TouchCursorDrawnAt(), c);

  leave();
  EXPECT_THAT(received(), ElementsAre("point 1" + where, "point 0 at 0,0"));
  EXPECT_EQ(loop_->Pointer().TouchCursorDrawnAt(), std::nullopt);
  screenshot("point-mode-out-of-the-window");
  // Once.
  leave();
  EXPECT_THAT(received(), ElementsAre());
}

TEST_F(PointerLoopTest, ClicksButtonsAndTheWheelReachTheAgentInOrder) {
  open();
  const picture::Rect display = loop_->Picture().Viewport().Display;
  const picture::Point c{(display.Min.X + display.Max.X) / 2, (display.Min.Y + display.Max.Y) / 2};

  // The headless compositor has no keyboard, so the window cannot capture
  // through its native input: the state is set as a capture would.
  const bool can_capture = loop_->Input().Native().Open() && loop_->Input().Focused();
  loop_->Input().SetCaptured(true);

  // A press above the picture (the toolbar) while captured gives the input
  // back; the remote is told to let go of everything.
  push(c.X, display.Min.Y / 2,
       {{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT}, {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT}});
  EXPECT_FALSE(loop_->Input().Captured());
  EXPECT_THAT(received(), ElementsAre("reset"));

  // The first click on the picture captures and goes as down then up, even
  // with press and release between two frames; a refused capture (here: no
  // native keyboard) sends nothing.
  const auto at = loop_->Picture().Viewport().Map(c.X, c.Y, false);
  ASSERT_TRUE(at);
  const std::string where = " at " + std::to_string(at->X) + "," + std::to_string(at->Y);
  push(c.X, c.Y, {{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT}, {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT}});
  EXPECT_EQ(loop_->Input().Captured(), can_capture);
  if (can_capture) {
    EXPECT_THAT(received(),
                ElementsAre("down 1" + where + " buttons 1", "up 1" + where + " buttons 0"));
  } else {
    EXPECT_THAT(received(), ::testing::IsEmpty());
    loop_->Input().SetCaptured(true);
  }

  // Back then forward with primary held; a tenth of a notch down.
  push(c.X, c.Y,
       {{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT},
        {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1},
        {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X2},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_X2},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_X1},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT}},
       -0.1f);
  EXPECT_THAT(received(),
              ElementsAre("down 1" + where + " buttons 1", "down 4" + where + " buttons 9",
                          "down 5" + where + " buttons 25", "up 5" + where + " buttons 9",
                          "up 4" + where + " buttons 1", "up 1" + where + " buttons 0",
                          "wheel 0,-12" + where));
}

}  // namespace
}  // namespace quarn::remote_client
