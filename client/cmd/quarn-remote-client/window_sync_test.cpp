// Folder sync in a session window against the fake agent running the fake
// sync agent: the toolbar's and the full-screen bar's sync button, the
// panel at its place, the switch turned while connected, the priority, the
// label after a failure and a log longer than the panel. With
// QUARN_UI_SCREENSHOTS set, screenshots of the button and the panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/sync_attach.h"
#include "client/cmd/quarn-remote-client/sync_panel.h"
#include "client/cmd/quarn-remote-client/sync_start.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/fake_sync_computer.h"
#include "internal/quarnsync/link.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnsync::testing::FakeSyncComputer;
using quarnsync::testing::FakeSyncComputerOptions;

TEST(SyncWindowTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"SyncLoopTest.*", 6});
}

class SyncLoopTest : public testing::WindowLoopFixture {
 protected:
  SyncLoopTest() : WindowLoopFixture({"SyncWindowTest.LoopTestsInAHeadlessCompositor"}) {}

  void TearDown() override {
    loop_.reset();
    computers_loop_.reset();
    for (const auto& c : connections_) c->Close();
    connections_.clear();
    if (events_) events_->Stop();
    app_.reset();
    video_->Stop = true;
    office_.reset();
    pc2_.reset();
    video_->Stop = false;
    toolkit::SetThemeChoice(0);
    WindowLoopFixture::TearDown();
  }

  // The application with its sync service on a Sync folder of its own,
  // the office's computer playing the test picture, and the switches
  // stored for the computers named in `on`.
  void start(std::vector<std::string> on = {}, std::uint8_t office_refuses = 0) {
    auto store = preferences::NewWindowStore(state_ / "computers.sqlite3");
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
    for (const std::string& id : on) {
      ASSERT_TRUE(settings_->Database()->SetSettings("sync:" + id, {{"on", 1}}));
    }
    FakeSyncComputerOptions o;
    o.Hostname = "office-pc";
    o.Sync.Refuse = office_refuses;
    o.Video = [v = video_](transport::testing::FakeAgentChannel& ch) { v->Play(ch); };
    office_ = std::make_unique<FakeSyncComputer>(std::move(o));
    fs::create_directory(home());
    ViewerServices services;
    services.Directory = state_;
    services.Hostname = "viewer-host";
    services.Settings = settings_;
    runner_ = std::make_shared<testing::FakeRunner>();
    app_ = std::make_unique<ViewerApplication>(std::move(services), runner_);
    SyncStartOptions s;
    s.Home = [h = home().string()]() -> base::Result<std::string> { return h; };
    s.Settle = 30ms;
    events_ = SyncStart(std::move(s))(*app_);
  }

  // A session window for `address` (the office's computer when empty).
  void openSession(std::string address = {}) {
    ConnectionTarget target;
    target.Address = address.empty() ? office_->Agent().Address() : address;
    target.Identity = target.Address;
    app_->Open(target, "", false);
    window_ = runner_->NextStarted();
    ASSERT_TRUE(window_) << "the dial task started no window";
    WindowHooks hooks;
    hooks.Clock = &clock_;
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_, std::move(hooks));
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
    if (!address.empty()) return;
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value();
    })) << log();
  }

  // A second computer attached to the same service without a window.
  void attachSecond(std::uint8_t refuses) {
    pc2_ = std::make_unique<FakeSyncComputer>(
        FakeSyncComputerOptions{.Hostname = "PC2", .Sync = {.Refuse = refuses}});
    transport::DialOptions o;
    o.Address = pc2_->Agent().Address();
    o.Pins = std::make_shared<transport::Pins>(state_ / "pc2-pins");
    o.Hello.Hostname = "viewer-host";
    o.Sync = true;
    auto session = transport::Dial(base::Context::Background(), o);
    ASSERT_TRUE(session) << session.error().Message();
    viewer::AttachOptions a;
    a.Sync = SyncAttach(app_->Services().SyncService);
    a.SyncOn = [app = app_.get()](const std::string& c) { return app->SyncOn(c); };
    a.Limits.Read = std::chrono::hours(1);
    connections_.push_back(viewer::Connection::Attach(*session, {}, false, std::move(a)));
  }

  fs::path home() const { return fs::canonical(state_) / "home"; }
  fs::path folder() const { return home() / "Quarn Sync"; }
  quarnsync::Viewer& sync() { return *app_->Services().SyncService; }
  WindowSyncPanel& panel() { return dynamic_cast<WindowSyncPanel&>(loop_->Sync()); }
  std::vector<quarnsync::Message> chat() { return quarnsync::Chat(sync().Events()); }
  quarnsync::Computer line(const std::string& name) {
    for (const quarnsync::Computer& c : sync().Snapshot().Computers) {
      if (c.Name == name) return c;
    }
    return {};
  }

  void frame() {
    const std::uint64_t frames = loop_->OS()->Frames();
    ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames; }));
  }
  // Whether the panel was drawn in the next frame: its seen time moves to
  // the window's clock.
  bool drawnNext() {
    clock_.Advance(1s);
    frame();
    return panel().Seen() == clock_.Wall();
  }
  toolkit::Metric metric() {
    return toolkit::Metric{loop_->Glue().Metric(), loop_->Glue().Metric()};
  }
  PanelFrame panelFrame() {
    PanelFrame f;
    f.Width = loop_->Glue().Width();
    f.Height = loop_->Glue().Height();
    f.Metric = metric();
    FrameFacts facts;
    facts.Connection = loop_->Session().Connection() != nullptr;
    facts.Undecorated = loop_->Glue().Undecorated();
    facts.Fullscreen = loop_->Glue().Fullscreen();
    f.Fullscreen = facts.Fullscreen;
    f.PictureTop = PictureTop(facts, metric());
    f.Bar = loop_->Band().PreviousBar();
    return f;
  }
  bool excluded(const toolkit::Rect& r) {
    const auto& all = loop_->Picture().Viewport().Exclude;
    return std::any_of(all.begin(), all.end(), [&](const picture::Rect& e) {
      return e.Min.X == r.X0 && e.Min.Y == r.Y0 && e.Max.X == r.X1 && e.Max.Y == r.Y1;
    });
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(folder() / name, std::ios::binary) << text;
  }
  static bool ended(const std::vector<quarnsync::Message>& messages) {
    return std::none_of(messages.begin(), messages.end(),
                        [](const quarnsync::Message& m) { return m.Moving(); });
  }

  // The window's time; its wall clock starts at the service's (real) one,
  // so that the log's times and the panel's seen time compare.
  base::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<testing::FakeRunner> runner_;
  std::unique_ptr<Service> events_;
  std::unique_ptr<FakeSyncComputer> office_;
  std::unique_ptr<FakeSyncComputer> pc2_;
  std::vector<std::shared_ptr<viewer::Connection>> connections_;
  std::unique_ptr<WindowLoop> computers_loop_;
};

// No computer attached (the window's dial finds nobody): the button, and
// the panel at its place with only the header, the totals and the help.
TEST_F(SyncLoopTest, TheButtonOpensThePanelAtItsPlaceAndClosesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openSession("127.0.0.1:9"));
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Actions().SyncLabel(), "Sync");
  EXPECT_FALSE(loop_->Settings().Page().SyncPanel);
  EXPECT_FALSE(drawnNext());
  screenshot("sync-toolbar-button-dark");

  loop_->Actions().SyncButton().Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_TRUE(loop_->Settings().Page().SyncPanel);
  EXPECT_TRUE(drawnNext());
  const PanelPlace place = SyncPanelPlace(panelFrame());
  const toolkit::Rect rect{place.X, place.Y, place.X + place.Width, place.Y + place.MaxHeight};
  EXPECT_EQ(place.Width, std::min(metric().Dp(360), loop_->Glue().Width() - 16));
  EXPECT_EQ(rect.Y1, loop_->Glue().Height() - 8);
  EXPECT_TRUE(excluded(rect)) << "pointer input over the panel stays off the picture";
  EXPECT_TRUE(sync().Snapshot().Computers.empty());
  EXPECT_TRUE(chat().empty()) << "the help text shows";
  screenshot("sync-panel-empty-dark");
  toolkit::SetThemeChoice(1);
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  screenshot("sync-panel-empty-light");
  toolkit::SetThemeChoice(0);

  // Not under the settings page; its button brings it back.
  loop_->Settings().Show(true);
  EXPECT_FALSE(drawnNext());
  loop_->Actions().SyncButton().Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_FALSE(loop_->Settings().Shown());
  EXPECT_TRUE(loop_->Settings().Page().SyncPanel);
  EXPECT_TRUE(drawnNext());

  // A second click closes it, and the choice is saved with the others.
  loop_->Actions().SyncButton().Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_FALSE(loop_->Settings().Page().SyncPanel);
  EXPECT_FALSE(drawnNext());
  EXPECT_FALSE(excluded(rect));
}

TEST_F(SyncLoopTest, TheComputersWindowHasNoSyncButton) {
  ASSERT_NO_FATAL_FAILURE(start());
  window_ = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, true);
  auto loop = WindowLoop::Open(*toolkit_, *app_, window_, WindowHooks{.Clock = &clock_});
  ASSERT_TRUE(loop) << loop.error().Message();
  loop_ = std::move(*loop);
  loop_->Settings().Page().SyncPanel = true;
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Actions().SyncLabel(), "");
  EXPECT_EQ(dynamic_cast<WindowSyncPanel*>(&loop_->Sync()), nullptr);
}

// In full screen the bar carries the button; the panel shows only with
// the bar.
TEST_F(SyncLoopTest, InFullScreenThePanelShowsOnlyWithTheBar) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openSession());
  loop_->Settings().Page().Pinned = true;
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().Fullscreen(); }));
  ASSERT_NO_FATAL_FAILURE(frame());
  const auto& controls = loop_->Band().BarControls();
  const auto sync = std::find_if(controls.begin(), controls.end(),
                                 [](const BarControl& c) { return c.Label == "Sync"; });
  ASSERT_NE(sync, controls.end()) << "the bar has a sync control";
  screenshot("sync-fullscreen-bar");
  ASSERT_NO_FATAL_FAILURE(
      click((sync->Place.X0 + sync->Place.X1) / 2, (sync->Place.Y0 + sync->Place.Y1) / 2));
  ASSERT_TRUE(stepUntil([&] { return loop_->Settings().Page().SyncPanel; }));
  EXPECT_TRUE(drawnNext());

  // The bar hides once unpinned and left alone: so does the panel.
  loop_->Settings().Page().Pinned = false;
  ASSERT_NO_FATAL_FAILURE(moveTo(loop_->Glue().Width() / 3, loop_->Glue().Height() / 2));
  clock_.Advance(kRevealFor);
  EXPECT_FALSE(drawnNext());
  EXPECT_TRUE(loop_->Settings().Page().SyncPanel);
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return !loop_->Glue().Fullscreen(); }));
}

// The switch turned on while the computer is connected: sync starts
// without reconnecting; off, its transfers stop and its line says so. The
// priority follows the panel's choice and is saved.
TEST_F(SyncLoopTest, TheSwitchStartsAndStopsSyncWhileConnected) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openSession());
  viewer::Connection* session = loop_->Session().Connection().get();
  ASSERT_TRUE(stepUntil([&] { return line("office-pc").State != ""; }));
  EXPECT_EQ(office_->Opens(), 0);

  app_->SetSyncOn("Office-PC", true);  // as a card listing Office-PC does
  EXPECT_TRUE(office_->WaitOpens(1));
  EXPECT_TRUE(office_->WaitChannels(1)) << "the role-3 channel";
  put("plan.txt", "the plan");
  EXPECT_EQ(office_->Sync().WaitFile("plan.txt"),
            (base::Bytes{'t', 'h', 'e', ' ', 'p', 'l', 'a', 'n'}));
  EXPECT_EQ(loop_->Session().Connection().get(), session) << "no reconnect";
  auto stored = settings_->Database()->Settings("sync:office-pc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("on"), 1);

  // The priority from the panel: saved and sent.
  loop_->Actions().SyncButton().Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  panel().View().High().Click();
  ASSERT_TRUE(stepUntil([&] { return sync().Snapshot().High && settings_->Snapshot().SyncHigh; }));
  ASSERT_TRUE(stepUntil([&] { return !office_->Sync().Priorities().empty(); }));
  EXPECT_EQ(office_->Sync().Priorities().back(), true);
  const std::size_t sent = office_->Sync().Priorities().size();
  panel().View().High().Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(office_->Sync().Priorities().size(), sent) << "High again changes nothing";
  EXPECT_TRUE(settings_->Snapshot().SyncHigh);

  app_->SetSyncOn("office-pc", false);
  ASSERT_TRUE(
      stepUntil([&] { return line("office-pc").State == "Quarn Sync is off for this computer."; }));
  EXPECT_EQ(SyncComputerLines(line("office-pc"), 0).front().Text, "office-pc · Sync off");
  EXPECT_EQ(loop_->Session().Connection().get(), session);
}

// A failure makes the label "Sync !" until the panel has been drawn.
TEST_F(SyncLoopTest, AFailureShowsUntilThePanelIsSeen) {
  ASSERT_NO_FATAL_FAILURE(start({"office-pc"}, quarnsync::kStatusNotWritten));
  ASSERT_NO_FATAL_FAILURE(openSession());
  ASSERT_TRUE(stepUntil([&] { return line("office-pc").State == "on"; }));
  put("refused.txt", "no room");
  ASSERT_TRUE(stepUntil([&] { return loop_->Actions().SyncLabel() == "Sync !"; }))
      << loop_->Actions().SyncLabel();
  screenshot("sync-toolbar-failure");
  clock_.Advance(60s);
  loop_->Actions().SyncButton().Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_NE(loop_->Actions().SyncLabel(), "Sync !");
}

// Two computers and messages of all four kinds, more than the panel holds:
// the newest stays in view after each new one, also after scrolling up.
TEST_F(SyncLoopTest, ALongLogKeepsItsNewestMessageInView) {
  ASSERT_NO_FATAL_FAILURE(start({"office-pc", "pc2"}));
  ASSERT_NO_FATAL_FAILURE(openSession());
  ASSERT_NO_FATAL_FAILURE(attachSecond(quarnsync::kStatusNotWritten));
  ASSERT_TRUE(
      stepUntil([&] { return line("office-pc").State == "on" && line("PC2").State == "on"; }));
  loop_->Actions().SyncButton().Click();
  for (int i = 1; i <= 16; ++i)
    put("note-" + std::to_string(i) + ".txt", std::string(100 * i, 'x'));
  ASSERT_TRUE(office_->Sync().Offer("from-office.pdf", base::Bytes(3000, 7)));
  ASSERT_TRUE(stepUntil([&] {
    const auto c = chat();
    return c.size() >= 17 && ended(c) &&
           std::any_of(c.begin(), c.end(), [](const quarnsync::Message& m) {
             return m.Kind == quarnsync::MessageKind::kMessageIncoming && m.Complete();
           });
  })) << chat().size();
  fs::remove(folder() / "note-1.txt");
  ASSERT_TRUE(stepUntil([&] {
    const auto c = chat();
    return !c.empty() && c.back().Kind == quarnsync::MessageKind::kMessageNotice;
  }));
  const auto kinds = chat();
  for (const auto kind :
       {quarnsync::MessageKind::kMessageOutgoing, quarnsync::MessageKind::kMessageIncoming,
        quarnsync::MessageKind::kMessageFailure, quarnsync::MessageKind::kMessageNotice}) {
    EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [&](const quarnsync::Message& m) {
      return m.Kind == kind;
    })) << static_cast<int>(kind);
  }
  ASSERT_TRUE(stepUntil([&] {
    return panel().View().ScrollMax() > 0 && panel().View().Scroll() == panel().View().ScrollMax();
  }));
  screenshot("sync-panel-two-computers-dark");
  toolkit::SetThemeChoice(1);
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  screenshot("sync-panel-two-computers-light");
  toolkit::SetThemeChoice(0);

  // The user scrolls up over the list.
  const toolkit::Rect list = panel().View().Bubbles().back();
  ASSERT_NO_FATAL_FAILURE(moveTo((list.X0 + list.X1) / 2, list.Y0));
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = loop_->WindowID();
  e.wheel.y = 100;
  SDL_PushEvent(&e);
  const std::size_t before_late = chat().size();
  ASSERT_TRUE(stepUntil([&] { return panel().View().Scroll() < panel().View().ScrollMax(); }))
      << panel().View().Scroll() << " of " << panel().View().ScrollMax();
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(chat().size(), before_late) << "nothing new came meanwhile";
  EXPECT_LT(panel().View().Scroll(), panel().View().ScrollMax());
  screenshot("sync-panel-two-computers-scrolled");

  // A new message brings the newest back into view.
  put("late.txt", "late");
  ASSERT_TRUE(stepUntil([&] {
    const auto c = chat();
    return std::any_of(c.begin(), c.end(), [](const quarnsync::Message& m) {
      return quarnsync::Line(m).starts_with("late.txt");
    });
  }));
  ASSERT_TRUE(stepUntil([&] { return panel().View().Scroll() == panel().View().ScrollMax(); }));
}

}  // namespace
}  // namespace quarn::remote_client
