// connect, status and disconnect as a user runs them: the built program, its
// broker in the background, a fake relay and a fake still agent on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/proto/core_messages.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::Exit;
using testing::RunProgram;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeStillAgent;

// Each test starts separate processes that share state with the fixture through the private home:
// the program finds the gateway saved there, and the tests read the connection log it leaves.
class ConnectProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  // The broker a test started stops before its relay and agent go.
  void TearDown() override { testing::StopProfileBroker(profile_); }

  // Call this before agent(), which dereferences computer_. Saving the gateway is what lets the
  // program find the fake relay.
  StillComputer& computer(StillComputerOptions o = {}) {
    computer_ = std::make_unique<StillComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    return *computer_;
  }
  FakeStillAgent& agent() { return computer_->Agent(); }
  testing::Env env() const {
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  Exit run(const std::vector<std::string>& args) { return RunProgram(args, env()); }

  testing::PrivateHome home_;
  Profile profile_;
  std::unique_ptr<StillComputer> computer_;
};

TEST_F(ConnectProgramTest, ConnectsThroughTheRelayOnceAndDisconnects) {
  computer();
  Exit first = run({"connect", "PC1"});
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(first.Out, "connected PC1 via relay\n");
  EXPECT_NE(first.Err.find(" ops/night \u00b7 PC1 \u00b7 connect \u00b7 connected\n"),
            std::string::npos)
      << first.Err;
  // A new process, so the answer comes from the desktop that the background broker still holds;
  // the agent's count stays at one session.
  Exit again = run({"connect", "PC1"});
  EXPECT_EQ(again.Out, "connected PC1 already connected\n");
  EXPECT_EQ(agent().Sessions(), 1);

  Exit off = run({"disconnect", "PC1"});
  EXPECT_EQ(off.Status, 0) << off.Err;
  EXPECT_EQ(off.Out, "disconnected\n");
  // The agent sees the end in its own time, so the test waits for it instead of checking at once.
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == 1; }));
  auto log = Connections(profile_);
  // Two connects leave one entry, since an entry belongs to a session and is written when it
  // closes.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Via, "relay");
  EXPECT_EQ(log[0].Address, "");
  EXPECT_EQ(log[0].Result, "ok");
  EXPECT_EQ(run({"status", "PC1"}).Out, "disconnected\n");
}

TEST_F(ConnectProgramTest, ConnectsOnTheLANWithTheLANRight) {
  computer({.Rights = testing::kAllAIRights});
  Exit r = run({"connect", "PC1", "--lan", agent().Address()});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "connected PC1 via LAN\n");
  EXPECT_EQ(run({"disconnect", "PC1"}).Out, "disconnected\n");
  auto log = Connections(profile_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Via, "lan");
  EXPECT_EQ(log[0].Address, agent().Address());
  EXPECT_EQ(log[0].Result, "ok");
}

TEST_F(ConnectProgramTest, AGrantWithoutPictureDialsNothing) {
  // Clears one bit and leaves the other rights, so the refusal can only concern Picture; it comes
  // before any dial.
  computer({.Rights = testing::kAllAIRights & ~relay::kAIRightPicture});
  Exit r = run({"connect", "PC1"});
  EXPECT_EQ(r.Status, 1);
  // Compares what follows the first line. Without a line break, npos + 1 wraps to 0 and the whole
  // text is compared.
  EXPECT_EQ(r.Err.substr(r.Err.find('\n') + 1), "this AI account does not have Picture access\n");
  EXPECT_EQ(agent().Agent().Connections(), 0);
}

TEST_F(ConnectProgramTest, ADesktopTheReaderEndsIsDisconnected) {
  computer();
  ASSERT_EQ(run({"connect", "PC1"}).Status, 0);
  proto::Status refusal;
  // A nonzero status makes the client's reader stop and close the session.
  refusal.Code = 1;
  ASSERT_TRUE(agent().Send(refusal));
  // Without this wait, status could run while the desktop is still closing.
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == 1; }));
  Exit status = run({"status", "PC1"});
  EXPECT_EQ(status.Status, 0);
  EXPECT_EQ(status.Out, "disconnected\n");
}

TEST_F(ConnectProgramTest, KillingTheClientDuringTheWaitClosesTheDesktop) {
  // With no ready status from the agent, connect stays in its wait until it is killed.
  computer({.Agent = {.Ready = std::nullopt}});
  testing::Child connecting({"connect", "PC1"}, env());
  // The session exists by now, so the kill lands after the dial.
  ASSERT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Sessions() == 1; }));
  connecting.Signal(SIGKILL);
  EXPECT_EQ(connecting.Wait().Status, 128 + SIGKILL);
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == 1; }));
  EXPECT_EQ(run({"status", "PC1"}).Out, "disconnected\n");
}

}  // namespace
}  // namespace quarn::remote_client_ai
