// The window's actions: the buttons of the last frame, the settings page's
// exchange with the session and the store, and the saving of choices, in
// session windows against the fake agent over TLS on loopback and with a
// real SQLite store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/clipboard.h"
#include "client/cmd/quarn-remote-client/settings_page_view.h"
#include "client/cmd/quarn-remote-client/store_lane.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/reconnect/plan.h"
#include "client/internal/toolkit/palette.h"
#include "internal/computers/store_test_util.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/video_control.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WindowActionsTest, ABitratePickAppliesOnlyToConnectedNewerAgents) {
  struct Case {
    bool Connected;
    int Version;
    bool Want;
  };
  for (const Case c : {Case{true, 16, false}, Case{true, 17, true}, Case{true, 48, true},
                       Case{false, 48, false}}) {
    EXPECT_EQ(BitrateChangeApplies(c.Connected, c.Version), c.Want)
        << c.Connected << " " << c.Version;
  }
}

TEST(WindowActionsTest, StoreWritesRunInOrderAndReportOnTheWindowsTask) {
  std::vector<std::jthread> threads;
  int wakes = 0;
  std::mutex mu;
  auto inbox = std::make_shared<MainInbox>(
      [&] {
        std::lock_guard lock(mu);
        ++wakes;
      },
      nullptr);
  StoreLane lane([&](std::function<void()> fn) { threads.emplace_back(std::move(fn)); },
                 MainThreadPoster(inbox));
  std::vector<int> written;  // guarded by mu
  std::vector<int> reported;
  for (int i = 0; i < 20; ++i) {
    lane.Post([&, i]() -> std::function<void()> {
      {
        std::lock_guard lock(mu);
        written.push_back(i);
      }
      return [&reported, i] { reported.push_back(i); };
    });
  }
  EXPECT_FALSE(lane.Idle());
  while (!lane.Idle()) inbox->Drain();
  threads.clear();
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(written, want);
  EXPECT_EQ(reported, want);
  EXPECT_GE(wakes, 1);
}

TEST(WindowActionsTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ActionsLoopTest.*", 10});
}

std::string describeAction(const proto::Message& m) {
  if (const auto* mode = proto::MessageAs<proto::VideoMode>(&m)) {
    return std::string("mode ") + (mode->HQ ? "hq" : "fast") + " bitrate " +
           std::to_string(static_cast<int>(mode->Bitrate));
  }
  // The engine's own acknowledgements are not the button's.
  if (const auto* k = proto::MessageAs<proto::KeyframeReq>(&m); k != nullptr && k->ForceKeyframe) {
    return "keyframe stream " + std::to_string(k->Stream) + " forced";
  }
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

using computers::testing::DatabaseLock;

class ActionsLoopTest : public testing::WindowLoopFixture {
 protected:
  ActionsLoopTest() : WindowLoopFixture({"WindowActionsTest.LoopTestsInAHeadlessCompositor"}) {}

  void TearDown() override {
    other_.reset();
    WindowLoopFixture::TearDown();
    toolkit::SetThemeChoice(0);
    (void)i18n::Set("en");
  }

  void useStore() {
    auto store = preferences::NewWindowStore(database());
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
  }
  std::filesystem::path database() const { return state_ / "computers.sqlite3"; }

  // A session window showing the agent's picture, its control channel read.
  void connect() {
    startAgent();
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
    ASSERT_NO_FATAL_FAILURE(readControl(describeAction));
    (void)received();  // the attach's own mode request
  }

  // A Computers window of the same application on the same store.
  std::unique_ptr<WindowLoop> openComputers() {
    auto record = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, true);
    records_.push_back(record);
    auto loop = WindowLoop::Open(*toolkit_, *app_, record);
    EXPECT_TRUE(loop) << loop.error().Message();
    return loop ? std::move(*loop) : nullptr;
  }

  int dp(float n) { return static_cast<int>(std::lround(n * loop_->Glue().Metric())); }

  // A session window (view-only or not) whose agent names the page's
  // Ctrl+Alt+Del and a forced keyframe.
  void connectNamingRowActions(bool view_only) {
    startAgent();
    LinuxOptions o;
    o.SoftwarePicture = true;
    o.ViewOnly = view_only;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
    ASSERT_NO_FATAL_FAILURE(readControl([](const proto::Message& m) -> std::string {
      if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "ctrl-alt-del";
      const auto* k = proto::MessageAs<proto::KeyframeReq>(&m);
      return k != nullptr && k->ForceKeyframe ? "keyframe" : "";
    }));
  }
  // What the agent received for a click on row 10: "Refresh picture",
  // clicked after the row's click was taken, marks the end (both go
  // through the session's one sender, in order).
  std::vector<std::string> rowActionSent() {
    ViewerSettings& page = loop_->Settings().Page();
    page.SecureAttention.Click();
    EXPECT_TRUE(stepUntil([&] { return page.SecureAttention.Pending == 0; }));
    loop_->Settings().Keyframe().Click();
    std::vector<std::string> out;
    EXPECT_TRUE(stepUntil([&] {
      std::lock_guard lock(mu_);
      const auto it = std::find(received_.begin(), received_.end(), "keyframe");
      if (it == received_.end()) return false;
      out.assign(received_.begin(), it);
      return true;
    })) << log();
    return out;
  }

  // Outlives the windows that run on it.
  base::FakeClock clock_;
  std::vector<std::shared_ptr<ViewerWindow>> records_;
  std::unique_ptr<WindowLoop> other_;
};

TEST_F(ActionsLoopTest, PageChoicesAreStoredForTheComputerAndSent) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string peer = loop_->Session().Peer();
  ASSERT_FALSE(peer.empty());

  // The picks are taken at the next frame; the agent's answer is read
  // after it.
  loop_->Settings().Page().PickBitrate("low");
  ASSERT_TRUE(stepUntil([&] { return settings_->Bitrate(peer).value_or(-1) == 2; }));
  EXPECT_THAT(received(), ElementsAre("mode fast bitrate 2"));
  loop_->Settings().Page().PickQuality("hq");
  ASSERT_TRUE(stepUntil([&] { return settings_->HQ(peer).value_or(false); }));
  EXPECT_THAT(received(), ElementsAre("mode hq bitrate 2"));
  loop_->Settings().Keyframe().Click();
  ASSERT_TRUE(stepUntil([&] { return loop_->Settings().Keyframe().Pending == 0; }));
  EXPECT_THAT(received(), ElementsAre("keyframe stream 0 forced"));
  EXPECT_THAT(loop_->Settings().Page().ErrorText, IsEmpty());

  // A store that cannot be written keeps the choice for the session.
  {
    DatabaseLock lock(database());
    loop_->Settings().Page().PickBitrate("high");
    ASSERT_TRUE(stepUntil([&] { return !loop_->Settings().Page().ErrorText.empty(); })) << log();
    EXPECT_EQ(loop_->Settings().Page().ErrorText, "Could not save this computer’s bitrate.");
    EXPECT_THAT(received(), ElementsAre("mode hq bitrate 0"));
    loop_->Settings().Page().ErrorText.clear();
    loop_->Settings().Page().PickQuality("fast");
    ASSERT_TRUE(stepUntil([&] { return !loop_->Settings().Page().ErrorText.empty(); })) << log();
    EXPECT_EQ(loop_->Settings().Page().ErrorText, "Could not save this computer’s colour mode.");
    EXPECT_THAT(received(), ElementsAre("mode fast bitrate 0"));
  }
  EXPECT_EQ(settings_->Bitrate(peer).value_or(-1), 2);
  EXPECT_TRUE(settings_->HQ(peer).value_or(false));
}

TEST_F(ActionsLoopTest, ConnectDisconnectsAndEnterReconnectsTheWindowsOwnTarget) {
  ASSERT_NO_FATAL_FAILURE(connect());
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().LoggedMode() == "fullscreen"; })) << log();
  loop_->Settings().Show(true);
  loop_->Actions().Connect().Click();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() == nullptr; })) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Disconnected");
  EXPECT_FALSE(loop_->Settings().Shown());
  EXPECT_TRUE(stepUntil([&] { return loop_->Glue().LoggedMode() == "windowed"; })) << log();
  EXPECT_FALSE(loop_->Session().Dialing());
  EXPECT_FALSE(loop_->Session().WaitingToRetry());

  // The field's text does not matter in a session window. The first
  // redial is held back: Enter while dialling starts nothing, Cancel ends
  // the dial like a session.
  auto [closing, closed] = base::WithCancel(base::Context::Background());
  loop_->Session().AwaitClose(closing);
  loop_->Address().Editor().SetText("elsewhere.example:9");
  loop_->Address().Submit().Click();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Dialing(); })) << log();
  const std::uint64_t dial = loop_->Session().DialID();
  loop_->Address().Submit().Click();
  steps(2);
  EXPECT_EQ(loop_->Session().DialID(), dial);
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().LoggedMode() == "fullscreen"; })) << log();
  loop_->Settings().Show(true);
  loop_->Actions().Connect().Click();
  ASSERT_TRUE(stepUntil([&] { return !loop_->Session().Dialing(); })) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Disconnected");
  EXPECT_FALSE(loop_->Settings().Shown());
  EXPECT_TRUE(stepUntil([&] { return loop_->Glue().LoggedMode() == "windowed"; })) << log();
  closed();

  loop_->Address().Submit().Click();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  EXPECT_EQ(loop_->Session().Target(), agent_->Address());
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");
}

TEST_F(ActionsLoopTest, TheFieldTakesNoInputWhileTheWindowWaitsToReconnect) {
  WindowHooks hooks;
  hooks.Clock = &clock_;
  const base::Error offline = base::Error::WithDetail(reconnect::Temporary{}, "relay offline");
  ASSERT_TRUE(openDialled({}, nullptr, offline, std::move(hooks)));
  steps(2);
  ASSERT_TRUE(loop_->Session().WaitingToRetry());
  const std::uint64_t dial = loop_->Session().DialID();
  const std::string shown = loop_->Address().Editor().Text();

  loop_->Address().Editor().SetText("typed meanwhile");
  loop_->Address().Submit().Click();
  steps(3);
  EXPECT_FALSE(loop_->Address().SearchInput());
  EXPECT_EQ(loop_->Address().FieldValue(), shown);
  EXPECT_EQ(loop_->Session().DialID(), dial) << "Enter started nothing";

  // Cancel stops the waiting; Enter then dials the window's target again.
  loop_->Actions().Connect().Click();
  ASSERT_TRUE(stepUntil([&] { return !loop_->Session().WaitingToRetry(); }));
  EXPECT_EQ(loop_->Session().Status().Shown(), "Disconnected");
  const std::uint64_t stopped = loop_->Session().DialID();
  loop_->Address().Submit().Click();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().DialID() > stopped; }));
  EXPECT_EQ(loop_->Session().Target(), window_->Target().Address);
}

// Each click is taken once by the next frame, however many frames follow;
// a sync click brings its panel forward over the settings panel. (No sync
// button is drawn until the viewer has a sync label: only Settings is
// clicked with the pointer.)
TEST_F(ActionsLoopTest, SettingsAndSyncButtonsCloseEachOthersPanel) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto settings = [&] {
    loop_->Actions().Settings().Click();
    steps(4);
  };
  const auto sync = [&] {
    loop_->Actions().SyncButton().Click();
    steps(4);
  };
  struct Want {
    bool Settings;
    bool Sync;
  };
  const auto expect = [&](const char* after, Want want) {
    EXPECT_EQ(loop_->Settings().Shown(), want.Settings) << after;
    EXPECT_EQ(loop_->Settings().Page().SyncPanel, want.Sync) << after;
  };
  expect("opening", {false, false});
  settings();
  expect("settings", {true, false});
  settings();
  expect("settings twice", {false, false});
  settings();
  sync();
  expect("sync over settings", {false, true});
  sync();
  expect("sync again", {false, false});
  sync();
  expect("sync", {false, true});
  settings();
  expect("settings over sync", {true, true});
  sync();
  expect("sync brought forward", {false, true});
  sync();
  expect("sync hidden", {false, false});

  // The same through the pointer on the drawn button: Settings is the
  // row's last button, 20 + 6 dp from the right edge.
  const int top = loop_->Glue().Undecorated() && !loop_->Glue().Fullscreen() ? dp(36) : 0;
  const int x = loop_->Glue().Width() - dp(26) - dp(8);
  for (const bool want : {true, false, true}) {
    ASSERT_NO_FATAL_FAILURE(click(x, top + dp(36)));
    steps(4);
    EXPECT_EQ(loop_->Settings().Shown(), want) << "pointer click";
    EXPECT_EQ(loop_->Actions().Settings().Pending, 0);
  }
  sync();
  expect("sync after a pointer click", {false, true});
}

TEST_F(ActionsLoopTest, AChoiceReachesTheOtherWindowAndASaveIsRetried) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  other_ = openComputers();
  ASSERT_TRUE(other_);
  ViewerSettings& b = other_->Settings().Page();
  const auto both = [&](const std::function<bool()>& done) {
    return stepUntil([&] {
      other_->Invalidate();
      return done();
    });
  };

  loop_->Settings().Page().PickTheme("light");
  ASSERT_TRUE(both([&] { return b.Theme == "light" && !loop_->Settings().Saving(); })) << log();
  EXPECT_EQ(settings_->Snapshot().Theme, 1);
  EXPECT_EQ(loop_->Settings().Choices().Theme, 1);
  EXPECT_EQ(toolkit::ThemeChoice(), 1);

  // Two windows changing different fields keep both changes.
  b.Statistics = true;
  loop_->Settings().Page().Scale = "fit";
  ASSERT_TRUE(both([&] {
    const preferences::Viewer stored = settings_->Snapshot();
    return stored.Statistics && stored.Scale == 2 && loop_->Settings().Page().Statistics &&
           b.Scale == "fit";
  })) << log();

  {
    DatabaseLock lock(database());
    b.Pinned = true;
    b.Scale = "exact";
    b.Pointer = "remote";
    ASSERT_TRUE(both([&] { return !b.ErrorText.empty(); })) << log();
    EXPECT_EQ(b.ErrorText, "Could not save display settings.");
    EXPECT_TRUE(b.Pinned) << "the page keeps the choice";
    EXPECT_FALSE(settings_->Snapshot().FullscreenPinned);
    // And the window keeps to it.
    EXPECT_EQ(settings_->Snapshot().Scale, 2);
    EXPECT_EQ(other_->Picture().ScaleMode(), picture::LayoutMode::kOneToOne);
    EXPECT_FALSE(settings_->Snapshot().RemotePointer);
    EXPECT_FALSE(other_->Pointer().LocalPointerMode());
  }
  ASSERT_TRUE(both([&] { return b.ErrorText.empty(); })) << log();
  EXPECT_TRUE(settings_->Snapshot().FullscreenPinned);
  ASSERT_TRUE(both([&] { return loop_->Settings().Page().Pinned; }));

  // A choice the store refuses stays on its page with the error, and the
  // other window's changes still reach that page.
  b.Position = 99999;
  ASSERT_TRUE(both([&] { return !b.ErrorText.empty(); })) << log();
  loop_->Settings().Page().PickTheme("system");
  ASSERT_TRUE(both([&] { return b.Theme == "system"; })) << log();
  EXPECT_EQ(b.Position, 99999);
  EXPECT_EQ(settings_->Snapshot().Theme, 2);
  EXPECT_EQ(settings_->Snapshot().FullscreenOffset, 0);
}

TEST_F(ActionsLoopTest, TheCtrlAltDelRowSendsSecureAttention) {
  ASSERT_NO_FATAL_FAILURE(connectNamingRowActions(false));
  EXPECT_THAT(rowActionSent(), ElementsAre("ctrl-alt-del"));
}

TEST_F(ActionsLoopTest, AViewOnlyWindowsCtrlAltDelRowSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(connectNamingRowActions(true));
  EXPECT_THAT(rowActionSent(), IsEmpty());
}

// The fingerprint goes to the desktop's clipboard as the viewer's own copy,
// never offered to the remote computer.
TEST_F(ActionsLoopTest, CopyFingerprintIsALocalCopy) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ViewerSettings& page = loop_->Settings().Page();
  page.Fingerprint = "3b9f 07c2 copy-fingerprint-test";
  page.CopyFingerprint.Click();
  ASSERT_TRUE(stepUntil([&] { return page.CopyFingerprint.Pending == 0; }));
  EXPECT_EQ(loop_->Clipboard().Last(), page.Fingerprint);
  EXPECT_TRUE(LocalClipboardText(page.Fingerprint));
}

// A stored language without a catalogue shows the system entry and the next
// save stores the empty text; menu entry 2 switches to German at once and
// the window's next save stores "de".
TEST_F(ActionsLoopTest, TheLanguageChoiceIsSavedByTheWindow) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  preferences::Viewer dutch = settings_->Snapshot();
  dutch.Language = "nl";
  ASSERT_TRUE(settings_->Update(settings_->Snapshot(), dutch));
  ASSERT_EQ(settings_->Snapshot().Language, "nl");
  ASSERT_NO_FATAL_FAILURE(connect());
  ViewerSettings& page = loop_->Settings().Page();
  EXPECT_EQ(page.Language, "system");
  EXPECT_EQ(LanguageToggleText(page), "Language: System (English) ▾");
  ASSERT_TRUE(stepUntil([&] { return settings_->Snapshot().Language.empty(); })) << log();

  page.LanguageOpen = true;
  page.LanguageChoices[2].Click();
  ASSERT_TRUE(stepUntil([&] { return page.LanguageChoices[2].Pending == 0; }));
  EXPECT_EQ(i18n::Current(), "de");
  EXPECT_FALSE(page.LanguageOpen);
  ASSERT_TRUE(stepUntil([&] { return settings_->Snapshot().Language == "de"; })) << log();
  EXPECT_EQ(i18n::Current(), "de") << "the save's record keeps it";
}

// The error line holds the catalogue key: it is translated when drawn, so a
// language switch translates it again.
TEST_F(ActionsLoopTest, TheErrorLineIsTranslatedWhenShown) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  ViewerSettings& page = loop_->Settings().Page();
  page.SetLanguage("de");
  const auto settled = [&] {
    return !loop_->Settings().Saving() && loop_->Settings().Writes().Idle();
  };
  ASSERT_TRUE(stepUntil([&] { return settings_->Snapshot().Language == "de" && settled(); }))
      << log();
  const std::string_view failures[] = {"Could not save display settings.",
                                       "Could not save this computer’s bitrate."};
  {
    DatabaseLock lock(database());
    page.Pinned = !page.Pinned;
    ASSERT_TRUE(stepUntil([&] { return !page.ErrorText.empty(); })) << log();
    EXPECT_EQ(page.ErrorText, failures[0]);
    // Back as stored, so no retry of that save sets its line again.
    page.Pinned = !page.Pinned;
    ASSERT_TRUE(stepUntil(settled)) << log();
    page.ErrorText.clear();
    page.PickBitrate("low");
    ASSERT_TRUE(stepUntil([&] { return !page.ErrorText.empty(); })) << log();
    EXPECT_EQ(page.ErrorText, failures[1]);
    EXPECT_EQ(i18n::Known(page.ErrorText),
              "Die Bitrate dieses Computers konnte nicht gespeichert werden.");
    page.SetLanguage("en");
    EXPECT_EQ(i18n::Known(page.ErrorText), failures[1]);
  }
}

}  // namespace
}  // namespace quarn::remote_client
