#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/waylandinput/input.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(WindowInputTest, TheInputStatusBoxText) {
  struct Case {
    const char* Name;
    InputStatusFacts Facts;
    std::optional<std::string> Want;
  };
  const auto facts = [](auto edit) {
    InputStatusFacts f;
    f.Connected = true;
    edit(f);
    return f;
  };
  const Case cases[] = {
      {"not connected", facts([](auto& f) {
         f.Connected = false;
         f.Hint = true;
       }),
       std::nullopt},
      {"hint off, nothing to say", facts([](auto&) {}), std::nullopt},
      {"captured, inhibited", facts([](auto& f) {
         f.Hint = true;
         f.Captured = true;
         f.Inhibited = true;
       }),
       "Input captured · tap Ctrl+Shift to release"},
      {"captured, not inhibited", facts([](auto& f) {
         f.Hint = true;
         f.Captured = true;
       }),
       "Input captured · tap Ctrl+Shift to release · system shortcuts not inhibited"},
      {"released, with the agent's and the local message", facts([](auto& f) {
         f.Hint = true;
         f.AgentMessage = "Input blocked";
         f.LocalStatus = "native Wayland input failed";
       }),
       "Input released · click the video to control\nInput blocked\nnative Wayland input failed"},
      {"view only", facts([](auto& f) {
         f.Hint = true;
         f.ViewOnly = true;
         f.Captured = true;
       }),
       "View only"},
      {"hint off: the local status alone, and no mouse", facts([](auto& f) {
         f.LocalStatus = "Desktop shortcuts were restored. Click the picture to capture again.";
         f.NoMouseConnected = true;
       }),
       "Desktop shortcuts were restored. Click the picture to capture again.\nZirare PC: no "
       "mouse connected"},
      {"the mode's own text first", facts([](auto& f) {
         f.Hint = true;
         f.ModeText = "Phone control";
         f.ModeShows = true;
       }),
       "Phone control"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InputStatusText(c.Facts), c.Want) << c.Name;
  }
  EXPECT_EQ(InputStatusHeightDp("one line"), 28);
  EXPECT_EQ(InputStatusHeightDp("one\ntwo\nthree"), 80);
}

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowInputTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"InputLoopTest.*", 12});
}

constexpr std::uint32_t kAlt = waylandinput::kModAlt;
constexpr std::uint32_t kShift = waylandinput::kModShift;
constexpr std::uint32_t kCtrl = waylandinput::kModControl;
constexpr std::uint32_t kSuper = waylandinput::kModSuper;

waylandinput::Event keyInput(std::uint32_t code, bool down, std::uint32_t modifiers = 0) {
  waylandinput::Event e;
  e.Kind = waylandinput::kEventKey;
  e.Code = code;
  e.Down = down;
  e.Modifiers = modifiers;
  e.Shortcut = (modifiers & ~kShift) != 0;
  return e;
}

waylandinput::Event state(std::int64_t kind, bool down, std::uint32_t code = 0) {
  waylandinput::Event e;
  e.Kind = kind;
  e.Down = down;
  e.Code = code;
  return e;
}

// A press and release of `code` with the modifier keys `mods` held around it
// (evdev codes, pressed in order and released in reverse).
std::vector<waylandinput::Event> chord(std::vector<std::uint32_t> mods, std::uint32_t code,
                                       std::uint32_t bits) {
  std::vector<waylandinput::Event> out;
  for (std::uint32_t m : mods) out.push_back(keyInput(m, true));
  out.push_back(keyInput(code, true, bits));
  out.push_back(keyInput(code, false, bits));
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) out.push_back(keyInput(*it, false));
  return out;
}

// What the agent received, one short line per message of interest.
std::string describeInput(const proto::Message& m) {
  if (const auto* k = proto::MessageAs<proto::Key>(&m)) {
    return "key " + std::to_string(k->VirtualKey) + (k->Down ? " down" : " up");
  }
  if (const auto* t = proto::MessageAs<proto::Text>(&m)) return "text " + t->Text;
  if (const auto* s = proto::MessageAs<proto::SelectScreen>(&m)) {
    return "select " + std::to_string(s->ListID) + "/" + std::to_string(s->Index);
  }
  if (proto::MessageAs<proto::InputReset>(&m) != nullptr) return "reset";
  if (const auto* l = proto::MessageAs<proto::LockState>(&m)) {
    return std::string("locks") + (l->CapsLock ? " caps" : "") + (l->NumLock ? " num" : "");
  }
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

// A captured session window against the fake agent; a reader thread keeps
// what the agent's control channel receives.
class InputLoopTest : public testing::WindowLoopFixture {
 protected:
  InputLoopTest() : WindowLoopFixture({"WindowInputTest.LoopTestsInAHeadlessCompositor"}) {}

  // The compositor's virtual keyboard gives the window its native
  // keyboard and focus.
  void beforeToolkit() override { keyboard_.Hold(); }

  // Opens a session window, attaches, and captures through a focus gain.
  void open(LinuxOptions o = {}, bool focus = true) {
    o.SoftwarePicture = true;
    startAgent({}, AgentVideo::kPlayThenClose);
    WindowHooks hooks;
    hooks.Assist = assist_;
    hooks.Player = player_;
    ASSERT_NO_FATAL_FAILURE(openWindow(o, std::move(hooks)));
    // The compositor gives the window its focus, which captures.
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Input().Native().Open() &&
             loop_->Input().Focused();
    })) << log();
    // The agent's answers to the pings keep the session alive.
    ASSERT_NO_FATAL_FAILURE(readControl(describeInput, true));
    if (!focus) return;
    feed({state(waylandinput::kEventFocus, true)});
    ASSERT_TRUE(loop_->Input().Captured());
  }

  void feed(const std::vector<waylandinput::Event>& events) {
    for (const auto& e : events) loop_->Input().NativeEvent(e);
  }

  // The agent shows screen `shown` of `count`.
  void screens(int count, int shown) {
    proto::ScreenList list;
    list.ListID = 7;
    list.Shown = static_cast<std::uint8_t>(shown);
    for (int i = 0; i < count; ++i) {
      proto::Screen screen;
      screen.X = i * 1920;
      screen.Width = 1920;
      screen.Height = 1080;
      screen.Primary = i == 0;
      list.Screens.push_back(screen);
    }
    {
      std::lock_guard lock(send_mu_);
      ASSERT_TRUE(control_->Send(list));
    }
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection()->Screens().Count() == static_cast<std::size_t>(count);
    }));
  }

  // The agent sends `m`; the window's copy of the statistics shows it once
  // `seen` holds.
  void agentSends(const proto::Message& m, const std::function<bool()>& seen) {
    {
      std::lock_guard lock(send_mu_);
      ASSERT_TRUE(control_->Send(m));
    }
    ASSERT_TRUE(stepUntil(seen));
  }

  // Focus away and back with `autoCapture`, as the compositor and a click
  // on the picture would; true when that captured.
  bool recapture() {
    feed({state(waylandinput::kEventFocus, false)});
    loop_->Input().CaptureOnFocus();
    feed({state(waylandinput::kEventFocus, true)});
    return loop_->Input().Captured();
  }

  // The assist tool and the player panel as the shortcuts reach them.
  class CountingAssist final : public AssistTool {
   public:
    bool MarkerMode() const override { return true; }
    void StepMarkerColour(int step) override { Steps.push_back(step); }
    void Press() override { ++Presses; }
    void SetOn(bool on) { on_ = on; }
    int Presses = 0;
    std::vector<int> Steps;
  };
  class CountingPlayer final : public PlayerPanel {
   public:
    void Press() override { ++Presses; }
    int Presses = 0;
  };

  testing::VirtualKeyboard keyboard_;
  std::shared_ptr<CountingAssist> assist_ = std::make_shared<CountingAssist>();
  std::shared_ptr<CountingPlayer> player_ = std::make_shared<CountingPlayer>();
};

// Alt+Shift+F2 chooses screen 2 in the window; modifiers the remote already
// holds are let go behind a tap of the mask key, and F2 itself never goes.
TEST_F(InputLoopTest, TheScreenShortcutIsTakenFromTheRemote) {
  struct Case {
    const char* Name;
    bool Switch;
    bool ModifiersSent;  // a click with Alt+Shift held sent them already
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"modifiers sent",
       true,
       true,
       {"key 160 down", "key 164 down", "key 232 down", "key 232 up", "key 160 up", "key 164 up",
        "select 7/2"}},
      {"modifiers held back", true, false, {"select 7/2"}},
      {"switch off: the keys go to the remote",
       false,
       false,
       {"key 160 down", "key 164 down", "key 113 down", "key 113 down", "key 113 up", "key 164 up",
        "key 160 up"}},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(screens(2, 1));
  (void)received();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    loop_->Settings().Page().ScreenShortcuts = c.Switch;
    feed({keyInput(42, true), keyInput(56, true)});
    if (c.ModifiersSent) {
      loop_->Input().Keyboard().MouseEdge(
          [&](proto::MessagePtr m) { loop_->Session().Sender()->Enqueue(std::move(m)); });
    }
    feed({keyInput(60, true, kAlt | kShift), keyInput(60, true, kAlt | kShift),
          keyInput(60, false, kAlt | kShift), keyInput(56, false), keyInput(42, false)});
    EXPECT_THAT(received(), ElementsAreArray(c.Want));
    EXPECT_EQ(log().find("[SCREEN] shortcut 2 (captured=true)") != std::string::npos, c.Switch);
  }
  EXPECT_EQ(loop_->Screens().Remembered(), (ScreenMemory{7, 2}));
  loop_->Settings().Page().ScreenShortcuts = true;
  // The screen shown, or one that does not exist, sends nothing.
  for (std::uint32_t f : {59u, 61u}) {
    feed(chord({42, 56}, f, kAlt | kShift));
    EXPECT_THAT(received(), ElementsAre()) << f;
  }
}

// Only exactly Alt+Shift+F8 is the statistics shortcut; its repeats and
// release stay in the window.
TEST_F(InputLoopTest, OnlyAltShiftF8TogglesTheStatistics) {
  ASSERT_NO_FATAL_FAILURE(open());
  (void)received();
  feed({keyInput(29, true), keyInput(56, true), keyInput(42, true),
        keyInput(66, true, kAlt | kCtrl | kShift), keyInput(66, false, kAlt | kCtrl | kShift),
        keyInput(42, false), keyInput(56, false), keyInput(29, false)});
  EXPECT_THAT(received(),
              ElementsAre("key 162 down", "key 160 down", "key 164 down", "key 119 down",
                          "key 119 up", "key 160 up", "key 164 up", "key 162 up"));
  EXPECT_FALSE(loop_->Settings().Page().Statistics);

  feed({keyInput(56, true), keyInput(42, true), keyInput(66, true, kAlt | kShift),
        keyInput(66, true, kAlt | kShift), keyInput(66, false, kAlt | kShift)});
  EXPECT_TRUE(loop_->Settings().Page().Statistics);
  feed(chord({}, 66, kAlt | kShift));  // modifiers still held: a second toggle
  EXPECT_FALSE(loop_->Settings().Page().Statistics);
  feed({keyInput(42, false), keyInput(56, false)});
  EXPECT_THAT(received(), ElementsAre());
}

// F11 (with the screen shortcuts on) and Escape in full screen change full
// screen while captured and never reach the remote; otherwise they do.
TEST_F(InputLoopTest, FullScreenKeysWhileCaptured) {
  ASSERT_NO_FATAL_FAILURE(open());
  (void)received();
  feed({keyInput(87, true), keyInput(87, false)});
  EXPECT_TRUE(loop_->Glue().Fullscreen());
  feed({keyInput(1, true), keyInput(1, false)});
  EXPECT_FALSE(loop_->Glue().Fullscreen());
  EXPECT_THAT(received(), ElementsAre());

  feed({keyInput(1, true), keyInput(1, false)});  // not in full screen
  loop_->Settings().Page().ScreenShortcuts = false;
  feed({keyInput(87, true), keyInput(87, false)});
  EXPECT_FALSE(loop_->Glue().Fullscreen());
  EXPECT_THAT(received(), ElementsAre("key 27 down", "key 27 up", "key 122 down", "key 122 up"));

  // F1 toggles help only while not captured, once while held; Shift+F1 not.
  feed({keyInput(59, true), keyInput(59, false)});
  EXPECT_FALSE(loop_->Input().HelpToggled());
  EXPECT_THAT(received(), ElementsAre("key 112 down", "key 112 up"));
  feed({state(waylandinput::kEventFocus, false)});
  feed({keyInput(59, true, kShift), keyInput(59, false, kShift)});
  EXPECT_FALSE(loop_->Input().HelpToggled());
  feed({keyInput(59, true), keyInput(59, true), keyInput(59, false)});
  EXPECT_TRUE(loop_->Input().HelpToggled());
  EXPECT_FALSE(loop_->Input().HelpKeyDown());
}

// Every way the input is let go tells the remote to release what it holds,
// and the window forgets its held keys; the end of the shortcut inhibition
// says so.
TEST_F(InputLoopTest, NothingStaysHeldOnTheRemote) {
  struct Case {
    const char* Name;
    std::vector<waylandinput::Event> Cause;
    std::string InputStatus;
  };
  const Case cases[] = {
      {"focus loss", {state(waylandinput::kEventFocus, false)}, ""},
      {"end of the shortcut inhibition",
       {state(waylandinput::kEventShortcutInhibition, true),
        state(waylandinput::kEventShortcutInhibition, false)},
       "Desktop shortcuts were restored. Click the picture to capture again."},
      {"the release chord",
       {keyInput(30, false), keyInput(29, true), keyInput(42, true), keyInput(42, false),
        keyInput(29, false)},
       ""},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Captured again as a click on the picture would.
    loop_->Input().CaptureOnFocus();
    feed({state(waylandinput::kEventFocus, true)});
    ASSERT_TRUE(loop_->Input().Captured());
    loop_->Input().ClearStatus();
    (void)received();
    // Ctrl+A leaves A held on the remote; Alt+Shift+F8 is latched in the
    // window.
    feed({keyInput(29, true), keyInput(30, true, kCtrl), keyInput(29, false), keyInput(56, true),
          keyInput(42, true), keyInput(66, true, kAlt | kShift), keyInput(42, false),
          keyInput(56, false)});
    ASSERT_TRUE(loop_->Input().StatisticsKey().Taken());
    ASSERT_TRUE(loop_->Input().Keyboard().Held(30));
    feed(c.Cause);
    EXPECT_FALSE(loop_->Input().Captured());
    EXPECT_FALSE(loop_->Input().Inhibited());
    EXPECT_FALSE(loop_->Input().Keyboard().Held(30));
    const std::vector<std::string> got = received();
    ASSERT_THAT(got, ::testing::Contains("reset"));
    EXPECT_EQ(got.back(), "reset");
    EXPECT_EQ(loop_->Input().Status(), c.InputStatus);
    if (std::string(c.Name) == "focus loss") {
      // The latch went with the focus: a later F8 release is the remote's.
      EXPECT_FALSE(loop_->Input().StatisticsKey().Taken());
      EXPECT_FALSE(loop_->Input().AutoCapture());
    }
    loop_->Input().ClearLatches();
  }
}

// Super+Shift+A and Super+Shift+M press the assist and player buttons once
// per press; the latched key never reaches the remote, and a focus loss
// forgets the latch. Shift+Up and Shift+Down step the marker colour.
TEST_F(InputLoopTest, SuperShiftShortcutsAndTheMarkerKeys) {
  ASSERT_NO_FATAL_FAILURE(open());
  proto::AssistState assist;
  assist.Available = true;
  assist.Presentation = true;
  ASSERT_NO_FATAL_FAILURE(agentSends(assist, [&] {
    return loop_->Session().Stats().Assist.Available &&
           loop_->Session().Stats().Assist.Presentation;
  }));
  const int& assist_presses = assist_->Presses;
  const int& player_presses = player_->Presses;
  const std::vector<int>& steps = assist_->Steps;
  (void)received();
  const auto remote_saw = [](const std::vector<std::string>& got, const std::string& vk) {
    return std::ranges::any_of(
        got, [&](const std::string& line) { return line.starts_with("key " + vk + " "); });
  };

  feed({keyInput(125, true), keyInput(42, true), keyInput(30, true, kSuper | kShift),
        keyInput(30, true, kSuper | kShift), keyInput(30, false, kSuper | kShift),
        keyInput(50, true, kSuper | kShift), keyInput(50, false, kSuper | kShift),
        keyInput(42, false), keyInput(125, false)});
  EXPECT_EQ(assist_presses, 1);
  EXPECT_EQ(player_presses, 1);
  std::vector<std::string> got = received();
  EXPECT_FALSE(remote_saw(got, "65")) << ::testing::PrintToString(got);
  EXPECT_FALSE(remote_saw(got, "77")) << ::testing::PrintToString(got);

  // Focus lost with A held: the latch goes, and A's later release is no
  // shortcut (the mapper never sent its press, so nothing reaches the
  // remote either).
  feed({keyInput(125, true), keyInput(42, true), keyInput(30, true, kSuper | kShift)});
  EXPECT_EQ(assist_presses, 2);
  ASSERT_TRUE(loop_->Input().AssistKey().Taken());
  ASSERT_TRUE(recapture());
  EXPECT_FALSE(loop_->Input().AssistKey().Taken());
  feed({keyInput(30, false)});
  EXPECT_FALSE(loop_->Input().AssistKey().Taken());
  EXPECT_FALSE(remote_saw(received(), "65"));

  // The marker keys act only with Shift and only while the tool is on,
  // and never reach the remote. The tool on gives the keyboard back to the
  // desktop at its next frame; with the tool off again, a click on the
  // picture captures it again.
  assist_->SetOn(true);
  feed({keyInput(42, true), keyInput(103, true, kShift), keyInput(103, false, kShift),
        keyInput(108, true, kShift), keyInput(108, false, kShift), keyInput(42, false)});
  EXPECT_THAT(steps, ElementsAre(1, -1));
  assist_->SetOn(false);
  ASSERT_TRUE(recapture());
  got = received();
  EXPECT_FALSE(remote_saw(got, "38")) << ::testing::PrintToString(got);
  EXPECT_FALSE(remote_saw(got, "40")) << ::testing::PrintToString(got);
  // Up without Shift is no marker step (where it goes while the tool
  // hands the keyboard back depends on the frame).
  assist_->SetOn(true);
  feed({keyInput(103, true), keyInput(103, false)});
  EXPECT_THAT(steps, ElementsAre(1, -1));
  assist_->SetOn(false);
  ASSERT_TRUE(recapture());
  (void)received();
  // With the tool off, Shift+Up is the remote's.
  feed({keyInput(42, true), keyInput(103, true, kShift), keyInput(103, false, kShift),
        keyInput(42, false)});
  EXPECT_THAT(steps, ElementsAre(1, -1));
  EXPECT_TRUE(remote_saw(received(), "38"));
}

// A view-only window never captures, focused or not.
TEST_F(InputLoopTest, AViewOnlyWindowNeverCaptures) {
  LinuxOptions o;
  o.ViewOnly = true;
  ASSERT_NO_FATAL_FAILURE(open(o, false));
  EXPECT_FALSE(recapture());
  EXPECT_FALSE(loop_->Input().Captured());
}

// Capture is refused while the assist tool is on and available, and once
// the agent reports Point mode; a refused capture leaves nothing captured.
TEST_F(InputLoopTest, CaptureIsRefusedWhileAnotherRouteHasTheInput) {
  ASSERT_NO_FATAL_FAILURE(open());
  proto::AssistState assist;
  assist.Available = true;
  ASSERT_NO_FATAL_FAILURE(
      agentSends(assist, [&] { return loop_->Session().Stats().Assist.Available; }));
  assist_->SetOn(true);
  EXPECT_FALSE(recapture());
  assist_->SetOn(false);
  EXPECT_TRUE(recapture());

  proto::PointState point;
  point.Available = true;
  ASSERT_NO_FATAL_FAILURE(
      agentSends(point, [&] { return loop_->Session().Stats().PointStateReceived; }));
  EXPECT_FALSE(recapture());
  EXPECT_FALSE(loop_->Input().AutoCapture());
  // Without a capture the window sends no lock state.
  (void)received();
  feed({state(waylandinput::kEventLockKeys, false, 1)});
  EXPECT_THAT(received(), ElementsAre());
}

// Disconnecting tells the agent to release everything before the channel
// closes.
TEST_F(InputLoopTest, DisconnectReleasesEverythingOnTheRemote) {
  ASSERT_NO_FATAL_FAILURE(open());
  (void)received();
  feed({keyInput(29, true), keyInput(30, true, kCtrl)});
  EXPECT_THAT(received(), ElementsAre("key 162 down", "key 65 down"));
  (void)loop_->Session().EndSession();
  EXPECT_FALSE(loop_->Input().Captured());
  ASSERT_TRUE(stepUntil([&] {
    std::lock_guard lock(mu_);
    return !received_.empty() && received_.back() == "closed";
  }));
  std::lock_guard lock(mu_);
  EXPECT_THAT(received_, ::testing::Contains("reset"));
  EXPECT_EQ(received_.front(), "reset");
}

// Capture needs the focus; the lock keys seen meanwhile go with it, and
// while captured every change goes at once.
TEST_F(InputLoopTest, CaptureNeedsTheFocusAndBringsTheLockKeys) {
  ASSERT_NO_FATAL_FAILURE(open({}, false));
  feed({state(waylandinput::kEventFocus, false)});
  EXPECT_FALSE(loop_->Input().Captured());
  (void)received();
  loop_->Input().CaptureOnFocus();
  feed({state(waylandinput::kEventLockKeys, false, 1)});
  EXPECT_THAT(received(), ElementsAre());
  feed({state(waylandinput::kEventFocus, true)});
  EXPECT_TRUE(loop_->Input().Captured());
  EXPECT_FALSE(loop_->Input().AutoCapture());
  EXPECT_EQ(app_->FocusedWindow(), window_);
  feed({state(waylandinput::kEventLockKeys, false, 3)});
  EXPECT_THAT(received(), ElementsAre("locks caps", "locks caps num"));
  feed({state(waylandinput::kEventFocus, false)});
  EXPECT_EQ(app_->FocusedWindow(), nullptr);
  feed({state(waylandinput::kEventInhibitSupport, false)});
  EXPECT_EQ(loop_->Input().Status(), "This desktop does not support capturing system shortcuts.");
}

// The token this window asked for goes to the window waiting for it, once.
TEST_F(InputLoopTest, AnActivationTokenGoesToItsTarget) {
  ASSERT_NO_FATAL_FAILURE(open({}, false));
  auto other = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, false);
  waylandinput::Event token = state(waylandinput::kEventActivationToken, false);
  token.Text = "token-1";
  feed({token});
  EXPECT_EQ(other->TakeActivation(), std::nullopt);
  loop_->Input().AwaitActivation(other);
  feed({token, token});
  EXPECT_EQ(other->TakeActivation(), "token-1");
  EXPECT_EQ(other->TakeActivation(), std::nullopt);
  EXPECT_TRUE(loop_->Input().ActivationTarget() == nullptr);
}

// A window handed to this one to be focused gets the token this window asks
// the desktop for.
TEST_F(InputLoopTest, AFocusTargetGetsATokenFromTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto other = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, false);
  window_->SetFocusTarget(other);
  std::optional<std::string> token;
  ASSERT_TRUE(stepUntil([&] { return (token = other->TakeActivation()).has_value(); }));
  EXPECT_FALSE(token->empty());
  EXPECT_TRUE(loop_->Input().ActivationTarget() == nullptr);
}

// Keys typed in the compositor reach the agent while the window has them.
// wtype's keyboard has its own key codes: letters are checked, which go as
// text.
TEST_F(InputLoopTest, TypedKeysReachTheAgent) {
  ASSERT_NO_FATAL_FAILURE(open({}, false));
  ASSERT_TRUE(loop_->Input().Captured());
  (void)received();
  std::atomic<int> status{-1};
  std::atomic<bool> arrived{false};
  // Keys that come before a frame has captured again are not the agent's:
  // type again, each time after a pause, until they arrive.
  std::jthread typing([&] {
    while (!arrived.load()) {
      status = std::system("wtype -s 300 qz");
      if (status.load() != 0) return;
      for (int i = 0; i < 20 && !arrived.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool got = stepUntil([&] {
    // A new keyboard makes the compositor take the focus away and give it
    // back, which releases: capture again, as a click on the picture would.
    if (loop_->Input().Focused() && !loop_->Input().Captured()) {
      loop_->Input().CaptureOnFocus();
      feed({state(waylandinput::kEventFocus, true)});
    }
    std::lock_guard lock(mu_);
    return std::count(received_.begin(), received_.end(), "text z") > 0;
  });
  arrived = true;
  typing.join();
  ASSERT_TRUE(got) << log();
  EXPECT_EQ(status.load(), 0);
  EXPECT_THAT(received(), ::testing::IsSupersetOf({"text q", "text z"}));
}

}  // namespace
}  // namespace quarn::remote_client
