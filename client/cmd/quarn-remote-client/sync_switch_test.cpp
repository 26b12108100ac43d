// Folder sync's switch per computer through real sessions: the fake sync
// computer on loopback over TLS, the session engine attached as a session
// window attaches it, a real computers store and a real Sync folder, and
// the switch drawn on a stand-in Computers page card.
#include "client/cmd/quarn-remote-client/sync_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/sync_attach.h"
#include "client/cmd/quarn-remote-client/sync_panel.h"
#include "client/cmd/quarn-remote-client/sync_start.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/log.h"
#include "internal/quarnsync/fake_sync_computer.h"
#include "internal/quarnsync/viewer.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnsync::testing::FakeSyncComputer;
using ::testing::HasSubstr;

TEST(SyncKeyTest, TrimsAndLowerCases) {
  struct Case {
    std::string ID, Want;
  };
  const Case cases[] = {
      {"office-pc", "sync:office-pc"},
      {" Office-PC\t", "sync:office-pc"},
      {"\u00c4RZTE-PC", "sync:\u00e4rzte-pc"},
      {"", "sync:"},
  };
  for (const Case& c : cases) EXPECT_EQ(SyncKey(c.ID), c.Want) << c.ID;
}

TEST(SyncIDTest, TheHostNameElseTheName) {
  discovery::Service s;
  s.Name = "Office PC";
  EXPECT_EQ(SyncID(s), "Office PC");
  s.Hostname = "Office-PC";
  EXPECT_EQ(SyncID(s), "Office-PC");
}

class SyncSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    for (const auto& c : connections_) c->Close();
    connections_.clear();
    if (events_) events_->Stop();
    app_.reset();
    base::SetLogSink(nullptr);
  }

  // The application; with folder sync on `home` unless `sync` is false.
  void start(bool sync = true, std::string home = {}) {
    if (home.empty()) home = fs::canonical(fx_.Dir.Path()).string();
    app_ = std::make_unique<ViewerApplication>(fx_.Services(), fx_.Runner);
    if (!sync) return;
    SyncStartOptions o;
    o.Home = [home]() -> base::Result<std::string> { return home; };
    o.Settle = 30ms;
    events_ = SyncStart(std::move(o))(*app_);
  }
  quarnsync::Viewer& sync() { return *app_->Services().SyncService; }

  // A session with the computer, attached as a session window attaches it.
  void connect(FakeSyncComputer& computer) {
    transport::DialOptions o;
    o.Address = computer.Agent().Address();
    o.Pins = std::make_shared<transport::Pins>(fx_.Dir.Path() / computer.Hostname());
    o.Hello.Hostname = "viewer-host";
    o.Sync = true;
    auto session = transport::Dial(base::Context::Background(), o);
    ASSERT_TRUE(session) << session.error().Message();
    viewer::AttachOptions a;
    a.Sync = SyncAttach(app_->Services().SyncService);
    a.SyncOn = [app = app_.get()](const std::string& computer) { return app->SyncOn(computer); };
    connections_.push_back(viewer::Connection::Attach(*session, {}, false, std::move(a)));
  }

  quarnsync::Computer line(const std::string& name) {
    for (const quarnsync::Computer& c : sync().Snapshot().Computers) {
      if (c.Name == name) return c;
    }
    return {};
  }

  std::optional<int> stored(const std::string& scope) {
    auto settings = fx_.Store->Database()->Settings(scope);
    if (!settings) return std::nullopt;
    auto it = settings->find("on");
    if (it == settings->end()) return std::nullopt;
    return it->second;
  }

  // Polls (at most 20 s of real time) until pred holds.
  template <class Pred>
  static bool eventually(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  testing::AppFixture fx_;
  std::unique_ptr<ViewerApplication> app_;
  std::unique_ptr<Service> events_;
  std::vector<std::shared_ptr<viewer::Connection>> connections_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(SyncSwitchTest, WithoutAServiceOrAnIDNothingIsReadOrStored) {
  start(false);
  app_->SetSyncOn("office-pc", true);
  EXPECT_FALSE(app_->SyncOn("office-pc"));
  app_.reset();  // joins the workers: nothing was posted
  EXPECT_EQ(stored("sync:office-pc"), std::nullopt);

  start();
  app_->SetSyncOn("", true);
  EXPECT_FALSE(app_->SyncOn(""));
  EXPECT_FALSE(app_->SyncOn("office-pc")) << "a computer without a row is off";
  events_->Stop();
  app_.reset();
  EXPECT_EQ(stored("sync:"), std::nullopt);
}

// The card lists the computer by its host name Office-PC; its hello says
// office-pc: one switch, stored under "sync:office-pc".
TEST_F(SyncSwitchTest, ACardsSwitchTurnsSyncOnAndOffForTheConnectedComputer) {
  FakeSyncComputer pc({.Hostname = "office-pc"});
  start();
  ASSERT_NO_FATAL_FAILURE(connect(pc));
  ASSERT_TRUE(eventually([&] {
    return line("office-pc").State == "Quarn Sync is off for this computer.";
  })) << line("office-pc").State;
  EXPECT_EQ(pc.Opens(), 0) << "off until the user turns it on";

  DiscoveryUI page(app_.get());
  discovery::Service entry;
  entry.Name = "Office PC";
  entry.Hostname = "Office-PC";
  auto card = std::make_shared<ComputerActions>();
  toolkit::testing::HeadlessImGui ui(ImVec2(300, 100));
  ASSERT_TRUE(ui.Ready());
  ImVec2 size;
  auto frame = [&](bool input = true) {
    ui.Frame([&] { size = SyncSwitch(page, *card, false, ui.Scale(), entry, input); });
  };
  frame();
  EXPECT_TRUE(card->SyncLoaded);
  EXPECT_FALSE(card->Sync);
  EXPECT_EQ(size.y, 20) << "the switch is the row's tallest part";
  EXPECT_FALSE(ui.Find(toolkit::CurrentPalette().Accent)) << "off";
  // Laid out without input (a card drawn for show), it takes no click.
  ui.Pointer(size.x - 5, 10, true);
  frame(false);
  ui.Pointer(size.x - 5, 10, false);
  frame(false);
  EXPECT_FALSE(card->Sync);
  // A click on the switch, at the row's right end.
  ui.Pointer(size.x - 5, 10, true);
  frame();
  ui.Pointer(size.x - 5, 10, false);
  frame();
  EXPECT_TRUE(card->Sync);
  frame();
  EXPECT_TRUE(ui.Find(toolkit::CurrentPalette().Accent)) << "on: the accent";

  // Sync starts without reconnecting: the question, the channel, a file.
  EXPECT_TRUE(pc.WaitOpens(1));
  EXPECT_TRUE(pc.WaitChannels(1));
  ASSERT_TRUE(eventually([&] { return stored("sync:office-pc") == 1; }));
  EXPECT_TRUE(app_->SyncOn("office-pc"));
  ASSERT_TRUE(eventually([&] { return line("office-pc").State == "on"; }));
  std::ofstream(fs::canonical(fx_.Dir.Path()) / "Quarn Sync" / "a.txt", std::ios::binary)
      << "to the office";
  EXPECT_EQ(pc.Sync().WaitFile("a.txt"),
            (base::Bytes{'t', 'o', ' ', 't', 'h', 'e', ' ', 'o', 'f', 'f', 'i', 'c', 'e'}));

  // The switch is read once per record: a change behind it stays unseen
  // until the page makes the record anew.
  ASSERT_TRUE(fx_.Store->Database()->SetSettings("sync:office-pc", {{"on", 0}}));
  frame();
  EXPECT_TRUE(card->Sync);
  ComputerActions fresh;
  ui.Frame([&] { SyncSwitch(page, fresh, true, ui.Scale(), entry); });
  EXPECT_FALSE(fresh.Sync);

  // Off: its transfers stop at once and its line says so.
  ui.Pointer(size.x - 5, 10, true);
  frame();
  ui.Pointer(size.x - 5, 10, false);
  frame();
  EXPECT_FALSE(card->Sync);
  ASSERT_TRUE(eventually(
      [&] { return line("office-pc").State == "Quarn Sync is off for this computer."; }));
  EXPECT_EQ(SyncComputerLines(line("office-pc"), 0).front().Text, "office-pc · Sync off");
  ASSERT_TRUE(eventually([&] { return stored("sync:office-pc") == 0; }));
}

TEST_F(SyncSwitchTest, WithoutAServiceTheSwitchTakesNoSpace) {
  start(false);
  DiscoveryUI page(app_.get());
  ComputerActions card;
  toolkit::testing::HeadlessImGui ui(ImVec2(300, 100));
  ASSERT_TRUE(ui.Ready());
  ImVec2 size{1, 1};
  ui.Frame([&] { size = SyncSwitch(page, card, false, ui.Scale(), discovery::Service{}); });
  EXPECT_EQ(size.x, 0);
  EXPECT_EQ(size.y, 0);
  EXPECT_FALSE(card.SyncLoaded);
}

TEST_F(SyncSwitchTest, AStoreThatFailsShowsOffAndAChangeStillAppliesForTheRun) {
  FakeSyncComputer pc({.Hostname = "office-pc"});
  start();
  ASSERT_TRUE(fx_.Store->Database()->SetSettings("sync:office-pc", {{"on", 1}}));
  ASSERT_TRUE(fx_.Store->Database()->Close());

  EXPECT_FALSE(app_->SyncOn("office-pc"));
  EXPECT_THAT(log(), HasSubstr("[SYNC] switch for office-pc: "));
  ASSERT_NO_FATAL_FAILURE(connect(pc));
  EXPECT_EQ(pc.Opens(), 0) << "an unreadable switch is off";

  app_->SetSyncOn("office-pc", true);
  EXPECT_TRUE(pc.WaitOpens(1)) << "applied although it was not saved";
  ASSERT_TRUE(eventually([&] {
    return log().find("[SYNC] save switch for office-pc: ") != std::string::npos;
  })) << log();
  EXPECT_TRUE(app_->SyncOn("office-pc")) << "the value the user chose holds while the viewer runs";
}

// A Sync folder that could not be prepared: sessions still attach, and a
// computer that is on and answers that sync is available shows the problem.
TEST_F(SyncSwitchTest, AProblemFolderLeavesSessionsAttachedAndShowsTheProblem) {
  FakeSyncComputer pc({.Hostname = "office-pc"});
  ASSERT_TRUE(fx_.Store->Database()->SetSettings("sync:office-pc", {{"on", 1}}));
  start(true, "relative/home");
  ASSERT_NO_FATAL_FAILURE(connect(pc));
  EXPECT_TRUE(pc.WaitOpens(1));
  const std::string problem =
      "The Quarn Sync folder could not be prepared: home directory is unavailable";
  ASSERT_TRUE(eventually([&] { return line("office-pc").State == problem; }))
      << line("office-pc").State;
  EXPECT_EQ(pc.Channels(), 0) << "no folder is ever opened";
}

}  // namespace
}  // namespace quarn::remote_client
