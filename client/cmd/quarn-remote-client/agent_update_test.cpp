/*
 * Tests the update texts, the rule for offering an update, and whole update runs against fakes.
 * The text tests feed tables of cases to the two text functions, and the offer tests use an
 * application with no agent behind it. The run tests join a TLS feed, a scripted agent and a fake
 * clock: start has to come first, because it creates the agent, the application and the listing
 * entry that the other helpers read, and finish then moves the fake time on while the update's
 * real thread works.
 */
#include "client/cmd/quarn-remote-client/agent_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "internal/base/json.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/fake_update_agent.h"
#include "internal/updater/fake_feed.h"
#include "internal/updater/fake_release.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using agentupdate::Event;
using agentupdate::Step;
using testing::AppFixture;
using transport::testing::FakeUpdateAgent;
using transport::testing::FakeUpdateRefusal;
using transport::testing::FakeUpdateScript;
using transport::testing::FakeUpdateState;

profile::Profile windowsProfile() {
  // OfferUpdate looks just at how the OS text begins, so the edition and release after "Windows"
  // don't matter.
  profile::Profile p;
  p.OS = "Windows 11 Pro 23H2";
  return p;
}

// A LAN entry for the fake agent, reporting `version`. A listing never
// holds a loopback address: the host name gives the address.
discovery::Service lanComputer(std::uint16_t port, std::string version = "0.70.0") {
  discovery::Service s;
  s.Name = "PC1._quarnremote._tcp.local.";
  s.Hostname = "127.0.0.1";
  s.Version = std::move(version);
  s.Port = port;
  s.Protocol = 48;
  // With the OS in the entry itself, the tests can pass an empty stored record to OfferUpdate.
  s.Report = windowsProfile();
  return s;
}

// Version and Target differ by default, so a text that shows the wrong one of the two fails its
// case.
Event eventAt(Step step, std::string version = "0.70.0", std::string target = "0.70.1") {
  Event e;
  e.Step = step;
  e.Version = std::move(version);
  e.Target = std::move(target);
  return e;
}

TEST(AgentUpdateTextTest, EachStepHasItsLine) {
  // 999 of 1000 is 99.9 %, which must be cut to 99 and not rounded to 100 while a byte is still
  // unsent.
  Event sending = eventAt(Step::kSending);
  sending.Total = 1000;
  sending.Done = 999;
  // Leaves Done and Total at their defaults, which covers the branch that avoids dividing by zero.
  Event started = eventAt(Step::kSending);
  Event sent = eventAt(Step::kSending);
  // An uneven size, 3145729 bytes, must still come out at exactly 100 when everything is sent.
  sent.Done = sent.Total = 3 * 1048576 + 1;
  struct Case {
    Event E;
    std::string Text;
  };
  for (const Case& c : {
           Case{eventAt(Step::kChecking, "", ""), "Checking pc1 and the current release"},
           Case{eventAt(Step::kDownloading), "Downloading Quarn Zirare 0.70.1"},
           Case{eventAt(Step::kVerified), "Signature checked: Quarn Zirare 0.70.1"},
           Case{started, "Sending Quarn Zirare 0.70.1 to pc1 · 0%"},
           Case{sending, "Sending Quarn Zirare 0.70.1 to pc1 · 99%"},
           Case{sent, "Sending Quarn Zirare 0.70.1 to pc1 · 100%"},
           Case{eventAt(Step::kInstalling), "Installing Quarn Zirare 0.70.1 on pc1"},
           Case{eventAt(Step::kWaiting), "Waiting for pc1 to come back on 0.70.1"},
           // The version the agent reported, not the target.
           Case{eventAt(Step::kBack, "0.70.2"), "pc1 is back online on Quarn Zirare 0.70.2"},
           Case{eventAt(Step::kFailed), "The update failed."},
       }) {
    EXPECT_EQ(UpdateText(c.E, "pc1", "me@example.com"), c.Text);
  }
}

TEST(AgentUpdateTextTest, AFailureIsWordedByItsKindAnywhereInItsChain) {
  const auto refusal = [](std::string code, std::string text) {
    // Typed keeps the Refusal inside the error, so UpdateFailure can find it even below a Wrap.
    return base::Error::Typed(updatewire::Refusal{std::move(code), std::move(text)});
  };
  struct Case {
    std::optional<base::Error> Err;
    std::string Text;
  };
  // The refusals with the text "x" show that a known code hides the agent's own words. "signature"
  // and the unlisted code "later" are the ones that must show them. The wrapped errors check that
  // the kind is found below the outer message and that the added prefix doesn't reach the user.
  for (const Case& c : {
           Case{std::nullopt, "The update failed."},
           Case{base::Wrap(agentupdate::NotNewerError("0.70.1", "0.70.1"), "checking"),
                "pc1 already runs Quarn Zirare 0.70.1; 0.70.1 is not newer, so no update."},
           Case{base::Wrap(transport::ErrUpdateTooOld, "dial"),
                "pc1 runs an agent too old to be updated from the viewer. Update it by hand once; "
                "later updates can come from here."},
           Case{agentupdate::ErrNotBackInTime,
                "pc1 did not come back on the new version in time. Check it, or try again."},
           Case{refusal("dnd", "x"), "Do not disturb is on at pc1, so no update."},
           Case{refusal("busy", "x"), "An update of pc1 is already running."},
           Case{refusal("hash", "x"),
                "pc1 refused the package: it failed its signed size or SHA-256 check."},
           Case{refusal("no_right", "x"), "me@example.com has no update right on pc1."},
           Case{refusal("signature", "expired subkey"),
                "pc1 refused the release signature: expired subkey"},
           Case{refusal("no_control", "x"), "me@example.com has no control rights on pc1."},
           Case{refusal("not_installed", "x"),
                "pc1 is not an installed Windows agent, so it can't be updated from the viewer."},
           Case{base::Wrap(refusal("later", "come back tomorrow"), "sending"),
                "pc1 refused the update: come back tomorrow"},
           Case{base::Error("The connection to the update server timed out."),
                "The update of pc1 failed: The connection to the update server timed out."},
       }) {
    EXPECT_EQ(UpdateFailure(c.Err, "pc1", "me@example.com"), c.Text);
  }
}

class AgentUpdateOfferTest : public ::testing::Test {
 protected:
  // Declared before app_, whose initializer takes its services and runner from it, so it is also
  // destroyed after it.
  AppFixture fx_;
  ViewerApplication app_{fx_.Services(), fx_.Runner};
};

TEST_F(AgentUpdateOfferTest, OnlyAWindowsComputerBelowAKnownReleaseIsOffered) {
  const discovery::Service windows = lanComputer(4771);
  // Has to come before SetLatest, because a known release can't be made unknown again.
  EXPECT_FALSE(app_.OfferUpdate(windows, {}));  // no release known yet
  app_.Updates().SetLatest({0, 70, 1});

  // Edits a copy, so one case can't leak into the next.
  const auto with = [&](auto edit) {
    discovery::Service s = windows;
    edit(s);
    return s;
  };
  computers::ProfileRecord stored_windows;
  stored_windows.Profile = windowsProfile();
  computers::ProfileRecord stored_linux;
  stored_linux.Profile.OS = "Debian GNU/Linux 12";
  struct Case {
    const char* What;
    discovery::Service Computer;
    computers::ProfileRecord Stored;
    bool Offered;
  };
  // An empty reported OS and a missing report are separate cases, since both must fall back to the
  // stored profile. "reported wins" sets the two against each other: macOS is reported and Windows
  // stored, so there is no offer.
  for (const Case& c : {
           Case{"older", windows, {}, true},
           Case{"dev build", with([](auto& s) { s.Version = "v0.70.0+dev"; }), {}, true},
           Case{"on the release", with([](auto& s) { s.Version = "0.70.1"; }), {}, false},
           Case{"above", with([](auto& s) { s.Version = "0.71.0"; }), {}, false},
           Case{"no version", with([](auto& s) { s.Version = ""; }), {}, false},
           Case{"stored Windows", with([](auto& s) { s.Report->OS = ""; }), stored_windows, true},
           Case{"reported wins", with([](auto& s) { s.Report->OS = "macOS 14"; }), stored_windows,
                false},
           Case{"Linux", with([](auto& s) { s.Report.reset(); }), stored_linux, false},
           Case{"this computer", with([](auto& s) { s.ThisComputer = true; }), {}, false},
       }) {
    // What names the failing row, which the two compared booleans wouldn't tell.
    EXPECT_EQ(app_.OfferUpdate(c.Computer, c.Stored), c.Offered) << c.What;
  }
}

// Records are kept by listing key: the entries of one agent on two relays
// have lines of their own.
TEST_F(AgentUpdateOfferTest, EachListingOfAnAgentHasItsOwnRecord) {
  discovery::Service first;
  // Both entries carry the same agent key in their name and differ only in RelayID, so separate
  // lines prove that the relay is part of the listing key.
  first.Name = "relay:" + std::string(64, 'a');
  first.RelayID = "one.example:4223";
  discovery::Service second = first;
  second.RelayID = "two.example:4223";
  auto record = std::make_shared<AgentUpdate>();
  record->Computer = "pc";
  record->Running = true;
  ASSERT_TRUE(app_.Updates().Begin(ListingKey(first), record));
  // No event has been reported yet; a default event renders as the checking step, so the line has
  // a text from the moment Begin stores the record.
  EXPECT_EQ(app_.UpdateLine(first).Text, "Checking pc and the current release");
  EXPECT_EQ(app_.UpdateLine(second).Text, "");
  // A running record is not replaced; a finished one is.
  EXPECT_FALSE(app_.Updates().Begin(ListingKey(first), std::make_shared<AgentUpdate>()));
  // The clock doesn't move between this and the next Begin: ending the update frees the key at
  // once, even though its line would stay for ten more minutes.
  app_.Updates().End(*record, fx_.Clock.Now());
  EXPECT_TRUE(app_.Updates().Begin(ListingKey(first), std::make_shared<AgentUpdate>()));
}

// The feed on loopback with a signed release, a fake agent whose update
// conversation is scripted, and the application on a fake clock with the
// agent on its LAN (the gate lets it through).
class AgentUpdateRunTest : public ::testing::Test {
 protected:
  AgentUpdateRunTest() {
    // Served before any test body runs, so a test can still replace the release or break a single
    // answer before the application looks.
    server_.ServeRelease(updater::testing::MakeRelease(keys_, server_.BaseURL(), "0.70.1",
                                                       {{"windows-amd64", "the package"}}));
  }
  ~AgentUpdateRunTest() override {
    // Stops the tasks while the whole fixture still exists, since they use the feed, the clock and
    // the agent. The test guards against a test that ended before start created the application.
    if (app_) app_->EndTasks();
  }

  ViewerServices services() {
    ViewerServices s = fx_.Services();
    // The application calls this for every update and for the watch, so each gets a feed of its
    // own. It captures the fixture, which therefore has to outlive the tasks.
    s.ReleaseFeed = [this] {
      updater::Feed f = updater::NewFeed(server_.BaseURL(), keys_.Fingerprint());
      // The extra root lets the client accept the fake server's certificate, so the feed is read
      // over real TLS.
      f.Client = updater::NewHTTPClient({.ExtraRootCAs = server_.CAPEM()});
      return f;
    };
    return s;
  }
  void start(FakeUpdateScript script = {}, relay::Links* relays = nullptr,
             std::vector<std::string> alpn = {"quarn-remote/48", "quarn-remote-update/1"}) {
    // Shared with the agent, so the test can read what the agent was asked while it is serving.
    update_ = std::make_shared<FakeUpdateAgent>(std::move(script));
    agent_ = std::make_unique<transport::testing::FakeAgent>(
        transport::testing::FakeAgentOptions{.ALPN = std::move(alpn), .Update = update_});
    ViewerServices s = services();
    s.Relays = relays;
    app_ = std::make_unique<ViewerApplication>(std::move(s), fx_.Runner);
    // Must follow the agent's creation, because the port isn't known earlier.
    computer_ = lanComputer(agent_->Port());
  }

  std::optional<AgentUpdate> record() { return app_->Updates().Record(ListingKey(computer_)); }
  Step step() {
    // Takes one copy, so the check and the read see the same record. No record counts as
    // kChecking, the step a new record starts with.
    auto r = record();
    return r ? r->Event.Step : Step::kChecking;
  }
  // Adds the questions that found the agent away to those it answered, so a poll raises the count
  // either way.
  int questions() const { return static_cast<int>(update_->Requests().size()) + update_->Away(); }

  // Waits (real time, at most 20 s) until the update has ended at `last`,
  // moving the fake clock on by the poll interval whenever the update waits
  // on it, then letting it ask.
  bool finish(Step last) {
    // The limit is real time, because the fake clock stands still when the update hangs.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      auto r = record();
      // Looked at before the clock is moved: an advance after the end would use up part of the ten
      // minutes that the line has left. An end at another step returns false at once instead of
      // running into the limit.
      if (r && !r->Running) return r->Event.Step == last;
      if (!fx_.Clock.WaitForSleepers(1, 10ms)) continue;
      // Read before the advance, since the update may ask the moment the clock moves; a count
      // taken later could include that question, and the loop below would wait for one more.
      const int asked = questions();
      fx_.Clock.Advance(agentupdate::kDefaultPoll);
      // Holds the next advance back until the poll has gone out. Otherwise fake time could race
      // ahead of the update and use up its waiting time without a question.
      while (questions() == asked && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
    }
    return false;
  }
  // Waits until the update sleeps on the fake clock in its wait.
  bool waiting() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      // Both conditions are needed: the step alone doesn't show that the update has reached its
      // sleep on the clock.
      if (step() == Step::kWaiting && fx_.Clock.WaitForSleepers(1, 10ms)) return true;
      std::this_thread::yield();
    }
    return false;
  }

  const updater::testing::ReleaseKeys& keys_ = updater::testing::ReleaseKeys::Shared();
  updater::testing::FakeFeed server_;
  AppFixture fx_;
  std::shared_ptr<FakeUpdateAgent> update_;
  std::unique_ptr<transport::testing::FakeAgent> agent_;
  // Declared after the feed, the clock and the agent, so it is destroyed before them.
  std::unique_ptr<ViewerApplication> app_;
  discovery::Service computer_;
};

// Over TLS through the viewer's own dialer: the agent takes the package,
// restarts (the next question finds it away) and comes back on the release.
TEST_F(AgentUpdateRunTest, AnUpdateRunsOnceAndItsLineStaysTenMinutesAfterItsEnd) {
  start({.CloseAfterEnd = true, .AwayAfterHandOff = 1});
  // No watch runs in this test, so the release is set by hand for the offer. The update itself
  // doesn't need it, as it reads the feed.
  app_->Updates().SetLatest({0, 70, 1});
  ASSERT_TRUE(app_->OfferUpdate(computer_, {}));

  app_->StartUpdate(computer_);
  app_->StartUpdate(computer_);  // a second choice while it runs starts nothing
  // The entry still reports 0.70.0, below 0.70.1, so it is the running record alone that withholds
  // the offer.
  EXPECT_FALSE(app_->OfferUpdate(computer_, {}));
  EXPECT_FALSE(app_->UpdateLine(computer_).Text.empty());
  // The application was started without relays, which leaves the general name.
  EXPECT_EQ(record()->Who, "This viewer");
  // The host name is preferred to the longer service name in Name.
  EXPECT_EQ(record()->Computer, "127.0.0.1");

  ASSERT_TRUE(finish(Step::kBack)) << app_->UpdateLine(computer_).Text;
  EXPECT_EQ(app_->UpdateLine(computer_).Text, "127.0.0.1 is back online on Quarn Zirare 0.70.1");
  EXPECT_FALSE(app_->UpdateLine(computer_).Failed);
  // A single sequence of requests proves that the second StartUpdate did nothing. The question
  // that found the agent away isn't in this list and is counted separately below.
  EXPECT_EQ(update_->Requests(), (std::vector<std::string>{"status", "update", "status"}));
  EXPECT_EQ(update_->Away(), 1);
  EXPECT_EQ(base::AsText(update_->Received().Package), "the package");
  EXPECT_TRUE(
      std::filesystem::exists(fx_.Dir / "updates" / "quarn-remote-windows-setup-0.70.1.zip"));
  // The agent's key was pinned under the computer's service identity.
  EXPECT_FALSE(std::filesystem::is_empty(fx_.Dir / "fingerprints"));

  // Lands exactly on the limit, where the line must still show; the extra nanosecond below is what
  // removes it. Finished was read from the same fake clock, so the steps are exact.
  fx_.Clock.Advance(kUpdateLineKept);
  EXPECT_FALSE(app_->UpdateLine(computer_).Text.empty());
  fx_.Clock.Advance(1ns);
  EXPECT_EQ(app_->UpdateLine(computer_).Text, "");
  // The listing still reports the old agent: it can be updated again.
  EXPECT_TRUE(app_->OfferUpdate(computer_, {}));
}

TEST_F(AgentUpdateRunTest, AnAgentAlreadyOnTheReleaseSaysSo) {
  // The listing entry still says 0.70.0, so the refusal has to come from the version the agent
  // itself reports, not from the listing.
  start({.Version = "0.70.1"});
  app_->StartUpdate(computer_);
  ASSERT_TRUE(finish(Step::kFailed));
  const UpdateStatus line = app_->UpdateLine(computer_);
  EXPECT_EQ(line.Text,
            "127.0.0.1 already runs Quarn Zirare 0.70.1; 0.70.1 is not newer, so no update.");
  EXPECT_TRUE(line.Failed);
  // The version is compared before anything is downloaded, so not even the cache folder is
  // created.
  EXPECT_FALSE(std::filesystem::exists(fx_.Dir / "updates"));
}

TEST_F(AgentUpdateRunTest, AnAgentWithoutTheUpdateChannelIsTooOld) {
  // Offers the main protocol without the update one, which is how the dialer recognizes an agent
  // that is too old.
  start({}, nullptr, {"quarn-remote/48"});
  app_->StartUpdate(computer_);
  ASSERT_TRUE(finish(Step::kFailed));
  EXPECT_EQ(app_->UpdateLine(computer_).Text,
            "127.0.0.1 runs an agent too old to be updated from the viewer. Update it by hand "
            "once; later updates can come from here.");
}

// The end of the application cancels the running updates, whose lines end
// at step 7, and ends the watch; every thread it started is joined.
TEST_F(AgentUpdateRunTest, TheEndOfTheApplicationEndsTheUpdatesAndTheWatch) {
  // After the hand-off the agent answers with the old 0.70.0, so the update settles into its wait,
  // and it stays there because nothing moves the clock.
  start({.AfterHandOff = {FakeUpdateState("result", "0.70.0")}});
  app_->StartUpdate(computer_);
  ASSERT_TRUE(waiting());
  ASSERT_TRUE(app_->Go([this](const base::Context& ctx) { app_->WatchReleases(ctx); }));
  // Two sleepers mean that the update and the watch are both blocked on the clock, so the end of
  // the application has to wake each of them.
  ASSERT_TRUE(fx_.Clock.WaitForSleepers(2));  // the watch looked once and waits

  app_->Quit();  // no window: the run ends at once
  app_->EndTasks();
  const auto r = record();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Running);
  EXPECT_EQ(r->Event.Step, Step::kFailed);
  EXPECT_TRUE(app_->UpdateLine(computer_).Failed);
  // Cancellation has no sentence of its own and gets the general one with the error's message.
  EXPECT_EQ(app_->UpdateLine(computer_).Text, "The update of 127.0.0.1 failed: context canceled");
  EXPECT_EQ(fx_.Clock.Sleepers(), 0);
  // The refusal that StartUpdate handles by ending its record itself.
  EXPECT_FALSE(app_->Go([](const base::Context&) {}));
}

TEST_F(AgentUpdateRunTest, TheWatchRetriesAfterThirtyMinutesAndLooksAgainAfterSixHours) {
  start();
  // Overrides the manifest of the release served by the constructor, so the first look fails.
  server_.Answer("manifest.json", {.Status = 503});
  const auto manifests = [&] {
    int n = 0;
    // The comparison adds 1 or 0, so only manifest requests are counted.
    for (const auto& r : server_.Requests()) n += r.Target == "/downloads/manifest.json";
    return n;
  };
  const auto attempts = [&](int n) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (manifests() < n && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // Exactly n catches a look too many. Waiting for the sleeper matters as well: time advanced
    // before the watch sleeps wouldn't count towards its interval.
    return manifests() == n && fx_.Clock.WaitForSleepers(1);
  };
  (void)app_->AIWake().TryRecv();
  ASSERT_TRUE(app_->Go([this](const base::Context& ctx) { app_->WatchReleases(ctx); }));

  ASSERT_TRUE(attempts(1));
  EXPECT_FALSE(app_->OfferUpdate(computer_, {}));
  EXPECT_FALSE(app_->AIWake().TryRecv());  // nothing changed, no redraw

  server_.ServeRelease(updater::testing::MakeRelease(keys_, server_.BaseURL(), "0.70.1",
                                                     {{"windows-amd64", "the package"}}));
  // Stopping one second short and then adding it pins the interval from both sides: still one look
  // at 29:59, the second at 30:00.
  fx_.Clock.Advance(kReleaseRetry - 1s);
  EXPECT_EQ(manifests(), 1);
  fx_.Clock.Advance(1s);
  // The watch stores the version and asks for the redraw before it sleeps, so both results are
  // settled once attempts returns.
  ASSERT_TRUE(attempts(2));
  EXPECT_TRUE(app_->OfferUpdate(computer_, {}));
  EXPECT_TRUE(app_->AIWake().TryRecv());  // the windows were asked to redraw

  // The look before this one succeeded, so the longer interval applies, checked from both sides in
  // the same way.
  fx_.Clock.Advance(kReleaseRecheck - 1s);
  EXPECT_EQ(manifests(), 2);
  fx_.Clock.Advance(1s);
  ASSERT_TRUE(attempts(3));
}

base::json::Value relayListing(const std::string& key) {
  return base::json::Value{
      {"type", "agents"},
      {"lan_access", true},
      {"agents",
       base::json::Value::array({base::json::Value{{"fingerprint", key}, {"name", "pc"}}})}};
}

// A refusal of the update right from an agent reached through a relay names
// the relay account the viewer is logged in with.
TEST_F(AgentUpdateRunTest, ARightsRefusalThroughARelayNamesTheRelayAccount) {
  relay::testing::TabsEnv tabs;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  start({.InsteadOfResult = FakeUpdateRefusal("no_right", "no update right")}, tabs.Tabs.get());
  relay::testing::FakeViewerRelay relay({.Agent = agent_->Address(), .AgentKey = agent_->Key()});
  ASSERT_TRUE(tabs.LogIn(0, relay));
  // The order matters: the listing is pushed once the tab is online, and the update starts once
  // the tab lists the agent, because the route is looked up by that key.
  ASSERT_TRUE(tabs.Until([&] { return tabs.Tab(0).Status().Online; }));
  ASSERT_TRUE(relay.Push(relayListing(agent_->Key())));
  ASSERT_TRUE(tabs.Until([&] { return tabs.Tab(0).Lists(agent_->Key()); }));

  discovery::Service listed;
  listed.Name = "relay:" + agent_->Key();
  listed.Hostname = "pc";
  listed.Relay = "Relay 1";
  // With the key set, UpdateIdentity uses it directly and doesn't derive one from the address.
  listed.Key = agent_->Key();
  listed.RelayID = tabs.Tab(0).Status().ID;
  listed.Report = windowsProfile();
  // record and finish look the update up by the listing key of computer_, so it has to be the
  // relay entry and no longer the LAN entry that start put there.
  computer_ = listed;
  EXPECT_EQ(app_->UpdateIdentity(listed), "user@example.com");
  // With relays the viewer shows every agent the first tab's certificate,
  // on the LAN too.
  EXPECT_EQ(app_->UpdateIdentity(lanComputer(agent_->Port())), "user@example.com");

  app_->StartUpdate(listed);
  ASSERT_TRUE(finish(Step::kFailed));
  EXPECT_EQ(app_->UpdateLine(listed).Text, "user@example.com has no update right on pc.");
  EXPECT_GE(relay.DataSockets(), 2);  // the companion and the main stream
  // tabs and relay are locals and are gone before the fixture's destructor runs, so the tasks that
  // use them have to end here.
  app_->EndTasks();
}

}  // namespace
}  // namespace quarn::remote_client
