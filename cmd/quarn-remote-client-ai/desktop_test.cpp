// Desktops opened by the broker's connect against a fake relay and a fake
// still agent on loopback; the ready wait and the keep-alive run on a fake
// clock.
#include "cmd/quarn-remote-client-ai/desktop.h"

#include <gtest/gtest.h>

#include <future>

#include "cmd/quarn-remote-client-ai/desktop_broker_test_util.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "internal/proto/core_messages.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeStillAgent;

// Runs commands through the broker, as a client would, against one fake computer. A test calls
// computer() before agent() or connect(), since computer_ is null until then.
class DesktopTest : public testing::DesktopBrokerTest {
 protected:
  // Replaces the previous computer and saves its gateway in the profile that connect reads. A test
  // that loops over cases calls it again to get an agent and a relay with fresh counts.
  StillComputer& computer(StillComputerOptions o = {}) {
    computer_ = std::make_unique<StillComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    return *computer_;
  }
  FakeStillAgent& agent() { return computer_->Agent(); }

  Response run(Request req, const base::Context& ctx = base::Context::Background()) {
    // The request carries the operation twice; copying it here keeps the two equal, so tests name
    // it once.
    req.Action.Operation = req.Operation;
    return broker_->Run(ctx, req);
  }
  Response connect(std::string lan = "", const base::Context& ctx = base::Context::Background()) {
    return run(Request{.Operation = "connect", .Target = "PC1", .LAN = std::move(lan)}, ctx);
  }
  std::string status() { return run(Request{.Operation = "status", .Target = "PC1"}).Status; }
  // The open desktop of PC1.
  DesktopSession* desktop() {
    auto sel = broker_->SelectDesktop("PC1", "");
    // The pointer is borrowed: it stays good only while the broker keeps the desktop, so fetch it
    // again after a disconnect. It is null when no desktop is open.
    return sel.Found ? dynamic_cast<DesktopSession*>(sel.Found->Ops.get()) : nullptr;
  }
  // Runs connect on its own thread, for commands that wait.
  std::future<Response> connectLater(const base::Context& ctx = base::Context::Background()) {
    // The async policy forces a real thread. A deferred call would not start until get(), and a
    // test waiting for the agent's session or for a timer first would wait in vain. The context is
    // captured by copy.
    return std::async(std::launch::async, [this, ctx] { return connect("", ctx); });
  }
  // The agent's count runs over its whole life, so a test that reconnects to the same agent passes
  // the running total; the default of 1 would be met at once by an earlier session.
  bool sessionEnded(int n = 1) {
    return agent().WaitUntil([n](const FakeStillAgent& a) { return a.Ended() >= n; });
  }
};

TEST_F(DesktopTest, ConnectsOnceThroughTheRelayAndDisconnects) {
  computer();
  auto [client, client_gone] = base::WithCancel(base::Context::Background());
  Response first = connect("", client);
  EXPECT_EQ(first.Status, "connected") << first.Error;
  EXPECT_EQ(first.Detail, "via relay");
  EXPECT_EQ(first.Computer, "PC1");
  EXPECT_EQ(first.AIName, "ops/night");
  EXPECT_EQ(first.Gateway, GatewayAddress(testing::GatewayAt(computer_->Relay())));
  ASSERT_NE(desktop(), nullptr);
  EXPECT_EQ(desktop()->Route().Via(), "relay");

  // The client that connected may go: the desktop stays.
  client_gone();
  // Recording and media commands connect before each run: a connect that
  // finds the desktop open leaves nothing behind in the broker.
  const std::size_t hooks = broker_->Ctx().Pending();
  Response again = connect();
  EXPECT_EQ(again.Status, "connected");
  EXPECT_EQ(again.Detail, "already connected");
  EXPECT_EQ(broker_->Ctx().Pending(), hooks);
  EXPECT_EQ(agent().Sessions(), 1);
  // A session takes two connections, so a second dial would have made this 4.
  EXPECT_EQ(agent().Agent().Connections(), 2) << "video and control, once";

  // Both channels presented the relay-issued AI certificate.
  const base::Bytes issued = desktop()->Route().Viewer()->Current().Certificate;
  EXPECT_EQ(agent().ControlCertificates(), std::vector<base::Bytes>{issued});
  // The video channel is kept: the agent closing it would end the session.
  auto video = agent().Agent().Next();
  ASSERT_TRUE(video);
  ASSERT_FALSE((*video)->ClientCertificates().empty());
  EXPECT_EQ((*video)->ClientCertificates().front(), issued);

  // Taken before the disconnect because desktop() is null afterwards, and the check below needs
  // this very connection to show that it outlived the desktop.
  const ViewerPtr relay = desktop()->Route().Viewer();
  EXPECT_EQ(run(Request{.Operation = "disconnect", .Target = "PC1"}).Status, "disconnected");
  EXPECT_TRUE(sessionEnded());
  EXPECT_EQ(status(), "disconnected");
  // The gateway's relay connection stays for the next command.
  EXPECT_EQ(pool_->Size(), 1u);
  EXPECT_FALSE(relay->Done().Done());
  // The reader, the monitor and disconnect all closed it: one record.
  auto log = Connections(profile_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Computer, "PC1");
  EXPECT_EQ(log[0].ID, ShortID(agent().Key()));
  EXPECT_EQ(log[0].Via, "relay");
  EXPECT_EQ(log[0].Address, "");
  EXPECT_EQ(log[0].Result, "ok");
}

TEST_F(DesktopTest, OpensOnTheLANAndRemembersTheAddress) {
  computer({.Rights = testing::kAllAIRights});
  Response r = connect(agent().Address());
  EXPECT_EQ(r.Status, "connected") << r.Error;
  EXPECT_EQ(r.Detail, "via LAN");
  EXPECT_EQ(run(Request{.Operation = "disconnect", .Target = "PC1"}).Status, "disconnected");
  ASSERT_TRUE(sessionEnded());
  // Without --lan the address that worked comes first.
  r = connect();
  // This connect passed no address, so reaching the LAN again depends on what the first connect
  // remembered.
  EXPECT_EQ(r.Detail, "via LAN") << r.Error;
  // Zero after both connects: neither fell back to the relay for its data.
  EXPECT_EQ(computer_->Relay().DataSockets(), 0);
  EXPECT_EQ(run(Request{.Operation = "disconnect", .Target = "PC1"}).Status, "disconnected");
  auto log = Connections(profile_);
  ASSERT_EQ(log.size(), 2u);
  for (const ConnectionEntry& e : log) {
    EXPECT_EQ(e.Via, "lan");
    EXPECT_EQ(e.Address, agent().Address());
    EXPECT_EQ(e.Result, "ok");
  }
}

TEST_F(DesktopTest, RightsAreCheckedBeforeDialling) {
  struct Case {
    std::int64_t Rights;
    bool LAN;
    std::string Want;
  };
  // Each case clears a single bit from the full set, so the refusal can come from that right
  // alone. The LAN case also passes an address, because only a LAN dial needs that right.
  const std::vector<Case> cases = {
      {testing::kAllAIRights & ~relay::kAIRightPicture, false,
       "this AI account does not have Picture access"},
      {testing::kAllAIRights & ~relay::kAIRightLAN, true,
       "this AI account does not have LAN access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    computer({.Rights = c.Rights});
    Response r = connect(c.LAN ? agent().Address() : "");
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Error, c.Want);
    EXPECT_EQ(agent().Agent().Connections(), 0);
    EXPECT_EQ(computer_->Relay().DataSockets(), 0);
    pool_->Reconcile({});
  }
  // The LAN refusal is the dial's: its text is logged.
  auto log = Connections(profile_);
  // Two refusals but one entry: the Picture check returns before any dial is attempted and leaves
  // no record.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Result, "this AI account does not have LAN access");
}

TEST_F(DesktopTest, AnAgentThatNeverGetsReadyFailsAfterTheWaitAndIsClosed) {
  // With no ready status the agent accepts the session and then stays silent, which holds connect
  // in its ready wait.
  computer({.Agent = {.Ready = std::nullopt}});
  auto first = connectLater();
  // The first connect must have reached the agent before the second starts; otherwise the second
  // could become the one that is opening.
  ASSERT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Sessions() == 1; }));
  // Meanwhile a second connect does not dial.
  Response second = connect();
  EXPECT_EQ(second.Error, "a connection to this computer is already opening");
  EXPECT_EQ(agent().Agent().Connections(), 2);

  // The timer has to be set before the clock moves. Time advanced earlier would not count towards
  // the wait, and the exact limit below would be missed.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kReadyWait - 1ms);
  // At 14.999 of the 15 seconds connect must still be waiting; the 50 ms are real time, which the
  // fake clock does not see. The next millisecond completes the wait.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  Response r = first.get();
  EXPECT_EQ(r.Error, "the installed agent did not start its still session");
  EXPECT_TRUE(sessionEnded());
  auto log = Connections(profile_);
  ASSERT_EQ(log.size(), 1u);
  // The entry says ok although connect failed: the session itself was opened, and only the wait
  // after it ran out.
  EXPECT_EQ(log[0].Result, "ok");
  EXPECT_EQ(status(), "disconnected");

  // The key is no longer marked: the next connect dials.
  auto third = connectLater();
  ASSERT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Sessions() == 2; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kReadyWait);
  EXPECT_EQ(third.get().Error, "the installed agent did not start its still session");
}

TEST_F(DesktopTest, AnAgentOrAClientThatGoesAwayDuringTheWaitEndsIt) {
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "agent");
    computer({.Agent = {.Ready = std::nullopt}});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto pending = connectLater(ctx);
    // The ready wait has begun.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    if (client) {
      cancel();
    } else {
      agent().EndSession();
    }
    // Both ways of going give the same error. The clock is never advanced here, so it cannot come
    // from the ready wait running out.
    EXPECT_EQ(pending.get().Error, "the installed agent closed the still session");
    EXPECT_TRUE(sessionEnded());
    pool_->Reconcile({});
  }
}

TEST_F(DesktopTest, TheReaderEndsTheDesktopOnWhatItDoesNotTake) {
  auto result = [] {
    proto::AIResult r;
    r.Status = "ok";
    return r;
  };
  auto code = [](std::uint8_t code) {
    proto::Status s;
    s.Code = code;
    return s;
  };
  auto event = [](std::string kind) {
    proto::AIWorkflowEvent e;
    e.Kind = std::move(kind);
    return e;
  };
  proto::SyncState sync;
  proto::Ping unexpected;
  struct Case {
    std::string Name;
    // Pointers let one list hold different message types without slicing them. They are borrowed,
    // so the messages are locals that outlive the loop.
    std::vector<const proto::Message*> Sent;
  };
  const proto::AIResult one = result();
  const proto::Status refusal = code(1);
  const proto::AIWorkflowEvent start = event("start");
  // Replies and SyncStates each hold one item and no command is taking from them. The first
  // message fills the queue, and the second finds no room, which ends the desktop because the
  // reader never waits.
  const std::vector<Case> cases = {
      {"a second result", {&one, &one}},
      {"a status other than 0", {&refusal}},
      {"a workflow start", {&start}},
      {"a second sync state", {&sync, &sync}},
      {"a kind outside the table", {&unexpected}},
  };
  computer();
  // All cases share one agent, so the expected number of ended sessions grows by one with each
  // case.
  int sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(connect().Status, "connected");
    ++sessions;
    // Only the last message of each list ends the desktop, so the sends before it still find the
    // session open.
    for (const proto::Message* m : c.Sent) ASSERT_TRUE(agent().Send(*m));
    EXPECT_TRUE(sessionEnded(sessions));
    EXPECT_EQ(status(), "disconnected");
  }
}

TEST_F(DesktopTest, AnythingOnTheVideoChannelEndsTheDesktopWhileNothingRecords) {
  computer();
  ASSERT_EQ(connect().Status, "connected");
  auto video = agent().Agent().Next();
  ASSERT_TRUE(video);
  ASSERT_EQ((*video)->Role(), proto::ChannelRole::kVideo);
  // The same message is harmless on the control channel, where the reader drops it; here the
  // channel it arrives on decides.
  ASSERT_TRUE((*video)->Send(proto::Pong{}));
  EXPECT_TRUE(sessionEnded());
  EXPECT_EQ(status(), "disconnected");
}

TEST_F(DesktopTest, TheReaderHandsOnWithoutWaitingAndDropsPongs) {
  computer();
  ASSERT_EQ(connect().Status, "connected");
  DesktopSession* d = desktop();
  ASSERT_NE(d, nullptr);
  proto::Pong pong;
  proto::AIResult r;
  r.Status = "esc";
  proto::AIWorkflowEvent step;
  step.Kind = "step";
  step.Step = 1;
  step.Result = r;
  proto::PostitState note;
  note.Text = "hello";
  note.Version = 3;
  // A non-zero Reply marks the state as the answer to a change, so it is both queued for the
  // waiting command and kept as the current post-it.
  note.Reply = 7;
  proto::SyncState sync;
  sync.Text = "C:/inbound";
  for (const proto::Message* m :
       std::vector<const proto::Message*>{&pong, &r, &step, &step, &note, &sync}) {
    ASSERT_TRUE(agent().Send(*m));
  }
  // The sync state was sent last and one reader takes messages in order, so once it is queued the
  // earlier ones have been handled and the checks below need no waits.
  ASSERT_TRUE(agent().WaitUntil([d](const FakeStillAgent&) { return d->SyncStates.Size() == 1; }));
  EXPECT_EQ(d->Replies.TryRecv()->Status, "esc");
  // Two identical steps both stay queued; nothing merges duplicates.
  EXPECT_EQ(d->BatchResults.Size(), 2u);
  EXPECT_EQ(d->PostitReplies.TryRecv()->Reply, 7u);
  {
    std::lock_guard lock(d->PostitMu);
    ASSERT_TRUE(d->CurrentPostit);
    EXPECT_EQ(d->CurrentPostit->Version, 3u);
    // The kept copy has Reply cleared, while the queued one above still carries 7.
    EXPECT_EQ(d->CurrentPostit->Reply, 0u);
    EXPECT_TRUE(d->PostitSeen.first.Done());
  }
  EXPECT_EQ(status(), "connected");
}

TEST_F(DesktopTest, PingsEveryTwoSecondsAndEndsWithTheRelayConnection) {
  computer();
  ASSERT_EQ(connect().Status, "connected");
  auto zero_pings = [](const FakeStillAgent& a) {
    int n = 0;
    for (const auto& r : a.Received()) n += r.ZeroPing ? 1 : 0;
    return n;
  };
  // Each turn waits until the monitor sleeps again before moving the clock, or the advance could
  // be lost. The first ping is due at 2 s and the second at 4 s.
  for (int want = 1; want <= 2; ++want) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(kKeepAlive - 1ms);
    clock_.Advance(1ms);
    EXPECT_TRUE(agent().WaitUntil([&](const FakeStillAgent& a) { return zero_pings(a) == want; }));
  }
  // The agent's pongs were dropped; nothing but pings was sent.
  EXPECT_EQ(agent().Received().size(), 2u);
  EXPECT_EQ(status(), "connected");

  // The gateway's relay connection ends: the desktop closes without a tick.
  ASSERT_TRUE(computer_->Relay().DropControl());
  EXPECT_TRUE(sessionEnded());
  EXPECT_EQ(status(), "disconnected");
}

}  // namespace
}  // namespace quarn::remote_client_ai
