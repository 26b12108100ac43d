#include "client/cmd/quarn-remote-client/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/playlist_model.h"
#include "client/cmd/quarn-remote-client/playlist_panel.h"
#include "client/internal/toolkit/display.h"
#include "internal/base/log.h"
#include "internal/discovery/service.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::ToolkitOf;

class ApplicationTest : public ::testing::Test, protected AppFixture {
 protected:
  std::unique_ptr<ViewerApplication> newApp(ViewerServices services) {
    return std::make_unique<ViewerApplication>(std::move(services), Runner);
  }
  std::unique_ptr<ViewerApplication> newApp() { return newApp(Services()); }
};

discovery::Service lanService(std::string name, std::string hostname, std::vector<std::string> ips,
                              std::uint16_t port = 4771) {
  discovery::Service s;
  s.Name = std::move(name);
  s.Hostname = std::move(hostname);
  s.IPs = std::move(ips);
  s.Port = port;
  s.Protocol = 48;
  return s;
}

TEST_F(ApplicationTest, AliasesTakeInDiscoveredServicesOfTheSameComputer) {
  ViewerServices services = Services();
  services.Browser = [] {
    return std::vector<discovery::Service>{
        lanService("Office PC._quarnremote._tcp.local.", "office.local", {"192.168.1.20"}),
        lanService("Lab._quarnremote._tcp.local.", "lab", {"192.168.1.30", "2001:db8::1"}),
    };
  };
  auto app = newApp(std::move(services));
  const std::string office = "service:office pc._quarnremote._tcp.local";
  const std::string lab = "service:lab._quarnremote._tcp.local";
  struct Case {
    ConnectionTarget Target;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      // Letter case and a trailing dot make no second alias.
      {{.Address = "Host.example.:4771", .Identity = "Host.example.:4771"},
       {"address:host.example:4771"}},
      {{.Address = "2001:db8::1", .Identity = "x"},
       {"address:[2001:db8::1]:4771", lab, "address:192.168.1.30:4771",
        "address:[2001:db8::1]:4771"}},
      // By service identity.
      {{.Address = "192.168.1.20:4771", .Identity = office},
       {"address:192.168.1.20:4771", office, office, "address:192.168.1.20:4771"}},
      // By host name and port, ".local" and case ignored.
      {{.Address = "OFFICE:4771", .Identity = "OFFICE:4771"},
       {"address:office:4771", office, "address:192.168.1.20:4771"}},
      {{.Address = "office:4772", .Identity = "office:4772"}, {"address:office:4772"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app->Aliases(c.Target), c.Want) << c.Target.Address;
  }
}

// The first window's dial is refused by the gate, so no network is
// touched; a second open of the same computer only focuses that window.
TEST_F(ApplicationTest, SecondOpenOfTheSameTargetFocusesTheOwnerAndDialsNothing) {
  LanAccess = false;
  auto app = newApp();
  app->Open({.Address = "host.example:4771", .Identity = "host.example:4771"}, "host.example",
            false);
  auto owner = Runner->NextStarted();
  ASSERT_NE(owner, nullptr);
  auto handover = owner->TakeHandover();
  ASSERT_TRUE(handover && handover->Err);
  EXPECT_EQ(handover->Err->Message(), "Sign in with LAN access to connect");
  EXPECT_EQ(PolicyCalls.load(), 1);
  const int redraws = ToolkitOf(*owner).Invalidations();

  app->Open({.Address = "Host.example.:4771", .Identity = "Host.example.:4771"}, "Host.example.",
            false);
  EXPECT_EQ(owner->TakeFocusTarget(), owner);
  EXPECT_GT(ToolkitOf(*owner).Invalidations(), redraws);
  EXPECT_EQ(owner->TakeManual(), "Host.example.");

  // The focused window receives the hand-over instead.
  auto focused =
      std::make_shared<ViewerWindow>(Runner->NewWindow(), ConnectionTarget{}, "", false, false);
  app->SetFocusedWindow(focused);
  app->Open({.Address = "HOST.EXAMPLE:4771", .Identity = "x"}, "", false);
  EXPECT_EQ(focused->TakeFocusTarget(), owner);
  app->ClearFocusedWindow(focused.get());
  EXPECT_EQ(app->FocusedWindow(), nullptr);

  owner->Cancel();
  ASSERT_TRUE(app->Done().WaitFor(10s));
  app.reset();  // joins every task
  EXPECT_EQ(Runner->Runs(), 1);
  EXPECT_EQ(PolicyCalls.load(), 1);
}

TEST_F(ApplicationTest, TypedAddressIsRecordedOnceTheOwnerShowsItsDesktop) {
  auto app = newApp();
  auto owner = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{.Address = "a:4771"},
                                              "first typed", false, false);
  app->RequestManual(owner, "second typed");  // replaces the pending one
  ASSERT_TRUE(Store->RecentComputers().has_value());
  app->DesktopReady(owner);
  app->RequestManual(owner, "third typed");  // connected: recorded at once
  EXPECT_EQ(owner->TakeManual(), "");
  // Each record invalidated; the AI loop's wake holds one of them.
  EXPECT_EQ(app->AIWake().Size(), 1u);

  // The recent addresses as stored.
  auto rows = Store->Database()->TextSettings(preferences::kAddressesScope);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::set<std::string> stored;
  for (const auto& [slot, address] : *rows) stored.insert(address);
  EXPECT_EQ(stored, (std::set<std::string>{"second typed", "third typed"}));
}

TEST_F(ApplicationTest, RecentComputerRecordOfASession) {
  const std::string key = "abcdef" + std::string(58, '0');
  struct Case {
    bool Relayed;
    bool HelvoID;
    preferences::RecentComputer Want;
  };
  const Case cases[] = {
      // A relayed session that no relay tab lists was reached by Helvo ID:
      // its address is the ID, whatever the user typed.
      {true,
       false,
       {.Address = "abc-def",
        .Name = "Agent PC",
        .Relay = true,
        .Helvo = true,
        .IP = "192.0.2.7",
        .Key = key}},
      {true,
       true,
       {.Address = "abc-def",
        .Name = "Agent PC",
        .Relay = true,
        .Helvo = true,
        .IP = "192.0.2.7",
        .Key = key}},
      // A direct session keeps its own IP and is stored under the typed text.
      {false, false, {.Address = "typed", .Name = "Agent PC", .IP = "10.0.0.9", .Key = key}},
  };
  for (const auto& c : cases) {
    testing::AppFixture fixture;
    ViewerServices services = fixture.Services();
    services.ProfileIP = [&](std::string_view alias) {
      return alias == "key:" + key ? std::string("192.0.2.7") : std::string();
    };
    ViewerApplication app(std::move(services), fixture.Runner);
    auto w = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{.Address = "x:4771"}, "typed",
                                            false, false);
    app.NoteRecent(w, "Agent PC", key, "10.0.0.9", c.Relayed, c.HelvoID);
    app.DesktopReady(w);
    auto recent = fixture.Store->RecentComputers();
    ASSERT_TRUE(recent.has_value()) << recent.error().Message();
    ASSERT_EQ(recent->size(), 1u) << c.Relayed;
    EXPECT_EQ(recent->front(), c.Want) << c.Relayed << c.HelvoID;
  }
}

// A store that cannot record the address is only logged; the windows are
// still asked to redraw.
TEST_F(ApplicationTest, AStoreErrorWhileRecordingIsLoggedAndIgnored) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto app = newApp();
  ASSERT_TRUE(Store->Close());
  auto window = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{.Address = "a:4771"},
                                               "typed", false, false);
  app->DesktopReady(window);
  base::SetLogSink(nullptr);
  EXPECT_EQ(app->AIWake().Size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[SETTINGS] recent address: "), std::string::npos) << lines[0];
}

// Closing the Computers window while the only other window still waits for
// the remote user's consent cancels that dial and ends the run.
TEST_F(ApplicationTest, ClosingTheComputersWindowCancelsAPendingDialAndEnds) {
  transport::testing::FakeAgentOptions options;
  options.Opening.Statuses = {transport::testing::FakeAgentOpening::Pending()};
  transport::testing::FakeAgent agent(std::move(options));
  auto app = newApp();
  app->ShowComputers();
  auto computers = Runner->NextStarted();
  ASSERT_NE(computers, nullptr);
  EXPECT_TRUE(computers->Computers());
  app->ShowComputers();  // focuses the one that exists
  EXPECT_EQ(computers->TakeFocusTarget(), computers);

  app->Open({.Address = agent.Address(), .Identity = agent.Address()}, agent.Address(), false);
  auto video = agent.Next();  // the dial now waits for the consent
  ASSERT_TRUE(video.has_value()) << video.error().Message();

  computers->Cancel();
  ASSERT_TRUE(app->Done().WaitFor(10s));
  EXPECT_TRUE(app->Finished());
  EXPECT_TRUE((*video)->WaitClosed());
  app->Open({.Address = "b:4771", .Identity = "b:4771"}, "b", false);  // ignored now
  app->ShowComputers();
  app.reset();
  EXPECT_EQ(Runner->Runs(), 1);
  EXPECT_EQ(agent.Connections(), 1);
}

// A window whose record ended before its task could start is closed at
// once: no task runs for it, the session handed to it closes, and the run,
// which has no other window, ends.
TEST_F(ApplicationTest, AWindowThatEndedBeforeItsTaskIsClosedUnstarted) {
  transport::testing::FakeAgent agent;
  auto app = newApp();
  auto window = std::make_shared<ViewerWindow>(
      nullptr, ConnectionTarget{.Address = agent.Address(), .Identity = agent.Address()}, "", false,
      false);
  transport::DialOptions d;
  d.Address = agent.Address();
  d.Pins = std::make_shared<transport::Pins>(Dir.Path() / "fingerprints");
  d.Hello.Codecs = {proto::Codec::kH264};
  auto session = transport::Dial(base::Context::Background(), d);
  ASSERT_TRUE(session) << session.error().Message();
  auto channel = agent.Next();
  ASSERT_TRUE(channel) << channel.error().Message();
  window->SetHandover(Handover{.Session = *session});
  window->Cancel();
  app->StartWindow(window);
  EXPECT_TRUE((*channel)->WaitClosed());
  EXPECT_FALSE(window->TakeHandover());
  EXPECT_TRUE(app->Done().WaitFor(10s));
  EXPECT_EQ(Runner->Runs(), 0);
}

// A task that waits for the person runs even while every worker is taken,
// and never takes a worker itself.
TEST_F(ApplicationTest, OwnThreadsRunBesideBusyWorkers) {
  auto app = newApp();
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int busy = 0;
  auto post = app->Background();
  for (int i = 0; i < ViewerApplication::kWorkers; ++i) {
    post([&] {
      std::unique_lock lock(mu);
      ++busy;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --busy;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return busy == ViewerApplication::kWorkers; }));
  }
  bool ran = false;
  app->OwnThreads()([&] {
    std::lock_guard lock(mu);
    ran = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return ran; }));
    release = true;
    changed.notify_all();
    // The workers touch this frame's locals until they have left.
    changed.wait(lock, [&] { return busy == 0; });
  }
  app->EndTasks();
}

TEST_F(ApplicationTest, DiagnosticWindowErrorIsTheRunsFailure) {
  LanAccess = false;
  Runner->Script = [](const std::shared_ptr<ViewerWindow>& w) -> base::Status {
    const auto handover = w->TakeHandover();
    return base::Fail(handover && handover->Err ? *handover->Err : base::Error("no error"));
  };
  auto app = newApp();
  app->Open({.Address = "host:4771", .Identity = "host:4771"}, "host", true);
  ASSERT_TRUE(app->Done().WaitFor(10s));
  ASSERT_TRUE(app->Failure().has_value());
  EXPECT_EQ(app->Failure()->Message(), "Sign in with LAN access to connect");
}

// SIGINT or SIGTERM: every window closes, the one still dialling too, and
// nothing opens afterwards.
TEST_F(ApplicationTest, QuitClosesEveryWindowAndOpensNoMore) {
  transport::testing::FakeAgentOptions options;
  options.Opening.Statuses = {transport::testing::FakeAgentOpening::Pending()};
  transport::testing::FakeAgent agent(std::move(options));
  auto app = newApp();
  app->ShowComputers();
  auto computers = Runner->NextStarted();
  ASSERT_NE(computers, nullptr);
  app->Open({.Address = agent.Address(), .Identity = agent.Address()}, agent.Address(), false);
  auto video = agent.Next();
  ASSERT_TRUE(video.has_value()) << video.error().Message();

  app->Quit();
  ASSERT_TRUE(app->Done().WaitFor(10s));
  // The started window was asked to close, as the user closes it.
  EXPECT_TRUE(computers->CloseRequested());
  EXPECT_TRUE(computers->Context().Done());
  EXPECT_TRUE((*video)->WaitClosed());
  EXPECT_FALSE(app->Failure().has_value());
  app->ShowComputers();
  app->Open({.Address = "b:4771", .Identity = "b:4771"}, "b", false);
  app.reset();
  EXPECT_EQ(Runner->Runs(), 1);

  // Before any window: the run ends at once and none opens.
  auto empty = newApp();
  empty->Quit();
  EXPECT_TRUE(empty->Done().Done());
  empty->ShowComputers();
  empty.reset();
  EXPECT_EQ(Runner->Runs(), 1);
}

// A lost desktop ends the process with a failure, whichever window tells it.
TEST_F(ApplicationTest, ALostDisplayIsTheRunsFailure) {
  Runner->Script = [](const std::shared_ptr<ViewerWindow>&) -> base::Status {
    return base::Fail(toolkit::ErrDisplayLost);
  };
  auto app = newApp();
  app->ShowComputers();
  ASSERT_TRUE(app->Done().WaitFor(10s));
  ASSERT_TRUE(app->Failure().has_value());
  EXPECT_EQ(app->Failure()->Message(), "the desktop connection was lost");
}

}  // namespace
}  // namespace quarn::remote_client

namespace quarn::remote_client {
namespace {

TEST_F(ApplicationTest, TwoWindowsPlaylistsKeepEachOthersSongs) {
  for (const char* n : {"one.mp3", "two.mp3"}) std::ofstream(Dir / n) << "x";
  {
    auto app = newApp();
    // Each window's panel adds a song to the process's one playlist.
    PlaylistPanel first, second;
    int window = 0;
    for (PlaylistPanel* panel : {&first, &second}) {
      const std::string song = (Dir / (window++ == 0 ? "one.mp3" : "two.mp3")).string();
      std::function<void(PickedPresentation)> deliver;
      const PlaylistPanel::PickHook pick = [&](bool, auto d) { deliver = std::move(d); };
      panel->Buttons().Button.Click();
      panel->Buttons().Add.Click();
      panel->Update(app->Playlist(), {}, {}, pick, {});
      deliver(PickedPresentation{{song}, std::nullopt});
      panel->Update(app->Playlist(), {}, {}, pick, {});
    }
    app->Playlist().Flush();
  }
  auto [read, status] = Store->Player();
  EXPECT_EQ(read.Songs,
            (std::vector<std::string>{(Dir / "one.mp3").string(), (Dir / "two.mp3").string()}));
}

}  // namespace
}  // namespace quarn::remote_client
