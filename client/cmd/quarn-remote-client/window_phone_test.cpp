// Phone control and Point mode of a real session window against the fake
// agent: what the agent receives for the phone's keys and buttons, and the
// status text the window shows for the agent's modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/waylandinput/input.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowPhoneTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PhoneLoopTest.*", 3});
}

// What the agent received, one short line per message of interest.
std::string describePhone(const proto::Message& m) {
  if (const auto* k = proto::MessageAs<proto::Key>(&m)) {
    return "key " + std::to_string(k->VirtualKey) + (k->Down ? " down" : " up");
  }
  if (const auto* a = proto::MessageAs<proto::RemoteAction>(&m)) {
    return "action " + std::to_string(static_cast<int>(a->Action));
  }
  if (proto::MessageAs<proto::InputReset>(&m) != nullptr) return "reset";
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

// A session window against the fake agent; a reader thread keeps what the
// agent's control channel receives. Native key events are fed to the loop
// as its pump would hand them over.
class PhoneLoopTest : public testing::WindowLoopFixture {
 protected:
  PhoneLoopTest() : WindowLoopFixture({"WindowPhoneTest.LoopTestsInAHeadlessCompositor", false}) {}

  void open() {
    LinuxOptions o;
    o.SoftwarePicture = true;
    startAgent({}, AgentVideo::kNone);
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(readControl(describePhone));
  }

  // The agent reports phone control mode `mode` with `text`.
  void controlState(int mode, std::string text = {}) {
    proto::ControlState s;
    s.Mode = static_cast<proto::ControlMode>(mode);
    s.Text = std::move(text);
    ASSERT_TRUE(control_->Send(s));
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Stats().ControlStateReceived &&
             static_cast<int>(loop_->Session().Stats().ControlMode) == mode;
    }));
  }

  // The input status box's text of the phone or Point mode.
  std::string modeStatus() {
    return loop_->Pointer().ModeStatus(loop_->Session().Stats(),
                                       loop_->Settings().Page().InputHint);
  }
};

constexpr std::uint32_t kLeft = 105;

TEST_F(PhoneLoopTest, ThePhonesKeysAndButtonsReachTheAgent) {
  open();
  controlState(3);
  // A focus gain would capture a computer's session, never a phone's.
  loop_->Input().NativeEvent([] {
    waylandinput::Event e;
    e.Kind = waylandinput::kEventFocus;
    e.Down = true;
    return e;
  }());
  EXPECT_FALSE(loop_->Input().Captured());
  received();  // what the attach sent

  // Until a press on the picture gives the phone the keyboard, its keys
  // are the window's.
  loop_->Input().NativeEvent(testing::KeyEvent(kLeft, true));
  EXPECT_THAT(received(), ElementsAre());

  loop_->Pointer().GivePhoneFocus();  // as a press on the picture does
  for (const auto& e :
       {testing::KeyEvent(kLeft, true), testing::KeyEvent(kLeft, false),
        testing::KeyEvent(kLeft, true, waylandinput::kModControl), testing::KeyEvent(28, true)}) {
    loop_->Input().NativeEvent(e);
  }
  loop_->Pointer().PhoneAction(1);
  EXPECT_THAT(received(), ElementsAre("key 37 down", "key 13 down", "action 1"));

  // Paused on the phone: neither keys nor buttons go.
  controlState(4, "Paused by the owner");
  loop_->Input().NativeEvent(testing::KeyEvent(kLeft, true));
  loop_->Pointer().PhoneAction(1);
  EXPECT_THAT(received(), ElementsAre());
  EXPECT_EQ(modeStatus(), "Paused by the owner");
}

TEST_F(PhoneLoopTest, ThePhonesStatusTextFollowsTheHintSwitch) {
  open();
  controlState(3);
  EXPECT_EQ(
      modeStatus(),
      "Controlling phone · click or drag to touch, scroll to swipe, type into focused fields");
  loop_->Settings().Page().InputHint = false;
  EXPECT_EQ(modeStatus(), "");
}

// Point mode without a control state: the agent's reason when pointing is
// withheld.
TEST_F(PhoneLoopTest, PointModeShowsWhyPointingIsWithheld) {
  open();
  proto::PointState point;
  point.Available = false;
  point.Text = "The owner turned pointing off";
  ASSERT_TRUE(control_->Send(point));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Stats().PointStateReceived; }));
  EXPECT_EQ(modeStatus(), "View only\nThe owner turned pointing off");
}

}  // namespace
}  // namespace quarn::remote_client
