// The windows in German and in Russian at the window's first size (1200 x
// 800 dp) in the headless compositor, against the fake agent running the
// fake sync agent: the session window and its toolbar, the settings page's
// two tabs, the sync panel, the full-screen bar and the Computers window
// with computers on the LAN and its recent computers. The compositor run
// checks what can be measured (the session toolbar keeps its full size, the
// full-screen bar's controls stay inside the bar and apart); with
// QUARN_UI_SCREENSHOTS naming a folder each part is also left there as
// <language>-<part>.png for a person to read (from the checkout, as one
// line):
//   QUARN_UI_SCREENSHOTS=/tmp/shots scripts/with-wayland
//     build/dev/client/cmd/quarn-remote-client/quarn_remote_client_test
//     '--gtest_filter=*LanguageLoopTest.*'
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/settings_test_util.h"
#include "client/cmd/quarn-remote-client/sync_start.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "internal/discovery/service.h"
#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/fake_sync_computer.h"
#include "internal/quarnsync/viewer.h"
#include "internal/relay/links.h"
#include "internal/transport/identity.h"
#include "internal/viewerpin/pin.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

TEST(WindowLanguageTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"*LanguageLoopTest.*", 2});
}

// A language as the environment names it, and its catalogue's tag.
struct ShownLanguage {
  const char* Locale;
  const char* Tag;
};
void PrintTo(const ShownLanguage& language, std::ostream* os) { *os << language.Tag; }

class LanguageLoopTest : public testing::WindowLoopFixture,
                         public ::testing::WithParamInterface<ShownLanguage> {
 protected:
  LanguageLoopTest() : WindowLoopFixture({"WindowLanguageTest.LoopTestsInAHeadlessCompositor"}) {}

  void SetUp() override {
    WindowLoopFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every window of the run loads its settings in this language.
    language_.emplace(GetParam().Locale);
    ASSERT_EQ(i18n::Set(""), GetParam().Tag);
    // No border of the compositor's, at the window's first size: each
    // window is the whole picture.
    ASSERT_EQ(std::system((swaymsg() + "default_border none").c_str()), 0);
    const std::string size = std::to_string(kWindowWidthDp) + "x" + std::to_string(kWindowHeightDp);
    ASSERT_EQ(std::system((swaymsg() + "output '*' mode --custom " + size).c_str()), 0);
  }

  void TearDown() override {
    loop_.reset();
    if (events_) events_->Stop();
    app_.reset();
    video_->Stop = true;
    office_.reset();
    video_->Stop = false;
    if (links_) links_->Close();
    WindowLoopFixture::TearDown();
    // English again, for the tests after this one.
    language_.reset();
  }

  // The application with its sync service, sync switched on for the
  // office's computer, which plays the test picture; its session window.
  void openSession() {
    auto store = preferences::NewWindowStore(state_ / "computers.sqlite3");
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
    ASSERT_TRUE(settings_->Database()->SetSettings("sync:office-pc", {{"on", 1}}));
    quarnsync::testing::FakeSyncComputerOptions o;
    o.Hostname = "office-pc";
    o.Video = [v = video_](transport::testing::FakeAgentChannel& ch) { v->Play(ch); };
    office_ = std::make_unique<quarnsync::testing::FakeSyncComputer>(std::move(o));
    std::filesystem::create_directory(home());
    ViewerServices services;
    services.Directory = state_;
    services.Hostname = "viewer-host";
    services.Settings = settings_;
    services.Options.SoftwarePicture = true;
    // The Security tab's sections: the fingerprint, a relay tab to log in
    // to and the viewer PIN.
    auto identity = transport::ViewerIdentity(state_, "viewer-host");
    ASSERT_TRUE(identity) << identity.error().Message();
    auto links = relay::NewLinks(state_, "viewer-host", {}, *identity);
    ASSERT_TRUE(links) << links.error().Message();
    links_ = std::move(*links);
    services.Certificate = std::move(*identity);
    services.Relays = links_.get();
    services.Pin = std::make_shared<viewerpin::Checker>(state_);
    // Computers on the LAN for the Computers page.
    services.Browser = [] {
      std::vector<discovery::Service> listed;
      for (const char* host : {"reception-pc", "lab-bench-02", "office-pc"}) {
        discovery::Service s;
        s.Name = std::string(host) + "._quarnremote._tcp.local.";
        s.Hostname = std::string(host) + ".local";
        s.IPs = {"192.0.2.7"};
        s.IPv4 = "192.0.2.7";
        s.Port = 4771;
        s.Protocol = proto::kProtocolVersion;
        s.Username = "ana";
        s.Description = "Measurement bench by the window";
        listed.push_back(std::move(s));
      }
      return listed;
    };
    runner_ = std::make_shared<testing::FakeRunner>();
    app_ = std::make_unique<ViewerApplication>(std::move(services), runner_);
    SyncStartOptions s;
    s.Home = [h = home().string()]() -> base::Result<std::string> { return h; };
    s.Settle = 30ms;
    events_ = SyncStart(std::move(s))(*app_);

    ConnectionTarget target;
    target.Address = office_->Agent().Address();
    target.Identity = target.Address;
    app_->Open(target, "", false);
    window_ = runner_->NextStarted();
    ASSERT_TRUE(window_) << "the dial task started no window";
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_);
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value() &&
             loop_->Glue().Width() == dp(kWindowWidthDp) &&
             loop_->Glue().Height() == dp(kWindowHeightDp);
    })) << log();
  }

  std::filesystem::path home() const { return std::filesystem::canonical(state_) / "home"; }
  int dp(float n) { return static_cast<int>(std::lround(n * loop_->Glue().Metric())); }

  // The settings page's tab, at its top and scrolled to its end.
  void shootTab(int tab, const std::string& part) {
    ViewerSettings& page = loop_->Settings().Page();
    page.Tab = tab;
    page.ScrollTo = ViewerSettings::ListPosition{};
    shoot(part);
    page.ScrollTo = ViewerSettings::ListPosition{static_cast<int>(page.Rows().size()) - 1, 0};
    shoot(part + "-end");
  }

  // A few drawn frames, then (with QUARN_UI_SCREENSHOTS) the picture as
  // <language>-<part>.png.
  void shoot(const std::string& part) {
    steps(6);
    const std::string name = std::string(GetParam().Tag) + "-" + part;
    screenshot(name.c_str());
  }

  std::shared_ptr<testing::FakeRunner> runner_;
  std::unique_ptr<Service> events_;
  std::unique_ptr<quarnsync::testing::FakeSyncComputer> office_;
  std::unique_ptr<relay::Links> links_;
  std::optional<testing::ScopedLanguageEnv> language_;
};

TEST_P(LanguageLoopTest, TheWindowsFitTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(openSession());
  ASSERT_TRUE(stepUntil([&] {
    for (const quarnsync::Computer& c : app_->Services().SyncService->Snapshot().Computers) {
      if (c.State == "on") return true;
    }
    return false;
  }));
  ASSERT_EQ(i18n::Current(), GetParam().Tag) << "the window kept the test's language";
  shoot("session-toolbar");

  // Unscaled, the Settings button (the row's last, ending 20 + 6 dp from
  // the right edge) reaches 16 dp above the band's middle: a click there
  // opens the page only when the row was not shrunk to fit.
  const int top = loop_->Glue().Undecorated() ? dp(36) : 0;
  click(loop_->Glue().Width() - dp(26) - dp(8), top + dp(36) - dp(16));
  ASSERT_TRUE(stepUntil([&] { return loop_->Settings().Shown(); }))
      << "the session toolbar does not fit the window's first width";

  ViewerSettings& page = loop_->Settings().Page();
  shootTab(kSecurityTab, "settings-security");
  shootTab(kSettingsTab, "settings-page");
  loop_->Settings().Show(false);

  // The panel with its help, then with a file sent.
  loop_->Actions().SyncButton().Click();
  ASSERT_TRUE(stepUntil([&] { return page.SyncPanel; }));
  shoot("sync-panel-help");
  std::ofstream(home() / "Quarn Sync" / "plan.txt", std::ios::binary) << "the plan";
  ASSERT_TRUE(stepUntil([&] {
    const auto chat = quarnsync::Chat(app_->Services().SyncService->Events());
    return !chat.empty() && chat.back().Complete();
  }));
  shoot("sync-panel");

  // The full-screen bar, pinned: each control inside the bar, none over
  // another.
  page.Pinned = true;
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().Fullscreen(); }));
  steps(3);
  const toolkit::Rect bar = loop_->Band().PreviousBar();
  const std::vector<BarControl> controls = loop_->Band().BarControls();
  ASSERT_GE(controls.size(), 5u);
  EXPECT_LE(bar.X1 - bar.X0, loop_->Glue().Width() - dp(16));
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const toolkit::Rect& c = controls[i].Place;
    EXPECT_TRUE(c.X0 >= bar.X0 && c.X1 <= bar.X1 && c.Y0 >= bar.Y0 && c.Y1 <= bar.Y1)
        << controls[i].Label << " leaves the bar";
    if (i > 0) {
      EXPECT_LE(controls[i - 1].Place.X1, c.X0)
          << controls[i - 1].Label << " runs into " << controls[i].Label;
    }
  }
  shoot("fullscreen-bar");
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return !loop_->Glue().Fullscreen(); }));

  // The Computers window, then its recent computers (the office's).
  loop_.reset();
  window_ = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, true);
  auto loop = WindowLoop::Open(*toolkit_, *app_, window_);
  ASSERT_TRUE(loop) << loop.error().Message();
  loop_ = std::move(*loop);
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().Width() == dp(kWindowWidthDp); }));
  shoot("computers");
  // The field's hint.
  loop_->Address().Editor().SetText("");
  shoot("computers-hint");
  loop_->Actions().Recent().Click();
  shoot("computers-recent");
  loop_->Settings().Show(true);
  shootTab(kSecurityTab, "computers-settings-security");
  shootTab(kSettingsTab, "computers-settings-page");

  // A session window whose dial failed: the connection toolbar with all
  // its buttons and the dial's error.
  loop_.reset();
  ConnectionTarget nobody;
  nobody.Address = "127.0.0.1:9";
  nobody.Identity = nobody.Address;
  app_->Open(nobody, "", false);
  window_ = runner_->NextStarted();
  ASSERT_TRUE(window_) << "the dial task started no window";
  loop = WindowLoop::Open(*toolkit_, *app_, window_);
  ASSERT_TRUE(loop) << loop.error().Message();
  loop_ = std::move(*loop);
  ASSERT_TRUE(stepUntil([&] { return !loop_->Session().Status().Shown().empty(); }));
  shoot("session-failed");
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageLoopTest,
                         ::testing::Values(ShownLanguage{"de_DE.UTF-8", "de"},
                                           ShownLanguage{"ru_RU.UTF-8", "ru"}),
                         [](const ::testing::TestParamInfo<ShownLanguage>& info) {
                           return std::string(info.param.Tag);
                         });

}  // namespace
}  // namespace quarn::remote_client
