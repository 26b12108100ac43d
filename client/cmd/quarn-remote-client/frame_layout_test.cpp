/*
 * Checks the frame's decision functions against tables of facts, and the order in which RunFrame
 * calls its steps. A table row pairs a FrameFacts value, or a key with the window's state, with
 * the expected answer, and one loop runs the rows under a trace so that a failure tells which row
 * broke. The last test stands in for the real drawing with a FrameSteps subclass that only records
 * names. None of the tests opens a window or a connection.
 */
#include "client/cmd/quarn-remote-client/frame_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarn::remote_client {
namespace {

TEST(FrameLayoutTest, DerivedConditions) {
  // FrameFacts takes its statistics by address, so both values must outlive the loop that reads
  // them. The mode is set together with the flag that says a control state was received.
  viewer::Stats mobile;
  mobile.ControlStateReceived = true;
  mobile.ControlMode = static_cast<proto::ControlMode>(kControlModeMobile);
  viewer::Stats assist;
  // One value serves both the assist rows and the post-it row. The mobile value leaves
  // Postit.States at its default, which is what makes it the "no states" case.
  assist.Assist.States = 1;
  assist.Assist.Available = true;
  assist.Assist.Presentation = true;
  assist.Postit.States = 2;

  // Each row carries the condition it tests, so one table can cover several functions. Facts a row
  // does not name keep their defaults; a row therefore shows exactly which facts its answer
  // depends on, and its neighbours change one of them to turn the answer round.
  struct Case {
    const char* Name;
    FrameFacts Facts;
    std::function<bool(const FrameFacts&)> Condition;
    bool Want;
  } cases[] = {
      {"connected", {.Connection = true}, Connected, true},
      {"busy while dialling", {.Dialing = true}, Busy, true},
      {"busy while the plan waits", {.PlanWaiting = true}, Busy, true},
      {"idle", {}, Busy, false},
      {"reconnecting keeps the last picture",
       {.Dialing = true, .FrameHeld = true},
       Reconnecting,
       true},
      {"no frame: not reconnecting", {.Dialing = true}, Reconnecting, false},
      {"connected: not reconnecting",
       {.Connection = true, .Dialing = true, .FrameHeld = true},
       Reconnecting,
       false},
      {"Computers page", {.AgentsVisible = true}, ComputersPageShown, true},
      {"Computers page drawn", {.AgentsVisible = true}, ComputersPageDrawn, true},
      // A session window draws its warning alone; the page is not shown, so
      // the panels that give way to it stay.
      {"a held identity change: drawn", {.IdentityChange = true}, ComputersPageDrawn, true},
      {"a held identity change: not shown", {.IdentityChange = true}, ComputersPageShown, false},
      {"session window", {}, ComputersPageDrawn, false},
      {"mobile control", {.Connection = true, .Stats = &mobile}, MobileControlActive, true},
      {"mobile control, view only",
       {.Connection = true, .ViewOnly = true, .Stats = &mobile},
       MobileControlActive,
       false},
      {"mobile control, disconnected", {.Stats = &mobile}, MobileControlActive, false},
      {"assist", {.Connection = true, .AssistOn = true, .Stats = &assist}, AssistActive, true},
      {"assist off", {.Connection = true, .Stats = &assist}, AssistActive, false},
      {"assist yields to mobile control",
       {.Connection = true, .AssistOn = true, .Stats = &mobile},
       AssistActive,
       false},
      {"assist presentation", {.Connection = true, .Stats = &assist}, AssistPresentation, true},
      {"assist presentation, view only",
       {.Connection = true, .ViewOnly = true, .Stats = &assist},
       AssistPresentation,
       false},
      {"post-it", {.Connection = true, .Stats = &assist}, PostitAvailable, true},
      {"post-it, no states", {.Connection = true, .Stats = &mobile}, PostitAvailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure.
    EXPECT_EQ(c.Condition(c.Facts), c.Want);
  }
}

// At 1.5 px per dp the title bar's 54 px are 36 dp and the band's 108 px are 72 dp. An undecorated
// window stacks both above the picture, so the picture starts at 162; with the desktop's own title
// bar only the 108 remain.
TEST(FrameLayoutTest, PictureTopFollowsTheTitleBarAndFullScreen) {
  const toolkit::Metric m{1.5f, 1.5f};
  EXPECT_EQ(PictureTop(FrameFacts{.Undecorated = true}, m), 54 + 108);
  EXPECT_EQ(TitleBarHeight(FrameFacts{.Undecorated = true}, m), 54);
  EXPECT_EQ(PictureTop(FrameFacts{}, m), 108) << "the desktop draws the title bar";
  // Full screen wins over Undecorated: neither the title bar nor the band takes room, and the
  // picture starts at the window's top edge.
  EXPECT_EQ(PictureTop(FrameFacts{.Undecorated = true, .Fullscreen = true}, m), 0);
  EXPECT_EQ(TitleBarHeight(FrameFacts{.Undecorated = true, .Fullscreen = true}, m), 0);
}

// Captured input comes first: with it, F11 and Escape both give kNone whatever else is open. F11
// otherwise toggles full screen even with the details open. Escape closes the details before it
// leaves full screen, so with both on it takes two presses to get back to a window, and with
// neither on it does nothing.
TEST(FrameLayoutTest, WindowKeysActOnlyWhileInputIsNotCaptured) {
  struct Case {
    WindowKey Key;
    bool Captured;
    bool Details;
    bool Fullscreen;
    KeyAction Want;
  } cases[] = {
      {WindowKey::kF11, false, false, false, KeyAction::kToggleFullscreen},
      {WindowKey::kF11, false, true, true, KeyAction::kToggleFullscreen},
      {WindowKey::kF11, true, false, true, KeyAction::kNone},
      {WindowKey::kEscape, false, false, true, KeyAction::kToggleFullscreen},
      {WindowKey::kEscape, false, false, false, KeyAction::kNone},
      {WindowKey::kEscape, false, true, true, KeyAction::kCloseDetails},
      {WindowKey::kEscape, true, true, true, KeyAction::kNone},
  };
  for (const Case& c : cases) {
    // These rows have no names, so the trace prints the key's number and the three flags in the
    // table's column order.
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.Key) << c.Captured << c.Details << c.Fullscreen);
    EXPECT_EQ(WindowKeyAction(c.Key, c.Captured, c.Details, c.Fullscreen), c.Want);
  }
}

// Later steps draw over earlier ones and read what the input steps decided,
// so the order is the behaviour.
TEST(FrameLayoutTest, RunFrameCallsEveryStepOnceInOrder) {
  // Each override adds one distinct name to Calls, so the list holds both which steps ran and
  // when.
  struct Recorder final : FrameSteps {
    std::vector<std::string> Calls;
    void SyncSettings() override { Calls.push_back("settings"); }
    void MakePasteResults() override { Calls.push_back("paste results"); }
    void ComputersTitle() override { Calls.push_back("computers title"); }
    void Clipboard() override { Calls.push_back("clipboard"); }
    void AddressField() override { Calls.push_back("address field"); }
    void WindowInput() override { Calls.push_back("window input"); }
    void Buttons() override { Calls.push_back("buttons"); }
    void PicturePointer() override { Calls.push_back("picture pointer"); }
    void Picture() override { Calls.push_back("picture"); }
    void TopBand() override { Calls.push_back("top band"); }
    void ReconnectCard() override { Calls.push_back("reconnect card"); }
    void PictureStatus() override { Calls.push_back("picture status"); }
    void StatusOrStatistics() override { Calls.push_back("status"); }
    void ComputersPage() override { Calls.push_back("computers page"); }
    void InputStatus() override { Calls.push_back("input status"); }
    void FullscreenHint() override { Calls.push_back("fullscreen hint"); }
    void ScreenNotice() override { Calls.push_back("screen notice"); }
    void SettingsPanel() override { Calls.push_back("settings panel"); }
    void AIPanel() override { Calls.push_back("ai panel"); }
    void PlaylistOrSync() override { Calls.push_back("playlist or sync"); }
    void AssistBar() override { Calls.push_back("assist bar"); }
    void PlayerBar() override { Calls.push_back("player bar"); }
    void HelpPanel() override { Calls.push_back("help panel"); }
  } steps;
  RunFrame(steps);
  // Comparing the whole list catches a step that is left out, called twice or moved. A new step in
  // RunFrame needs an override above and its name at the same place here.
  EXPECT_EQ(steps.Calls,
            (std::vector<std::string>{
                "settings",      "paste results",  "computers title", "clipboard",
                "address field", "window input",   "buttons",         "picture pointer",
                "picture",       "top band",       "reconnect card",  "picture status",
                "status",        "computers page", "input status",    "fullscreen hint",
                "screen notice", "settings panel", "ai panel",        "playlist or sync",
                "assist bar",    "player bar",     "help panel"}));
}

}  // namespace
}  // namespace quarn::remote_client
