// update as a user runs it: the built program and its broker, the release
// feed on loopback HTTPS (found through the test build's environment and
// trusted through SSL_CERT_FILE), a fake relay and the fake agent's update
// protocol over TLS.
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "cmd/quarn-remote-client-ai/update.h"
#include "cmd/quarn-remote-client-ai/update_test_util.h"

namespace quarn::remote_client_ai {
namespace {

using testing::Exit;
using testing::UpdateComputer;
using testing::UpdateComputerOptions;

// Runs the program against a private home folder, then checks what it left there through profile_,
// opened on the same home. A test publishes a release, calls computer() to put a gateway in the
// profile, and only then calls run().
class UpdateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QUARN_REMOTE_CLIENT_AI_TEST_HOOKS) GTEST_SKIP() << "built without QUARN_TEST_FEED";
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    // The temporary stream closes at the end of this statement, so the certificate is fully on
    // disk before the program is started.
    std::ofstream(home_.Path() / "feed-ca.pem") << feed_.Server.CAPEM();
  }
  void TearDown() override {
    // After a skipped SetUp there is no computer and the program was never run, so there is no
    // broker to stop.
    if (computer_) testing::StopProfileBroker(profile_);
  }

  // Saving the gateway is what lets the program find the fake relay. The returned reference is
  // valid until the next call replaces the computer.
  UpdateComputer& computer(UpdateComputerOptions o = {}) {
    computer_ = std::make_unique<UpdateComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    return *computer_;
  }
  Exit run(const std::vector<std::string>& args) {
    // HOME points at the fixture's folder so that the program and the test share one profile. The
    // short poll matters because this wait runs in real time, where the flow's own interval would
    // be 5 s.
    return testing::RunProgram(args, {{"HOME", home_.Path().string()},
                                      {"XDG_CONFIG_HOME", std::nullopt},
                                      {"QUARN_TEST_FEED_URL", feed_.Server.BaseURL()},
                                      {"QUARN_TEST_FEED_FINGERPRINT", feed_.Keys.Fingerprint()},
                                      {"SSL_CERT_FILE", (home_.Path() / "feed-ca.pem").string()},
                                      {"SSL_CERT_DIR", std::nullopt},
                                      {"QUARN_TEST_UPDATE_POLL_MS", "20"}});
  }
  // The results are read from the log that the program, a separate process, wrote to the profile
  // folder.
  std::vector<std::string> logged() {
    std::vector<std::string> results;
    for (const auto& e : Connections(profile_)) results.push_back(e.Result);
    return results;
  }

  testing::PrivateHome home_;
  testing::UpdateFeed feed_;
  Profile profile_;
  std::unique_ptr<UpdateComputer> computer_;
};

constexpr std::string_view kUpdateProgramLines =
    "Checking PC1 and the current release\n"
    "Downloading Quarn Zirare 1.2.3\n"
    "Signature checked: Quarn Zirare 1.2.3\n"
    "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 100%\n"
    "Installing Quarn Zirare 1.2.3 on PC1\n"
    "Waiting for PC1 to come back on 1.2.3\n"
    "PC1 is back online on Quarn Zirare 1.2.3\n";

// The lines as a JSON string holds them.
std::string updateProgramJSONLines() {
  // Only the line feeds need escaping: the text has no quotes or backslashes, and the middle dot
  // is expected unescaped.
  std::string out;
  for (char c : kUpdateProgramLines) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The package stays in the profile folder and a second update sends it
// again without downloading it.
TEST_F(UpdateProgramTest, AnAgentIsBroughtToTheSignedReleaseAndThePackageIsKept) {
  feed_.Publish();
  // The agent comes back on 1.2.3, then is found on 1.2.2 again.
  auto& pc = computer(
      {.Script = {.Version = "1.2.2",
                  .AfterHandOff = {testing::UpdateInstalled("1.2.3"),
                                   transport::testing::FakeUpdateState("result", "1.2.2")}}});
  Exit first = run({"update", "PC1"});
  EXPECT_EQ(first.Status, 0) << first.Err;
  // Plain output is the progress lines followed by the status word on a line of its own.
  EXPECT_EQ(first.Out, std::string(kUpdateProgramLines) + "ok\n");
  const fs::path cached = profile_.Dir / kUpdateCacheFolder /
                          updater::testing::PackageFileName("windows-amd64", "1.2.3");
  EXPECT_TRUE(fs::exists(cached));

  Exit second = run({"--json", "update", "PC1"});
  EXPECT_EQ(second.Status, 0) << second.Err;
  // The whole object is compared, so a field added to the JSON, such as the AI's name or the
  // gateway, fails here.
  EXPECT_EQ(second.Out, "{\"status\":\"ok\",\"exit_code\":0,\"computer\":\"PC1\",\"output\":\"" +
                            updateProgramJSONLines() + "\"}\n");
  // Two updates and one package request: the second run took the package from the profile folder.
  EXPECT_EQ(feed_.PackageRequests(), 1);
  // Each run makes three requests: the state, the package and one question after the hand-off. The
  // first run's question gets the scripted 1.2.3. The second run's opening status gets the
  // scripted 1.2.2, which makes an update due again.
  EXPECT_EQ(pc.Update().Requests(),
            (std::vector<std::string>{"status", "update", "status", "status", "update", "status"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(UpdateProgramTest, AnAgentOnTheReleaseIsNotUpdated) {
  feed_.Publish();
  auto& pc = computer({.Script = {.Version = "1.2.3"}});
  Exit e = run({"update", "PC1"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_EQ(e.Out, "Checking PC1 and the current release\n");
  // The message is searched for rather than compared, so other text on the error stream doesn't
  // fail the test.
  EXPECT_NE(e.Err.find("PC1 already runs Quarn Zirare 1.2.3; 1.2.3 is not newer, so no update.\n"),
            std::string::npos)
      << e.Err;
  EXPECT_EQ(pc.Update().Requests(), (std::vector<std::string>{"status"}));
  EXPECT_EQ(feed_.PackageRequests(), 0);
  // The refusal came from the flow, after the agent was asked for its state, so it is logged, with
  // the same text but no line feed.
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "PC1 already runs Quarn Zirare 1.2.3; 1.2.3 is not newer, so no update."}));
}

TEST_F(UpdateProgramTest, WithoutTheUpdateRightNothingIsDialledOrLogged) {
  feed_.Publish();
  // Clearing just this one bit leaves the control right in place, so the refusal has to come from
  // the update check.
  auto& pc = computer({.Rights = testing::kAllAIRights & ~relay::kAIRightUpdate});
  Exit e = run({"update", "PC1"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_EQ(e.Out, "");
  EXPECT_NE(e.Err.find("ops/night has no update right on PC1.\n"), std::string::npos) << e.Err;
  EXPECT_TRUE(pc.Update().Requests().empty());
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace quarn::remote_client_ai
