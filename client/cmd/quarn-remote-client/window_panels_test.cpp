// The panels over the picture of a session window against the fake agent:
// the status panel, the input status box, the centred notices and the
// settings panel (and a paste into its name field).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/clipboard.h"
#include "client/cmd/quarn-remote-client/fake_clipboard.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/reconnect/plan.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "internal/lanaccess/gate.h"
#include "internal/viewerpin/pin.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using ::testing::EndsWith;

// Gives the loop tests below a compositor to run in: it starts the PanelsLoopTest cases inside a
// headless one. The 7 matches the seven PanelsLoopTest cases in this file.
TEST(PanelsWindowTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PanelsLoopTest.*", 7});
}

// Fixture for the loop tests. A test changes the window's state directly, steps the loop until a
// frame was drawn, then reads back the rectangles and texts the panels kept from that frame.
class PanelsLoopTest : public testing::WindowLoopFixture {
 protected:
  // The string is the suite and name of the launching test above, so renaming that test means
  // changing it here too.
  PanelsLoopTest() : WindowLoopFixture({"PanelsWindowTest.LoopTestsInAHeadlessCompositor"}) {}

  // A session window on the fake clock, stepped until it shows a picture.
  void open() {
    // The agent is started first so that the window finds it when it connects.
    startAgent();
    WindowHooks hooks;
    // Notices and messages are timed by this clock, so a test lets seconds pass with Advance
    // instead of waiting for them.
    hooks.Clock = &clock_;
    ASSERT_NO_FATAL_FAILURE(openWindow(LinuxOptions{}, std::move(hooks)));
    // A connection alone is not enough: the panels are placed over a picture, so the first frame
    // has to be there as well.
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value();
    })) << log();
  }

  // Steps until a frame was drawn after now.
  void frame() {
    // The count is taken before stepping and must be exceeded, so a state change made before the
    // call is in the frame that ends the wait.
    const std::uint64_t frames = loop_->OS()->Frames();
    ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames; }));
  }

  // Asks the same PictureTop as the window does, with facts read from the live window, so expected
  // positions stay right with or without decorations and in full screen. Facts not set here keep
  // their defaults.
  int pictureTop() {
    FrameFacts f;
    f.Connection = loop_->Session().Connection() != nullptr;
    f.Undecorated = loop_->Glue().Undecorated();
    f.Fullscreen = loop_->Glue().Fullscreen();
    return PictureTop(f, metric());
  }
  toolkit::Metric metric() {
    return toolkit::Metric{loop_->Glue().Metric(), loop_->Glue().Metric()};
  }
  int dp(float d) { return metric().Dp(d); }

  // Looks for an excluded area with exactly these four edges; one that merely overlaps or contains
  // the rectangle does not count.
  bool excluded(const toolkit::Rect& r) {
    return std::any_of(loop_->Picture().Viewport().Exclude.begin(),
                       loop_->Picture().Viewport().Exclude.end(), [&](const picture::Rect& e) {
                         return e.Min.X == r.X0 && e.Min.Y == r.Y0 && e.Max.X == r.X1 &&
                                e.Max.Y == r.Y1;
                       });
  }

  // The Computers window on a window store that holds `recent` computers.
  void openComputers(int recent) {
    // The store lives in the test's own state directory and is filled before the window opens, so
    // the page finds the computers there from its first frame.
    auto store = preferences::NewWindowStore(state_ / "computers.sqlite3");
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
    // Counts from 1, so seven computers are named desk-1 to desk-7, each with its own address and
    // key text.
    for (int i = 1; i <= recent; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(settings_->ConnectedComputer("10.0.0." + n + ":7000", "desk-" + n, false, false,
                                               "10.0.0." + n, "abcdef" + n));
    }
    ViewerServices services;
    services.Settings = settings_;
    app_ = std::make_unique<ViewerApplication>(std::move(services),
                                               std::make_shared<testing::FakeRunner>());
    // No connection and an empty target: the window has no session to show and opens on the
    // Computers page.
    window_ = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, true);
    WindowHooks hooks;
    hooks.Clock = &clock_;
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_, std::move(hooks));
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
    ASSERT_NO_FATAL_FAILURE(frame());
  }

  // Queues one key event as SDL would deliver it. Nothing happens until the loop is stepped, so a
  // caller follows it with frame() or stepUntil.
  void pushKey(SDL_Keycode key, std::uint16_t mods, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    // The event has to name this window, since SDL events are told apart by window ID.
    e.key.windowID = loop_->WindowID();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    e.key.keysym.sym = key;
    e.key.keysym.mod = mods;
    SDL_PushEvent(&e);
  }

  base::FakeClock clock_;
};

TEST_F(PanelsLoopTest, InputStatusBoxGrowsWithItsLines) {
  ASSERT_NO_FATAL_FAILURE(open());
  // With the hint off and no message set there is no text left, which is what makes the empty
  // rectangle below the expected result.
  loop_->Settings().Page().InputHint = false;
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().InputStatusRect(), toolkit::Rect{})
      << "no hint and nothing to report: no box";

  loop_->Settings().Page().InputHint = true;
  ASSERT_NO_FATAL_FAILURE(frame());
  const toolkit::Rect one = loop_->Panels().InputStatusRect();
  // The hint alone is a single line and gets the 28 dp box, not the formula for texts with line
  // breaks.
  EXPECT_EQ(one.Y1 - one.Y0, dp(28));
  EXPECT_EQ(one.X0, 8);
  // At most 720 dp, less in a narrow window, where 8 pixels stay free on either side: at scale 1 a
  // window 640 wide gives min(720, 624) = 624.
  EXPECT_EQ(one.X1 - one.X0, std::min(dp(720), loop_->Glue().Width() - 16));
  EXPECT_FALSE(excluded(one)) << "pointer input over the box reaches the picture";

  // A local message on a line of its own: 20 n + 40 dp for n breaks, the
  // same bottom.
  loop_->Input().SetStatus("This desktop does not support capturing system shortcuts.");
  ASSERT_NO_FATAL_FAILURE(frame());
  const toolkit::Rect two = loop_->Panels().InputStatusRect();
  // One break between hint and message: 20 * 1 + 40 = 60 dp.
  EXPECT_EQ(two.Y1 - two.Y0, dp(60));
  // The bottom edge is the fixed one, so a longer text makes the box grow upwards over the
  // picture.
  EXPECT_EQ(two.Y1, one.Y1);
  screenshot("window-panels-input-status");

  // The message expires after 5 s; the hint stays.
  clock_.Advance(std::chrono::seconds(6));
  // Advancing the clock draws nothing by itself; the rectangle is the last frame's until another
  // one is drawn.
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().InputStatusRect(), one);
}

TEST_F(PanelsLoopTest, ScreenNoticeAndFullscreenHintGoAwayOnTime) {
  ASSERT_NO_FATAL_FAILURE(open());
  loop_->Screens().Notify("Only one screen");
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().NoticeText(), "Only one screen");
  // At most 360 dp, with 16 pixels free on either side, and at least 1 so that a tiny window gives
  // no zero or negative width.
  const int width = std::max(std::min(dp(360), loop_->Glue().Width() - 32), 1);
  EXPECT_EQ(loop_->Panels().NoticeRect().X0, (loop_->Glue().Width() - width) / 2);
  EXPECT_EQ(loop_->Panels().NoticeRect().X1 - loop_->Panels().NoticeRect().X0, width);
  EXPECT_GE(loop_->Panels().NoticeRect().Y0, pictureTop() + 16);

  // The two steps close in on the limit: at 1499 ms the notice still stands, and 1 ms later, at
  // 1500 ms exactly, it is gone.
  clock_.Advance(milliseconds(1499));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().NoticeText(), "Only one screen");
  clock_.Advance(milliseconds(1));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().NoticeText(), "");
  EXPECT_EQ(loop_->Panels().NoticeRect(), toolkit::Rect{});

  // Entering full screen shows the hint for 3 s; its text follows the
  // screen-shortcuts switch.
  loop_->Settings().Page().ScreenShortcuts = false;
  loop_->Glue().ToggleFullscreen();
  // The change to full screen goes through the compositor, so the hint may come some frames later;
  // waiting for one frame would not be enough.
  ASSERT_TRUE(stepUntil([&] { return !loop_->Panels().NoticeText().empty(); }));
  EXPECT_EQ(loop_->Panels().NoticeText(), "Move the pointer to the top edge for the controls");
  // Switched while the hint is already up: the text is chosen again for each frame, not fixed when
  // the hint starts.
  loop_->Settings().Page().ScreenShortcuts = true;
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().NoticeText(), "F11 to leave full screen");
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().NoticeText(), "");
  loop_->Glue().ToggleFullscreen();
}

TEST_F(PanelsLoopTest, SettingsPanelInTheRightHandColumn) {
  ASSERT_NO_FATAL_FAILURE(open());
  loop_->Settings().Show(true);
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  const toolkit::Rect r = loop_->Settings().Rect();
  // At scale 1 a window 1280 wide gives a panel of 480 starting at 1280 - 480 - 8 = 792. One 400
  // wide gives 384, and the left edge comes out at 8.
  const int width = std::max(std::min(dp(480), loop_->Glue().Width() - 16), 1);
  EXPECT_EQ(r.X1 - r.X0, width);
  EXPECT_EQ(r.X0, std::max(loop_->Glue().Width() - width - 8, 8));
  EXPECT_EQ(r.Y0, pictureTop() + 8);
  EXPECT_GT(r.Y1 - r.Y0, dp(200)) << "the page's rows";
  EXPECT_LE(r.Y1, loop_->Glue().Height() - 8);
  // Unlike the input status box, this panel takes the pointer, so its whole rectangle has to be
  // kept from the picture.
  EXPECT_TRUE(excluded(r));
  EXPECT_FALSE(loop_->Settings().Page().PointerWarning.empty());
  screenshot("window-panels-settings");

  loop_->Settings().Show(false);
  ASSERT_NO_FATAL_FAILURE(frame());
  // Hiding must clear both the rectangle and the excluded area; a leftover area would leave a dead
  // patch on the picture.
  EXPECT_EQ(loop_->Settings().Rect(), toolkit::Rect{});
  EXPECT_FALSE(excluded(r));
}

// The Security tab: the fingerprint and the viewer PIN section, whose
// switch starts a PIN task that asks in the secret window.
TEST_F(PanelsLoopTest, TheSecurityTabTurnsThePINOnThroughTheSecretWindow) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Atomic because the prompt may be called from the PIN task while the test steps the loop and
  // reads the count.
  std::atomic<int> asked = 0;
  std::string heading;
  loop_->Settings().SetupPIN(
      std::make_shared<viewerpin::Checker>(state_),
      [&](const base::Context&, const SecretPrompt& p) -> base::Result<std::string> {
        // Stored before the count goes up, so a test that has seen asked == 1 can read the
        // heading.
        heading = p.Heading;
        // asked++ yields the old value: 0 on the first call, which cancels, and 1 on the second,
        // which returns a PIN.
        if (asked++ == 0) return base::Fail(lanaccess::ErrOfflineCanceled);
        return std::string("2468");
      });
  ViewerSettings& page = loop_->Settings().Page();
  loop_->Settings().Show(true);
  page.Tab = kSecurityTab;
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_FALSE(page.PinOn);
  screenshot("window-panels-security");

  // Cancelled: nothing changes, nothing is said.
  page.PinOnToggle.Click();
  // The count rises while the task is still running. Only when PinWork is null as well has the
  // page taken over the outcome.
  ASSERT_TRUE(stepUntil([&] { return asked.load() == 1 && page.PinWork == nullptr; }));
  EXPECT_EQ(heading, "Choose a viewer PIN");
  EXPECT_TRUE(page.PinMessage.empty());
  EXPECT_FALSE(viewerpin::Enabled(state_));

  // Leaves the Security tab on purpose: the check of page.Tab further down then shows that the
  // finished task brought it back.
  page.Tab = kSettingsTab;
  page.PinOnToggle.Click();
  ASSERT_TRUE(stepUntil([&] { return asked.load() == 2 && page.PinWork == nullptr; }));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_TRUE(page.PinOn);
  EXPECT_EQ(page.PinMessage, "The viewer asks for this PIN when it starts.");
  EXPECT_EQ(page.Tab, kSecurityTab);
  // Checks the stored state too, not just the switch on the page.
  EXPECT_TRUE(viewerpin::Enabled(state_));
  screenshot("window-panels-security-pin-on");
}

TEST_F(PanelsLoopTest, CtrlVPastesIntoTheSettingsNameField) {
  ASSERT_NO_FATAL_FAILURE(open());
  // A fake reader supplies the text, so the test does not depend on the compositor's clipboard.
  loop_->Clipboard().SetPasteReader(std::make_shared<testing::FakeClipboard>("Ana · desk"));
  loop_->Settings().Show(true);
  loop_->Settings().Page().Tab = kSecurityTab;
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  // The name field stands under the Security tab's title and tab buttons:
  // click downwards until it has the focus.
  const toolkit::Rect r = loop_->Settings().Rect();
  toolkit::TextField& name = loop_->Settings().View().NameEditor();
  // Starts 90 dp below the panel's top and goes down 6 dp at a time, in steps small against a
  // field's height, ending at the first click that gives focus or at the panel's bottom.
  for (int y = r.Y0 + dp(90); y < r.Y1 && !name.Focused(); y += dp(6)) {
    ASSERT_NO_FATAL_FAILURE(click(r.X0 + dp(60), y));
  }
  ASSERT_TRUE(name.Focused());
  const std::string before = name.Text();
  // Kept to show that the paste went to the focused field alone.
  const std::string address = loop_->Address().Editor().Text();

  pushKey(SDLK_v, KMOD_LCTRL, true);
  // A frame between press and release lets the loop handle the press while the key is still down.
  ASSERT_NO_FATAL_FAILURE(frame());
  pushKey(SDLK_v, KMOD_LCTRL, false);
  ASSERT_TRUE(stepUntil([&] { return loop_->Settings().Page().Name != before; })) << log();
  // The pasted text follows what the field held, and its non-ASCII dot arrives unchanged.
  EXPECT_EQ(loop_->Settings().Page().Name, before + "Ana · desk");
  EXPECT_EQ(loop_->Address().Editor().Text(), address) << "the address field had no focus";
}

TEST_F(PanelsLoopTest, TheComputersPageHidesTheStatusPanelAndHoldsTheRecentList) {
  // Seven computers are more than the five the list shows, so the limit is in play.
  ASSERT_NO_FATAL_FAILURE(openComputers(7));
  // Neither the statistics nor the status panel over the page: the page's
  // rectangle is the only one excluded at (8, picture top + 8).
  loop_->Settings().Page().Statistics = true;
  loop_->Session().SetStatus(StatusLine::Of("Disconnected"));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Panels().StatusPanelText(), "");
  const int top = pictureTop();
  // Compares the top-left corner alone, so a status panel of whatever size would turn up as a
  // second entry.
  const auto at_panel_corner = [&] {
    std::vector<picture::Rect> found;
    for (const picture::Rect& e : loop_->Picture().Viewport().Exclude) {
      if (e.Min.X == 8 && e.Min.Y == top + 8) found.push_back(e);
    }
    return found;
  };
  EXPECT_THAT(at_panel_corner(), ::testing::ElementsAre(picture::MakeRect(
                                     8, top + 8, loop_->Glue().Width(), loop_->Glue().Height())));
  const std::size_t excluded = loop_->Picture().Viewport().Exclude.size();

  // The list holds at most five; a click on the second takes its address.
  auto recent = settings_->RecentComputers();
  ASSERT_TRUE(recent);
  ASSERT_GE(recent->size(), 2U);
  loop_->Computers().SetRecentShown(true);
  ASSERT_NO_FATAL_FAILURE(frame());
  screenshot("window-panels-recent");
  // Over the first entry, its key's tip is drawn in a layer above the
  // window's frame.
  moveTo(20 + dp(40), top + 4 + dp(8) + dp(19));
  // The tip is deferred, so a second frame is drawn before looking for it.
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  const ImGuiWindow* tip = ImGui::FindWindowByName("##deferred-tip");
  ASSERT_NE(tip, nullptr) << "no tip drawn";
  // ImGui keeps a window's record after it was last drawn, so finding it by name is not proof;
  // Active is.
  EXPECT_TRUE(tip->Active);
  screenshot("window-panels-recent-tip");
  // Each entry is one button about 39 dp high, from 8 dp inside the card.
  ASSERT_NO_FATAL_FAILURE(click(20 + dp(40), top + 4 + dp(8) + dp(58)));
  // The click lands 58 dp below the first entry's top. That entry covers about 0 to 39 and the
  // second 39 to 78, so the second is hit, and choosing it closes the list.
  EXPECT_FALSE(loop_->Computers().ShowRecent());
  EXPECT_EQ(loop_->Address().Editor().Text(), (*recent)[1].Address);
  EXPECT_EQ(loop_->Picture().Viewport().Exclude.size(), excluded)
      << "the list adds no excluded area";
}

TEST_F(PanelsLoopTest, StatusPanelWhileTheComputerIsAwaited) {
  WindowHooks hooks;
  hooks.Clock = &clock_;
  // The Temporary detail marks the failure as one worth retrying, which puts the session into
  // waiting instead of ending it.
  const base::Error offline = base::Error::WithDetail(reconnect::Temporary{}, "relay offline");
  ASSERT_TRUE(openDialled({}, nullptr, offline, std::move(hooks)));
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().WaitingToRetry() && !loop_->Panels().StatusPanelText().empty();
  })) << log();
  // Only the last line is fixed here; the lines before it depend on the failure.
  EXPECT_THAT(loop_->Panels().StatusPanelText(),
              EndsWith("\nWaiting for the computer · Cancel to stop"));
  // The card's size follows its text, so the check takes its corner and a width above 24, more
  // than an empty card's padding would need.
  const bool card =
      std::any_of(loop_->Picture().Viewport().Exclude.begin(),
                  loop_->Picture().Viewport().Exclude.end(), [&](const picture::Rect& e) {
                    return e.Min.X == 8 && e.Min.Y == pictureTop() + 8 && e.Dx() > 24;
                  });
  EXPECT_TRUE(card);
  const std::uint64_t frames = loop_->OS()->Frames();
  // At least three further frames, so the screenshot shows a settled panel.
  ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames + 2; }));
  screenshot("window-panels-status");
}

}  // namespace
}  // namespace quarn::remote_client
