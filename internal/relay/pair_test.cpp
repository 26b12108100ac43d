/*
 * Runs the viewer's relayed channels end to end between a fake agent and a fake relay that bridges
 * to it. In the fixture tests start() has to come first, because it creates the relay and the
 * logged-in viewer that Pair, Viewer::Connect, dataPair and syncRoute then work with. The relay is
 * steered through option hooks: Answer covers the connect request, Reply the first answer to a
 * hello, and Ready the message after it. Tests then compare error texts exactly or by substring,
 * and look at the requests, hellos and data sockets the relay recorded.
 */
#include "internal/relay/pair.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>

#include "internal/proto/core_messages.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/viewer_internal.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/testkit/results.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
using testing::ConfigFor;
using testing::FakeRelayHello;
using testing::FakeViewerRelay;
using testing::FakeViewerRelayOptions;
using testing::ViewerKey;
using transport::testing::FakeAgent;
namespace json = base::json;

// Members are destroyed in reverse order, so the fixture lets go of the viewer before the relay
// goes, and the relay goes before the agent it bridges to.
class PairTest : public ::testing::Test {
 protected:
  // Logs a viewer in to a fresh relay. ASSERT_TRUE needs a function returning void, so the results
  // are handed over in relay_ and viewer_. A second call in the same test replaces both, which the
  // table test below relies on for each of its cases.
  void start(FakeViewerRelayOptions o = {}, std::chrono::milliseconds ready = 5s) {
    o.Agent = agent_.Address();
    relay_ = std::make_unique<FakeViewerRelay>(std::move(o));
    ViewerConfig c = ConfigFor(*relay_, key_);
    c.Limits.Ready = ready;
    // Read once, at login: a test that wants another value has to set late_refusal_ before it
    // calls start().
    c.Limits.LateRefusal = late_refusal_;
    auto v = Login(base::Context::Background(), c);
    ASSERT_TRUE(v) << testkit::ErrorText(v);
    viewer_ = *v;
  }

  // The wait for ready is the product's unless a test waits one out.
  DataRoute route(std::chrono::nanoseconds ready = 20s) {
    // Builds the route by hand, so dataPair and syncRoute can be tested without a connect request.
    return {ParseViewerString(relay_->ViewerString()).value(), key_.ID, agent_.Key(), "s1", ready};
  }

  FakeAgent agent_;
  ViewerKey key_;
  std::unique_ptr<FakeViewerRelay> relay_;
  std::shared_ptr<Viewer> viewer_;
  // How long a failed pair waits for the relay to give a reason on the control connection. Kept
  // short here, since a test without such a reason has to sit it out.
  std::chrono::nanoseconds late_refusal_ = 500ms;
};

TEST_F(PairTest, DialsASessionThroughTheRelay) {
  start();
  Pair pair(viewer_, agent_.Key());
  // Sync does not connect by itself. Until a channel has been asked for there is no route, and it
  // fails at once with its own error.
  EXPECT_EQ(testkit::ErrorText(pair.Sync(base::Context::Background(), 1)),
            ErrRouteNotReady.Message());

  testkit::TempDir tmp;
  transport::DialOptions o;
  o.Pins = std::make_shared<transport::Pins>(tmp / "fingerprints");
  o.Address = "relay-agent";
  o.Hello.Hostname = "viewer-host";
  o.Hello.Codecs = {proto::Codec::kH264};
  o.Limits.RelayedHandshake = 5s;
  std::vector<std::string> channels;
  o.Channel = [&](const base::Context& ctx,
                  proto::ChannelRole role) -> base::Result<base::StreamPtr> {
    // The flag picks the channel: true for video, false for control.
    auto s = pair.Channel(ctx, role == proto::ChannelRole::kVideo);
    if (s) {
      // Both ends of a relayed channel are named by the relay.
      EXPECT_EQ((*s)->RemoteAddr().Network, "relay");
      EXPECT_EQ((*s)->RemoteAddr().Address, ParseViewerString(relay_->ViewerString())->Address());
      // The stream interface does not show the session or the peer, so the concrete relay
      // connection is looked up. If the cast failed, an empty name would be recorded and the
      // comparison of the channel list below would fail too.
      auto* conn = dynamic_cast<Conn*>(s->get());
      EXPECT_TRUE(conn != nullptr && conn->RelayPeer() == agent_.Key());
      channels.push_back(conn != nullptr ? conn->Session() : "");
    }
    return s;
  };
  // The sync channel goes through the same pair, which gets its route from the connect made for
  // the first two channels.
  o.SyncChannel = [&](const base::Context& ctx, std::uint64_t attempt) {
    return pair.Sync(ctx, attempt);
  };
  auto session = transport::Dial(base::Context::Background(), o);
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  EXPECT_EQ(session->get()->AgentHello.Hostname, "agent-host");
  // Both channels carry the same session name, so a single connect served the two of them.
  EXPECT_EQ(channels, (std::vector<std::string>{"s1", "s1"}));
  // A pair hands each channel out once; asking for video again is an error and not a second
  // stream.
  EXPECT_EQ(testkit::ErrorText(pair.Channel(base::Context::Background(), true)),
            ErrChannelTaken.Message());
  // One socket for control and one for video: the refused request above opened none.
  EXPECT_EQ(relay_->DataSockets(), 2);

  // The route stays for sync channels after the pair handed its channels out.
  pair.Close();
  auto sync = pair.Sync(base::Context::Background(), 3);
  ASSERT_TRUE(sync) << testkit::ErrorText(sync);
  auto* conn = dynamic_cast<Conn*>(sync->get());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Attempt(), 3u);
  auto hellos = relay_->Hellos();
  EXPECT_EQ(hellos.back().JSON["channel"], "sync");
  // The attempt travels as a decimal string in the hello: the number 3 passed to Sync becomes "3",
  // while Attempt() gives it back as a number.
  EXPECT_EQ(hellos.back().JSON["attempt"], "3");
  EXPECT_EQ(hellos.back().JSON["session"], "s1");
  (*session)->Close();
}

// The wait for the relay's ready bounds only the opening: a session lives on
// past it, on both channels.
TEST_F(PairTest, ASessionOutlivesTheWaitForReady) {
  start({}, 3s);
  Pair pair(viewer_, agent_.Key());
  testkit::TempDir tmp;
  transport::DialOptions o;
  o.Pins = std::make_shared<transport::Pins>(tmp / "fingerprints");
  o.Address = "relay-agent";
  o.Hello.Codecs = {proto::Codec::kH264};
  o.Limits.RelayedHandshake = 5s;
  o.Channel = [&](const base::Context& ctx, proto::ChannelRole role) {
    return pair.Channel(ctx, role == proto::ChannelRole::kVideo);
  };
  auto session = transport::Dial(base::Context::Background(), o);
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  // The agent's ends may arrive in either order, so they are filed by role and not by position.
  std::map<proto::ChannelRole, std::shared_ptr<transport::testing::FakeAgentChannel>> agent_ends;
  for (int i = 0; i < 2; ++i) {
    auto ch = agent_.Next();
    ASSERT_TRUE(ch) << testkit::ErrorText(ch);
    agent_ends[(*ch)->Role()] = *ch;
  }
  // The 4 s sleep outlasts the 3 s wait for ready given to start(), so a deadline left on either
  // socket would have fired by now.
  std::this_thread::sleep_for(4s);
  for (auto [role, peer] : {std::pair{proto::ChannelRole::kVideo, (*session)->Video},
                            {proto::ChannelRole::kControl, (*session)->Control}}) {
    // The agent sends unasked, so receiving the message needs nothing but a relayed channel that
    // is still open in that direction.
    proto::Pong pong;
    pong.ID = 7;
    ASSERT_TRUE(agent_ends[role]->Send(pong));
    auto got = peer->Receive();
    ASSERT_TRUE(got) << static_cast<int>(role) << ": " << testkit::ErrorText(got);
    EXPECT_NE(proto::MessageAs<proto::Pong>(*got), nullptr);
  }
  (*session)->Close();
}

// The relay's bridge to an agent that hung up fails its writes; the process
// that hosts it goes on.
TEST(FakeViewerRelayTest, AnAgentThatHungUpEndsOnlyItsChannel) {
  // Port 0 lets the system choose a free port, which Port() reports for the relay's agent address
  // below.
  auto listener = base::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener) << testkit::ErrorText(listener);
  // Accept fails once the listener is closed at the end of the test. That ends the loop, and the
  // jthread's destructor can join; without the close it would wait for ever.
  std::jthread hang_up([&] {
    for (;;) {
      auto s = (*listener)->Accept(base::Context::Background());
      if (!s) return;
      // Unread bytes at the close make it a reset.
      std::this_thread::sleep_for(100ms);
      (*s)->Close();
    }
  });
  FakeViewerRelay relay({.Agent = "127.0.0.1:" + std::to_string((*listener)->Port())});
  ViewerKey key;
  ViewerConfig c = ConfigFor(relay, key);
  c.Limits.Ready = 5s;
  auto viewer = Login(base::Context::Background(), c);
  ASSERT_TRUE(viewer) << testkit::ErrorText(viewer);
  Pair pair(*viewer, std::string(64, 'a'));
  const std::vector<std::uint8_t> piece(16384, 1);
  // Control goes first, then video. The second channel has to open although the agent has already
  // hung up on the first.
  for (bool video : {false, true}) {
    auto channel = pair.Channel(base::Context::Background(), video);
    ASSERT_TRUE(channel) << testkit::ErrorText(channel);
    const auto end = std::chrono::steady_clock::now() + 3s;
    // A failed write ends the loop early, and otherwise 3 s bounds it. Nothing is asserted about
    // the writes: what counts is that the process hosting the relay survives them and goes on to
    // the next channel.
    while (std::chrono::steady_clock::now() < end && base::WriteAll(**channel, piece)) {
    }
    (*channel)->Close();
  }
  (*listener)->Close();
}

TEST_F(PairTest, ARefusedConnectIsKeptWithoutASecondConnect) {
  // The refusal answers the connect request itself, so it concerns the pair as a whole and not one
  // of its channels.
  start({.Answer = [](const json::Value&) {
    return std::optional(std::vector<json::Value>{
        {{"type", "error"}, {"code", "denied"}, {"agent", std::string(64, 'c')}}});
  }});
  Pair pair(viewer_, agent_.Key());
  EXPECT_EQ(testkit::ErrorText(pair.Channel(base::Context::Background(), false)),
            "relay refused: denied");
  // The other channel gets the stored refusal, word for word.
  EXPECT_EQ(testkit::ErrorText(pair.Channel(base::Context::Background(), true)),
            "relay refused: denied");
  // The first call takes the one expected request off the queue; the second then waits 100 ms to
  // see that no other follows.
  ASSERT_TRUE(relay_->NextRequest());
  EXPECT_FALSE(relay_->NextRequest(100ms)) << "a second connect";
  // Being refused one agent does not end the viewer's login.
  EXPECT_FALSE(viewer_->Done().Done());
}

TEST_F(PairTest, ASessionErrorOutranksTheFailedDataSockets) {
  // The relay refuses the control channel and says why on the control
  // connection, naming the session; the pair's own error is not reported.
  // The wait for that reason ends when it comes: it may be long here.
  late_refusal_ = 10s;
  // Ready runs for each data socket. Video is let through; for control the session error is pushed
  // on the control connection before the socket itself is refused. The two codes differ,
  // "capacity" and "unavailable", so the text shows which error was reported.
  start({.Ready = [this](const FakeRelayHello& h) -> std::optional<json::Value> {
    if (h.JSON.value("channel", "") != "control") return json::Value{{"type", "ready"}};
    EXPECT_TRUE(relay_->Push({{"type", "error"}, {"code", "capacity"}, {"session", "s1"}}));
    return json::Value{{"type", "error"}, {"code", "unavailable"}};
  }});
  auto pair = viewer_->Connect(base::Context::Background(), agent_.Key());
  EXPECT_EQ(testkit::ErrorText(pair), "relay refused: capacity");
  // An error for a session nobody waits for any more is dropped.
  ASSERT_TRUE(relay_->Push({{"type", "error"}, {"code", "capacity"}, {"session", "s1"}}));
  EXPECT_FALSE(viewer_->Done().WaitFor(200ms));
}

// The same refusal of control as in the test before, but with nothing pushed for the session.
// After the 500 ms wait for a reason, Connect falls back to the pair's error, which is searched as
// a substring because it may hold more than the one line.
TEST_F(PairTest, AFailedPairWithoutASessionErrorReportsItsOwnError) {
  start({.Ready = [](const FakeRelayHello& h) -> std::optional<json::Value> {
    if (h.JSON.value("channel", "") != "control") return json::Value{{"type", "ready"}};
    return json::Value{{"type", "error"}, {"code", "unavailable"}};
  }});
  auto pair = viewer_->Connect(base::Context::Background(), agent_.Key());
  EXPECT_NE(testkit::ErrorText(pair).find("relay refused: unavailable"), std::string::npos)
      << testkit::ErrorText(pair);
}

TEST_F(PairTest, ReadyOnlyOnVideoFailsThePairAndClosesVideo) {
  start({.Ready = [](const FakeRelayHello& h) -> std::optional<json::Value> {
    if (h.JSON.value("channel", "") == "video") return json::Value{{"type", "ready"}};
    // Returning nothing means the relay sends nothing: control has its first reply but never
    // becomes ready, so the route's 3 s run out.
    return std::nullopt;
  }});
  auto pair = dataPair(base::Context::Background(), route(3s));
  ASSERT_FALSE(pair);
  // One line: the control socket's time-out; video was fine, and closed.
  EXPECT_EQ(pair.error().Message(), base::ErrTimeout.Message());
}

TEST_F(PairTest, DataSocketsMustAnswerOkThenReady) {
  // A null Reply or Ready leaves the relay's own behaviour in place. Want is searched for within
  // the error text.
  struct Case {
    const char* Name;
    std::function<json::Value(const FakeRelayHello&, json::Value)> Reply;
    std::function<std::optional<json::Value>(const FakeRelayHello&)> Ready;
    std::string Want;
  };
  auto control = [](const FakeRelayHello& h) { return h.JSON.value("channel", "") == "control"; };
  std::vector<Case> cases = {
      {"control refused",
       [&](const FakeRelayHello& h, json::Value v) {
         return control(h) ? json::Value{{"type", "error"}, {"code", "capacity"}} : v;
       },
       nullptr, "relay refused: capacity"},
      {"another first reply",
       [&](const FakeRelayHello& h, json::Value v) {
         if (control(h)) v["type"] = "wait";
         return v;
       },
       nullptr, "relay sent an unexpected data reply"},
      {"another message before ready", nullptr,
       [&](const FakeRelayHello& h) -> std::optional<json::Value> {
         // Video gets a proper "ready", so control's "hold" is the only wrong message in this
         // case.
         return json::Value{{"type", control(h) ? "hold" : "ready"}};
       },
       "relay sent an unexpected message before ready"},
  };
  for (const auto& c : cases) {
    FakeViewerRelayOptions o;
    if (c.Reply) {
      o.Reply = [&](const FakeRelayHello& h, json::Value v) -> std::optional<json::Value> {
        // Only the data sockets are tampered with. The login made by start() passes through the
        // same hook and would fail if its reply were changed.
        if (h.Role != "viewer_data") return v;
        return c.Reply(h, std::move(v));
      };
    }
    o.Ready = c.Ready;
    start(o);
    auto start_time = std::chrono::steady_clock::now();
    auto pair = dataPair(base::Context::Background(), route());
    // The video task, cancelled by the failure, may add its own line first.
    EXPECT_NE(testkit::ErrorText(pair).find(c.Want), std::string::npos)
        << c.Name << ": " << testkit::ErrorText(pair);
    // The failing channel cancels the other at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 5s) << c.Name;
  }
}

TEST_F(PairTest, SyncRouteChecksItsAttemptAndTheRelaysAnswer) {
  start({.Reply = [](const FakeRelayHello& h, json::Value v) -> std::optional<json::Value> {
    if (h.JSON.value("channel", "") == "sync") v["fingerprint"] = std::string(64, 'd');
    return v;
  }});
  SyncDialer sync = syncRoute(route());
  // Counted after syncRoute, which only prepares the dialer. Attempt 0 has to be turned down
  // before anything is sent, so the count must not move.
  int hellos = static_cast<int>(relay_->Hellos().size());
  EXPECT_EQ(testkit::ErrorText(sync(base::Context::Background(), 0)), "invalid sync attempt");
  EXPECT_EQ(static_cast<int>(relay_->Hellos().size()), hellos) << "attempt 0 dialled";
  // Attempt 1 is valid and does reach the relay, whose altered fingerprint then makes the reply
  // unacceptable.
  EXPECT_EQ(testkit::ErrorText(sync(base::Context::Background(), 1)),
            "relay sent an unexpected sync reply");
}

}  // namespace
}  // namespace quarn::relay
