// update against a fake relay, the fake agent's update protocol over TLS on
// loopback and a release feed on loopback HTTPS; the come-back wait runs on
// a fake clock.
#include "cmd/quarn-remote-client-ai/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "cmd/quarn-remote-client-ai/update_test_util.h"
#include "internal/base/files.h"
#include "internal/transport/identity.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::UpdateComputer;
using testing::UpdateComputerOptions;
using transport::testing::FakeUpdateRefusal;
using transport::testing::FakeUpdateScript;
using transport::testing::FakeUpdateState;

// Progress counts default to 0, which suits the steps that carry none.
agentupdate::Event updateEvent(agentupdate::Step step, std::int64_t done = 0,
                               std::int64_t total = 0) {
  agentupdate::Event e;
  e.Step = step;
  e.Target = "1.2.3";
  e.Done = done;
  e.Total = total;
  return e;
}

// Feeds events straight into the collector, with no update running, to check when a sending line
// is replaced and when a new one is added.
TEST(UpdateProgressTest, SendingStaysOneLineWithTheLatestPercentage) {
  using agentupdate::Step;
  UpdateProgress progress("PC1", "ops");
  progress.Add(updateEvent(Step::kVerified));
  // A total of 0 gives no percentage, so the line ends after the computer's name.
  progress.Add(updateEvent(Step::kSending, 0, 0));
  EXPECT_EQ(progress.Lines().back(), "Sending Quarn Zirare 1.2.3 to PC1");
  // These four events all replace the line above. The last, 999 of 1000, is 99.9% and shows as
  // 99%, so 100% isn't shown before the package is complete.
  for (std::int64_t done : {0, 1, 333, 999}) progress.Add(updateEvent(Step::kSending, done, 1000));
  progress.Add(updateEvent(Step::kFailed));
  EXPECT_EQ(progress.Lines(),
            (std::vector<std::string>{"Signature checked: Quarn Zirare 1.2.3",
                                      "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 99%"}));
  progress.Add(updateEvent(Step::kInstalling));
  // The line before is now the installing one, so this event adds a second sending line and leaves
  // the 99% line as it was.
  progress.Add(updateEvent(Step::kSending, 1000, 1000));
  EXPECT_EQ(progress.Output(),
            "Signature checked: Quarn Zirare 1.2.3\n"
            "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 99%\n"
            "Installing Quarn Zirare 1.2.3 on PC1\n"
            "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 100%\n");
  EXPECT_EQ(UpdateProgress("PC1", "ops").Output(), "");
}

// Calls RunUpdate in the test's own process, with a fake clock, a local feed and a relay pool
// owned by the fixture. A test publishes a release, sets up a computer with computer() and then
// calls update(), which drives the clock until the command returns.
class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    // The profile and the fixture share one pool, so whoever replaces pool_ must set this again,
    // as computer() does.
    profile_.Relays = pool_;
    settings_.Clock = &clock_;
    // Never a multicast search from a test.
    settings_.Route.LANAddresses = [](const base::Context&, const relay::AgentInfo&) {
      return std::vector<std::string>{};
    };
    // The feed is asked for anew by each RunUpdate, so a test can publish another release between
    // two updates.
    settings_.Feed = [this] { return feed_.Feed(); };
    // Two questions after the hand-off, on the fake clock.
    settings_.Back = 10s;
  }
  void TearDown() override { pool_->Close(); }

  // The old computer goes and the old pool is closed before the new ones are made, so that a case
  // can't reuse a relay login, with its rights, from the case before. The returned reference is
  // valid until the next call.
  UpdateComputer& computer(UpdateComputerOptions o = {}) {
    computer_.reset();
    pool_->Close();
    pool_ = std::make_shared<RelayPool>(base::Context::Background());
    profile_.Relays = pool_;
    computer_ = std::make_unique<UpdateComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    return *computer_;
  }

  // The update on a thread of its own; the fake clock moves on by the poll
  // interval each time the update waits on it.
  Response update(std::string lan = "", std::string target = "PC1") {
    // The runner writes r before it sets this flag, and r is returned only after the join, so the
    // two threads never use it at the same time.
    std::atomic<bool> done{false};
    Response r;
    std::jthread runner([&] {
      r = RunUpdate(base::Context::Background(), profile_,
                    Request{.Operation = "update", .Target = target, .LAN = lan}, settings_);
      done = true;
    });
    while (!done.load()) {
      // The 20 ms are real time. A timeout only leads back to the check of done, which is how the
      // loop ends when the update finishes without sleeping.
      if (!clock_.WaitForSleepers(1, 20ms)) continue;
      // One step is the default poll of 5 s, so the fixture's 10 s limit for coming back is used
      // up after two steps.
      clock_.Advance(agentupdate::kDefaultPoll);
    }
    runner.join();
    return r;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> results;
    for (const auto& e : Connections(profile_)) results.push_back(e.Result);
    return results;
  }

  base::FakeClock clock_;
  testing::PrivateHome home_;
  testing::UpdateFeed feed_;
  Profile profile_;
  UpdateSettings settings_;
  // Made with the fixture because SetUp already stores it in the profile, before any call to
  // computer().
  std::shared_ptr<RelayPool> pool_ = std::make_shared<RelayPool>(base::Context::Background());
  // Declared last and so destroyed first, after TearDown has closed the pool.
  std::unique_ptr<UpdateComputer> computer_;
};

// The whole output of an update that ends while the agent's state or the release is still being
// checked.
constexpr std::string_view kUpdateChecking = "Checking PC1 and the current release\n";
// The output up to a fully sent package. Tests that get further append their own lines.
constexpr std::string_view kUpdateSentLines =
    "Checking PC1 and the current release\n"
    "Downloading Quarn Zirare 1.2.3\n"
    "Signature checked: Quarn Zirare 1.2.3\n"
    "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 100%\n";

TEST_F(UpdateCommandTest, AnUpdateThroughTheRelayNamesTheComputerTheAIAndTheGateway) {
  feed_.Publish();
  // An agent on 1.2.2 with a build suffix still counts as older than 1.2.3 and is updated.
  auto& pc = computer({.Script = {.Version = "1.2.2+dev"}});
  Response r = update();
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Output, std::string(kUpdateSentLines) +
                          "Installing Quarn Zirare 1.2.3 on PC1\n"
                          "Waiting for PC1 to come back on 1.2.3\n"
                          "PC1 is back online on Quarn Zirare 1.2.3\n");
  EXPECT_EQ(r.Computer, "PC1");
  EXPECT_EQ(r.AIName, "ops/night");
  // The expected address is worked out from the fake relay itself, as its port isn't known
  // beforehand.
  EXPECT_EQ(r.Gateway, GatewayAddress(testing::GatewayAt(pc.Computer().Relay())));
  // One request for the state, one for the package and one question that finds the agent back.
  EXPECT_EQ(pc.Update().Requests(), (std::vector<std::string>{"status", "update", "status"}));
  EXPECT_EQ(base::AsText(pc.Update().Received().Package), testing::kUpdatePackage);
  const auto entries = Connections(profile_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Via, "relay");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].Computer, "PC1");
}

// The agent restarts after the package: the questions while it is away
// find its channel closed before any answer, each one dialled through the
// relay anew, and the wait goes on until it is back on the release.
TEST_F(UpdateCommandTest, AnAgentAwayAfterThePackageIsWaitedFor) {
  feed_.Publish();
  settings_.Back = 1min;
  // Two unanswered questions and a third that succeeds need three polls, 15 s. The fixture's 10 s
  // would run out first, hence the minute set above.
  auto& pc =
      computer({.Script = {.Version = "1.2.2", .CloseAfterEnd = true, .AwayAfterHandOff = 2}});
  const base::SteadyTime started = clock_.Now();
  Response r = update();
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Output, std::string(kUpdateSentLines) +
                          "Installing Quarn Zirare 1.2.3 on PC1\n"
                          "Waiting for PC1 to come back on 1.2.3\n"
                          "PC1 is back online on Quarn Zirare 1.2.3\n");
  EXPECT_EQ(pc.Update().Away(), 2);
  // The two questions that met a closed channel are counted by Away() and don't appear among the
  // requests.
  EXPECT_EQ(pc.Update().Requests(), (std::vector<std::string>{"status", "update", "status"}));
  // Five dials, each a relayed pair of its own (two data sockets).
  EXPECT_EQ(pc.Computer().Relay().DataSockets(), 5 * 2);
  // The clock moves only when the update sleeps, so this counts the waits exactly: one poll before
  // each of the three questions, 3 × 5 s.
  EXPECT_EQ(clock_.Now() - started, 3 * agentupdate::kDefaultPoll);
  const auto entries = Connections(profile_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Via, "relay");
  EXPECT_EQ(entries[0].Result, "ok");
}

// Before the computer is found there is no computer, AI or gateway to name,
// and nothing is logged.
TEST_F(UpdateCommandTest, AComputerNotFoundEndsTheUpdateUnlogged) {
  feed_.Publish();
  auto& pc = computer({.Script = {.Version = "1.2.2"}});
  // A name that matches nothing and an empty name fail with different texts, though both end in
  // the search.
  const std::pair<std::string, std::string> cases[] = {
      {"PC2", "no online computer matching that name is available to this AI account"},
      {"", "name a computer by hostname, Quarn ID or fingerprint"},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    Response r = update("", target);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, error);
    EXPECT_EQ(r.Output, "");
    // These stay empty because a failed search returns its error directly, without the step that
    // adds the names and the output.
    EXPECT_EQ(r.Computer, "");
    EXPECT_EQ(r.AIName, "");
    EXPECT_EQ(r.Gateway, "");
  }
  EXPECT_TRUE(pc.Update().Requests().empty());
  EXPECT_TRUE(logged().empty());
}

// The route reads the profile's identity once more; one spoilt after the
// relay login ends the update with the identity's own error, before the
// agent is dialled and unlogged.
TEST_F(UpdateCommandTest, ARouteThatCannotBeBuiltEndsTheUpdateUnlogged) {
  feed_.Publish();
  const auto identity = profile_.Dir / transport::kIdentityFile;
  // The hook runs while the relay answers a login. That is late enough for the login to have used
  // the good identity and early enough for the route to meet the spoilt one.
  auto& pc = computer({.Script = {.Version = "1.2.2"},
                       .EditRelay = [identity](relay::testing::FakeViewerRelayOptions& o) {
                         o.Reply = [identity](const relay::testing::FakeRelayHello& h,
                                              base::json::Value v) {
                           // Only the viewer's login may spoil the file; a hello in another role
                           // passes through untouched.
                           if (h.Role == "viewer") {
                             EXPECT_TRUE(base::files::WriteSecret(identity, "not a PEM"));
                           }
                           // The reply goes out unchanged, so the login succeeds and the failure
                           // has to come from building the route.
                           return std::optional(std::move(v));
                         };
                       }});
  Response r = update();
  // Reading the spoilt file the way the client does yields the expected error, so its wording
  // isn't repeated here.
  const auto spoilt = transport::ViewerIdentity(profile_.Dir, kProgramName);
  ASSERT_FALSE(spoilt);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Error, spoilt.error().Message());
  EXPECT_EQ(r.Output, "");
  // The computer was found before the route failed, so the result names it, unlike one from a
  // failed search.
  EXPECT_EQ(r.Computer, "PC1");
  EXPECT_EQ(r.AIName, "ops/night");
  EXPECT_FALSE(r.Gateway.empty());
  EXPECT_TRUE(pc.Update().Requests().empty());
  EXPECT_EQ(pc.Computer().Relay().DataSockets(), 0);
  EXPECT_TRUE(logged().empty());
}

// Without the LAN right a --lan address is refused by the flow's first dial,
// after its first line; the update reached the flow, so it is logged.
TEST_F(UpdateCommandTest, ALANAddressWithoutTheLANRightIsRefusedAfterTheFirstLine) {
  feed_.Publish();
  auto& pc = computer({.Script = {.Version = "1.2.2"}});
  // The agent does listen at this address, so only the missing right can be the reason for the
  // failure.
  Response r = update(pc.Computer().Agent().Address());
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Error, "this AI account does not have LAN access");
  EXPECT_EQ(r.Output, kUpdateChecking);
  EXPECT_EQ(r.Computer, "PC1");
  EXPECT_TRUE(pc.Update().Requests().empty());
  // No data socket was opened, so the refused address did not lead to a try through the relay
  // instead.
  EXPECT_EQ(pc.Computer().Relay().DataSockets(), 0);
  EXPECT_EQ(logged(), (std::vector<std::string>{"this AI account does not have LAN access"}));
}

// With the LAN right, --lan is the first way of every dial: the state, the
// package and the question after the restart all go there.
TEST_F(UpdateCommandTest, TheLANAddressGivenIsTriedOnEveryDial) {
  feed_.Publish();
  // The full set of rights includes LAN access, which the default set in the test above lacks.
  auto& pc = computer({.Script = {.Version = "1.2.2"}, .Rights = testing::kAllAIRights});
  const std::string address = pc.Computer().Agent().Address();
  Response r = update(address);
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(pc.Update().Requests(), (std::vector<std::string>{"status", "update", "status"}));
  // With no data sockets at the relay, all three requests must have gone to the LAN address.
  EXPECT_EQ(pc.Computer().Relay().DataSockets(), 0);
  const auto entries = Connections(profile_);
  ASSERT_EQ(entries.size(), 1u);
  // The log takes the way and the address from the route after the flow has ended, so they show
  // what the dials used.
  EXPECT_EQ(entries[0].Via, "lan");
  EXPECT_EQ(entries[0].Address, address);
}

// Rights are the relay's word on the AI: nothing reaches the agent, and
// nothing is logged, without them.
TEST_F(UpdateCommandTest, MissingRightsRefuseBeforeAnyConnection) {
  feed_.Publish();
  // Each case pairs the rights the relay reports with the refusal they lead to. The picture-only
  // AI lacks both rights and is told about control, which is checked first.
  struct Case {
    std::int64_t Rights;
    std::string Error;
  } cases[] = {
      {testing::kAllAIRights & ~relay::kAIRightUpdate, "ops/night has no update right on PC1."},
      {testing::kAllAIRights & ~relay::kAIRightControl, "ops/night has no control rights on PC1."},
      {relay::kAIRightPicture, "ops/night has no control rights on PC1."},
  };
  for (const auto& c : cases) {
    // A new computer also brings a new pool, so each round logs in again and gets this case's
    // rights.
    auto& pc = computer({.Rights = c.Rights});
    Response r = update();
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.Computer, "PC1");
    EXPECT_EQ(r.AIName, "ops/night");
    EXPECT_FALSE(r.Gateway.empty());
    EXPECT_TRUE(pc.Update().Requests().empty());
    // This is stricter than having no update requests: the agent has not seen even a greeting.
    EXPECT_TRUE(pc.Computer().Agent().Agent().Hellos().empty());
  }
  // The log belongs to the profile, which outlives the computers, so one check after the loop
  // covers all the cases.
  EXPECT_TRUE(logged().empty());
}

// Each case ends the flow at a chosen point. The output shows how far it got, and the error must
// be the same in the response and in the log.
TEST_F(UpdateCommandTest, RefusalsAndFailuresOfTheFlowAreTheAIsOwnTextsAndLogged) {
  feed_.Publish();
  struct Case {
    std::string Name;
    UpdateComputerOptions Computer;
    std::string Output, Error;
  };
  // The output of an update whose package was taken but whose agent was not seen on the new
  // version.
  const std::string back_lines = std::string(kUpdateSentLines) +
                                 "Installing Quarn Zirare 1.2.3 on PC1\n"
                                 "Waiting for PC1 to come back on 1.2.3\n";
  // The scripted field decides the output. A refusal in place of the state leaves the first line;
  // one in place of "ready" comes after the signature check but before sending; one in place of
  // "installing" comes after 100%. A known code gets a fixed text and its detail, such as "away",
  // is dropped, while the unknown "eclipse" passes on its detail "dark". In "not back" the agent
  // still reports 1.2.2 when the 10 s are over.
  Case cases[] = {
      {"dnd",
       {.Script = {.Version = "1.2.2", .InsteadOfResult = FakeUpdateRefusal("dnd", "away")}},
       std::string(kUpdateChecking),
       "Do not disturb is on at PC1, so no update."},
      {"busy",
       {.Script = {.Version = "1.2.2", .InsteadOfReady = FakeUpdateRefusal("busy", "busy")}},
       "Checking PC1 and the current release\nDownloading Quarn Zirare 1.2.3\n"
       "Signature checked: Quarn Zirare 1.2.3\n",
       "An update of PC1 is already running."},
      {"hash",
       {.Script = {.Version = "1.2.2", .InsteadOfInstalling = FakeUpdateRefusal("hash", "bad")}},
       std::string(kUpdateSentLines),
       "PC1 refused the package: it failed its signed size or SHA-256 check."},
      {"no_right",
       {.Script = {.Version = "1.2.2", .InsteadOfResult = FakeUpdateRefusal("no_right", "x")}},
       std::string(kUpdateChecking),
       "ops/night has no update right on PC1."},
      {"not_installed",
       {.Script = {.Version = "1.2.2",
                   .InsteadOfResult = FakeUpdateRefusal("not_installed", "portable")}},
       std::string(kUpdateChecking),
       "PC1 is not an installed Windows agent, so it can't be updated from here."},
      {"unknown code",
       {.Script = {.Version = "1.2.2", .InsteadOfResult = FakeUpdateRefusal("eclipse", "dark")}},
       std::string(kUpdateChecking),
       "PC1 refused the update: dark"},
      {"too old",
       {.TooOld = true},
       std::string(kUpdateChecking),
       "PC1 runs an agent too old to be updated from here. Update it by hand once; later "
       "updates can come from here."},
      {"not back",
       {.Script = {.Version = "1.2.2", .AfterHandOff = {FakeUpdateState("result", "1.2.2")}}},
       back_lines,
       "PC1 did not come back on the new version in time. Check it, or try again."},
      {"wrong state",
       {.Script = {.Version = "1.2.2", .InsteadOfReady = FakeUpdateState("thinking")}},
       "Checking PC1 and the current release\nDownloading Quarn Zirare 1.2.3\n"
       "Signature checked: Quarn Zirare 1.2.3\n",
       "The computer answered \"thinking\" where the update expected \"ready\"."},
      {"not newer",
       {.Script = {.Version = "1.2.3"}},
       std::string(kUpdateChecking),
       "PC1 already runs Quarn Zirare 1.2.3; 1.2.3 is not newer, so no update."},
  };
  std::vector<std::string> want_logged;
  // The loop variable isn't const because each case's options are moved into its computer.
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    computer(std::move(c.Computer));
    Response r = update();
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Output, c.Output);
    EXPECT_EQ(r.AIName, "ops/night");
    want_logged.push_back(c.Error);
  }
  // The profile is the same throughout, so the log must hold exactly one entry for each case, in
  // the order they ran.
  EXPECT_EQ(logged(), want_logged);
}

TEST_F(UpdateCommandTest, TheReleaseMustBeSignedAndHaveAWindowsPackage) {
  auto files = feed_.Publish();
  // The signature is a real one from the release key but covers other bytes, so this tests the
  // match with the manifest and not just the format.
  files.Files["manifest.json.sig"] = base::AsText(feed_.Keys.Sign(base::AsBytes("another")));
  feed_.Server.ServeRelease(files);
  computer({.Script = {.Version = "1.2.2"}});
  Response tampered = update();
  EXPECT_EQ(tampered.Error,
            "The update manifest signature could not be verified with the release key.");
  // There is no downloading line: the signature is checked before any package is fetched.
  EXPECT_EQ(tampered.Output, kUpdateChecking);

  // Publishing again replaces the mismatched signature, so this update gets past that check and
  // fails for want of a Windows package.
  feed_.Publish("1.2.3", {{"linux-amd64", "a Linux package"}});
  Response linux_only = update();
  EXPECT_EQ(linux_only.Error, "There is no signed Windows release to update to.");
  EXPECT_EQ(linux_only.Output, kUpdateChecking);
  // Both failures came after the flow had started, so both are logged.
  EXPECT_EQ(logged(), (std::vector<std::string>{tampered.Error, linux_only.Error}));
}

}  // namespace
}  // namespace quarn::remote_client_ai
