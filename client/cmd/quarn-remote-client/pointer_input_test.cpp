/*
 * Checks the remote mouse, the picture's event filter and the choice of route without a real
 * window. RemoteMouseTest feeds events straight to RemoteMouse::Handle, and FakeHost writes every
 * capture, release, held click and message into one log, so the expectations cover order as well
 * as content. The host's keyboard and local pointer are the real classes, which brings held
 * modifiers and warp echoes into the same log. The filter and the route are tested on their own,
 * with tables of steps and cases.
 */
#include "client/cmd/quarn-remote-client/pointer_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/pointer_follow.h"
#include "fmt/format.h"

namespace quarn::remote_client {
namespace {

using picture::MakeRect;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using toolkit::PointerEvent;
using toolkit::PointerKind;

// The picture at (100, 50), one window pixel per remote pixel: remote =
// window - (100, 50). A toolbar over its top left is excluded; a bar below.
control::Viewport testViewport() {
  // Both rectangles are 800 by 600, so the last remote point is 799,599, which is where clamped
  // positions end up.
  return control::Viewport{MakeRect(100, 50, 900, 650),
                           MakeRect(0, 0, 800, 600),
                           {MakeRect(100, 50, 300, 90)},
                           {MakeRect(100, 650, 900, 660)}};
}

// `buttons` are the bits still held after the event: 1 for a primary press, 0 for the release that
// ends it.
PointerEvent at(PointerKind kind, float x, float y, std::uint8_t buttons = 0) {
  return PointerEvent{.Kind = kind, .X = x, .Y = y, .Buttons = buttons};
}
PointerEvent scroll(float x, float y, float sx, float sy) {
  return PointerEvent{.Kind = PointerKind::kScroll, .X = x, .Y = y, .ScrollX = sx, .ScrollY = sy};
}

// One short line per message sent.
std::string describeRoute(const proto::Message& m) {
  if (const auto* p = dynamic_cast<const proto::Pointer*>(&m)) {
    // Indexed by the numeric value of the action, so the order must follow proto::PointerAction.
    static constexpr const char* kActions[] = {"move", "down", "up"};
    return fmt::format("{} {} at {},{} buttons {}", kActions[static_cast<int>(p->Action)],
                       static_cast<int>(p->Button), p->X, p->Y, p->Buttons);
  }
  if (const auto* w = dynamic_cast<const proto::Wheel*>(&m)) {
    return fmt::format("wheel {},{} at {},{}", w->DeltaX, w->DeltaY, w->X, w->Y);
  }
  if (const auto* k = dynamic_cast<const proto::Key*>(&m)) {
    return fmt::format("key {} {}", k->VirtualKey, k->Down ? "down" : "up");
  }
  // An unexpected message still leaves a line, so an exact match on the log fails instead of
  // missing it.
  return "other";
}

// A window that records what the remote mouse does to it, with a real key
// mapper and local pointer.
class FakeHost final : public RemoteMouseHost {
 public:
  // When false, Capture is still logged but IsCaptured stays false, which is how a refusal looks
  // to the mouse.
  bool CaptureAllowed = true;
  bool Connection = true;
  bool AssistAllowed = false;
  bool IsCaptured = false;
  std::vector<std::string> Log;
  waylandinput::Keyboard Keyboard;
  LinuxPointer Local;
  // Away from the default SteadyTime{}, so a test can tell a recorded local move from none at all.
  base::SteadyTime Now = base::SteadyTime{} + std::chrono::seconds(10);

  bool Captured() const override { return IsCaptured; }
  bool Connected() const override { return Connection; }
  void Capture() override {
    Log.push_back("capture");
    if (CaptureAllowed) IsCaptured = true;
  }
  // Only the flag changes. The mouse is not reset from here, so a test that needs that calls Reset
  // itself.
  void Release() override {
    Log.push_back("release");
    IsCaptured = false;
  }
  void Send(proto::MessagePtr msg) override { Log.push_back(describeRoute(*msg)); }
  waylandinput::Keyboard& Keys() override { return Keyboard; }
  bool HeldClickAllowed() const override { return AssistAllowed; }
  void HeldClick(picture::Point remote) override {
    Log.push_back(fmt::format("held click {},{}", remote.X, remote.Y));
  }
  bool WarpEcho(picture::Point window) override { return Local.WarpEcho(window, Now); }
  void Moved(picture::Point window) override { Local.Moved(window, Now); }

  // What the keyboard sends goes to the same log as the pointer messages, so a test sees whether a
  // modifier went out before the click.
  void Key(std::uint32_t code, bool down) {
    (void)Keyboard.Event(
        [this](proto::MessagePtr m) { Log.push_back(describeRoute(*m)); },
        waylandinput::Event{
            .Kind = waylandinput::kEventKey, .Code = code, .Down = down, .Shortcut = true});
  }
};

class RemoteMouseTest : public ::testing::Test {
 protected:
  // Bypasses PictureEvents, so Handle also gets events that the filter would keep from it, such as
  // a move off the picture with nothing held.
  void feed(const std::vector<PointerEvent>& events, int notch_px = 48) {
    for (const PointerEvent& e : events) mouse_.Handle(e, vp_, notch_px, host_);
  }
  // Empties the log, so each expectation covers only what came since the last call.
  std::vector<std::string> take() { return std::exchange(host_.Log, {}); }

  control::Viewport vp_ = testViewport();
  RemoteMouse mouse_;
  FakeHost host_;
};

TEST_F(RemoteMouseTest, FirstClickCapturesAndIsSentAsDownThenUp) {
  // Rounding makes 200.4, 150.5 into 200, 151, which is remote 100,101.
  feed({at(PointerKind::kPress, 200.4f, 150.5f, 1), at(PointerKind::kRelease, 200, 150, 0)});
  EXPECT_THAT(take(),
              ElementsAre("capture", "down 1 at 100,101 buttons 1", "up 1 at 100,100 buttons 0"));
  EXPECT_EQ(mouse_.Buttons, 0);

  // Refused capture (view only, no focus, Point state...): nothing is sent.
  RemoteMouse other;
  FakeHost refused;
  refused.CaptureAllowed = false;
  // Handle asks for capture, finds it still missing and stops before any message. The release does
  // not ask again, hence a single line.
  other.Handle(at(PointerKind::kPress, 200, 150, 1), vp_, 48, refused);
  other.Handle(at(PointerKind::kRelease, 200, 150, 0), vp_, 48, refused);
  EXPECT_THAT(refused.Log, ElementsAre("capture"));

  // Captured without a session: consumed, nothing sent, no error.
  FakeHost alone;
  alone.Connection = false;
  RemoteMouse m;
  m.Handle(at(PointerKind::kPress, 200, 150, 1), vp_, 48, alone);
  EXPECT_THAT(alone.Log, ElementsAre("capture"));
}

TEST_F(RemoteMouseTest, BackThenForwardWhilePrimaryIsHeld) {
  host_.IsCaptured = true;
  // The held bits go 1, 9, 25, 0. Each press adds one bit and sends one message; the release drops
  // three bits in one event and sends three.
  feed({at(PointerKind::kPress, 200, 150, 1), at(PointerKind::kPress, 200, 150, 1 | 8),
        at(PointerKind::kPress, 200, 150, 1 | 8 | 16), at(PointerKind::kRelease, 200, 150, 0)});
  EXPECT_THAT(take(), ElementsAre("down 1 at 100,100 buttons 1", "down 4 at 100,100 buttons 9",
                                  "down 5 at 100,100 buttons 25",
                                  // Several bits leaving at once go in table order.
                                  "up 1 at 100,100 buttons 0", "up 4 at 100,100 buttons 0",
                                  "up 5 at 100,100 buttons 0"));
}

TEST_F(RemoteMouseTest, DragLeavingThePictureIsClampedAndMovesKeepTheirButtons) {
  host_.IsCaptured = true;
  // The drag and the release at 2000,-40 are both clamped to 799,0, because the primary button
  // still counts as held when each is mapped.
  feed({at(PointerKind::kMove, 150, 100), at(PointerKind::kPress, 150, 100, 1),
        at(PointerKind::kDrag, 2000, -40, 1), at(PointerKind::kRelease, 2000, -40, 0),
        // Out of the picture with nothing held: not mapped, not sent.
        at(PointerKind::kMove, 2000, -40)});
  EXPECT_THAT(take(), ElementsAre("move 0 at 50,50 buttons 0", "down 1 at 50,50 buttons 1",
                                  "move 0 at 799,0 buttons 1", "up 1 at 799,0 buttons 0"));
  // The position is stored unclamped, here by the last move, which was not sent.
  EXPECT_EQ(mouse_.Position, (picture::Point{2000, -40}));
}

TEST_F(RemoteMouseTest, PressOnAnExcludedAreaReleasesAndCancelReleases) {
  host_.IsCaptured = true;
  // 120,60 lies inside the excluded rectangle, so the point does not map although it is within the
  // display.
  feed({at(PointerKind::kPress, 120, 60, 1)});  // the toolbar over the picture
  EXPECT_THAT(take(), ElementsAre("release"));
  // Not captured: a press there does not capture either.
  feed({at(PointerKind::kPress, 120, 60, 1), at(PointerKind::kRelease, 120, 60, 0)});
  EXPECT_THAT(take(), IsEmpty());
  host_.IsCaptured = true;
  // A cancel has no useful position; Handle deals with it before mapping.
  feed({PointerEvent{.Kind = PointerKind::kCancel}});
  EXPECT_THAT(take(), ElementsAre("release"));
}

TEST_F(RemoteMouseTest, WheelUnitsCarryOverAndDownIsNegative) {
  host_.IsCaptured = true;
  struct Case {
    float ScrollX, ScrollY;
    int NotchPx;
    std::vector<std::string> Sent;
  };
  // 48 dp make one notch of 120 units.
  const Case cases[] = {
      {0, 4.8f, 48, {"wheel 0,-12 at 100,100"}},
      {0, 0.2f, 48, {}},  // half a unit waits
      {0, 0.2f, 48, {"wheel 0,-1 at 100,100"}},
      {0, -48, 48, {"wheel 0,120 at 100,100"}},
      {2.4f, 0, 48, {"wheel 6,0 at 100,100"}},
      {0, 96, 96, {"wheel 0,-120 at 100,100"}},  // scale 2: 96 px a notch
      {0, 1e9f, 48, {"wheel 0,-32767 at 100,100"}},
  };
  // The rows share one mouse, so their order matters. Row two leaves 0.2 × 2.5 = 0.5 unit unsent,
  // and row three adds another 0.5 to make the one unit it expects. The last row is cut to 32767
  // units and leaves the rest behind.
  for (const Case& c : cases) {
    feed({scroll(200, 150, c.ScrollX, c.ScrollY)}, c.NotchPx);
    EXPECT_EQ(take(), c.Sent) << c.ScrollX << "," << c.ScrollY;
  }
  // Release forgets the remainders (the last case left a large one).
  mouse_.Reset();
  EXPECT_EQ(mouse_.WheelX, 0);
  EXPECT_EQ(mouse_.WheelY, 0);
  // Two halves make exactly one unit, which holds only if the large remainder is gone.
  feed({scroll(200, 150, 0, 0.2f), scroll(200, 150, 0, 0.2f)});
  EXPECT_THAT(take(), ElementsAre("wheel 0,-1 at 100,100"));
  // Over a scroll bar the wheel still scrolls, at the picture's edge.
  feed({scroll(500, 655, 0, 48)});
  EXPECT_THAT(take(), ElementsAre("wheel 0,-120 at 400,599"));
}

TEST_F(RemoteMouseTest, HeldClickSendsNoPointerAndItsReleaseNothing) {
  host_.IsCaptured = true;
  host_.AssistAllowed = true;
  host_.Key(56, true);  // Alt, held back by the key mapper
  // The press becomes a held click and its release is swallowed, but the drag between them is
  // still sent as a move with the primary bit set.
  feed({at(PointerKind::kPress, 200, 150, 1), at(PointerKind::kDrag, 210, 150, 1),
        at(PointerKind::kRelease, 210, 150, 0)});
  EXPECT_THAT(take(), ElementsAre("held click 100,100", "move 0 at 110,100 buttons 1"));
  EXPECT_FALSE(mouse_.HeldUp);
  EXPECT_EQ(mouse_.Buttons, 0);

  // Without the agent's assist state it is an ordinary Alt+click.
  host_.AssistAllowed = false;
  // Alt is still down from the start of the test. The click is now ordinary, so the keyboard sends
  // Alt first.
  feed({at(PointerKind::kPress, 200, 150, 1)});
  EXPECT_THAT(take(), ElementsAre("key 164 down", "down 1 at 100,100 buttons 1"));
}

TEST_F(RemoteMouseTest, HeldClickWithAnotherModifierIsAnOrdinaryClick) {
  struct Case {
    std::uint32_t Other;
    std::string KeyDown;
  };
  for (const Case& c :
       {Case{29, "key 162 down"}, Case{42, "key 160 down"}, Case{125, "key 91 down"}}) {
    // A new mouse and host for each case, so no modifier stays down from the one before.
    RemoteMouse mouse;
    FakeHost host;
    host.IsCaptured = true;
    host.AssistAllowed = true;
    host.Key(56, true);
    host.Key(c.Other, true);
    mouse.Handle(at(PointerKind::kPress, 200, 150, 1), vp_, 48, host);
    // The order of the two modifiers is left open; what counts is that both are sent and that the
    // click is the last line.
    EXPECT_THAT(host.Log, ::testing::Contains(c.KeyDown)) << c.Other;
    EXPECT_THAT(host.Log, ::testing::Contains("key 164 down")) << c.Other;
    EXPECT_EQ(host.Log.back(), "down 1 at 100,100 buttons 1") << c.Other;
  }
}

TEST_F(RemoteMouseTest, WarpEchoIsDroppedAndDoesNotCountAsLocalMovement) {
  host_.IsCaptured = true;
  host_.Local.WarpPoint = {300, 300};
  host_.Local.WarpUntil = host_.Now + std::chrono::milliseconds(250);
  // Two pixels off the warp point on each axis still passes as the echo; the move to 303,300
  // below, three off on one axis, does not.
  feed({at(PointerKind::kMove, 302, 298)});
  EXPECT_THAT(take(), IsEmpty());
  // Handle calls Moved before it tests for an echo, so this also checks that Moved ignores the
  // echo by itself.
  EXPECT_EQ(host_.Local.LastLocal, base::SteadyTime{});
  feed({at(PointerKind::kMove, 303, 300)});
  EXPECT_THAT(take(), ElementsAre("move 0 at 203,250 buttons 0"));
  EXPECT_EQ(host_.Local.LastLocal, host_.Now);
}

TEST(PictureEventsTest, APressKeepsItsEventsUntilItsButtonsAreUp) {
  const control::Viewport vp = testViewport();
  struct Step {
    PointerEvent Event;
    bool Taken;
  };
  // In the first run the release with bit 2 still held keeps the hold, and only the one with 0
  // ends it. In the last run the drag after the cancel is judged by position alone, and 20,20 is
  // off the display.
  const std::vector<std::vector<Step>> runs = {
      // Press on the picture, drag out of the window, release outside.
      {{at(PointerKind::kMove, 50, 20), false},
       {at(PointerKind::kMove, 200, 100), true},
       {at(PointerKind::kPress, 200, 100, 1), true},
       {at(PointerKind::kDrag, 1000, 900, 1), true},
       {at(PointerKind::kPress, 1000, 900, 3), true},
       {at(PointerKind::kRelease, 1000, 900, 2), true},
       {at(PointerKind::kRelease, 1000, 900, 0), true},
       {at(PointerKind::kMove, 1000, 900), false}},
      // Press elsewhere and drag over the picture: not the picture's.
      {{at(PointerKind::kPress, 20, 20, 1), false},
       {at(PointerKind::kDrag, 200, 100, 1), false},
       {at(PointerKind::kRelease, 200, 100, 0), false},
       {at(PointerKind::kMove, 200, 100), true}},
      // Scrolls over the picture or its bar; a cancel ends a press.
      {{scroll(500, 655, 0, 1), true},
       {scroll(50, 655, 0, 1), false},
       {at(PointerKind::kPress, 200, 100, 1), true},
       {PointerEvent{.Kind = PointerKind::kCancel}, true},
       {at(PointerKind::kDrag, 20, 20, 1), false}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // One filter per run, because each step depends on the press state left by the steps before
    // it.
    PictureEvents filter;
    for (std::size_t i = 0; i < runs[r].size(); ++i) {
      EXPECT_EQ(filter.Takes(runs[r][i].Event, vp), runs[r][i].Taken)
          << "run " << r << " step " << i;
    }
  }
}

TEST(PointerRouteTest, FirstApplicableRouteWins) {
  struct Case {
    bool Control, Point, AssistOn, ViewOnly;
    PointerRoute Want;
  };
  // Rows with several conditions true prove the precedence. View only rules out phone control in
  // row two and the assist tool in row five.
  const Case cases[] = {
      {true, true, true, false, PointerRoute::kPhone},
      {true, true, true, true, PointerRoute::kPointing},  // view only: no phone control
      {false, true, true, false, PointerRoute::kPointing},
      {false, false, true, false, PointerRoute::kAssist},
      {false, false, true, true, PointerRoute::kRemote},
      {false, false, false, false, PointerRoute::kRemote},
  };
  for (const Case& c : cases) {
    // Declared before the facts that point to it, so it outlives them.
    viewer::Stats stats;
    stats.ControlStateReceived = c.Control;
    stats.ControlMode = static_cast<proto::ControlMode>(kControlModeMobile);
    stats.PointStateReceived = c.Point;
    // The remote side of assist is available in every case, so AssistOn and ViewOnly alone decide
    // whether the tool can take the route.
    stats.Assist.States = 1;
    stats.Assist.Available = true;
    FrameFacts f;
    f.Connection = true;
    f.Stats = &stats;
    f.AssistOn = c.AssistOn;
    f.ViewOnly = c.ViewOnly;
    EXPECT_EQ(ChoosePointerRoute(f), c.Want) << c.Control << c.Point << c.AssistOn << c.ViewOnly;
  }
}

}  // namespace
}  // namespace quarn::remote_client
