/*
 * Drives DialUpdate against a fake agent that records the protocol name and open frame of each
 * stream. The tests cover the direct route, the relayed route with its companion stream, an agent
 * that offers the session protocol alone, and options that are refused before a connection is
 * made. The fixture supplies options with a pin store in a temporary directory and collects the
 * keys reported through OnVerifiedPeer.
 */
#include "internal/transport/update_conn.h"

#include <gtest/gtest.h>

#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::transport {
namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using testing::FakeAgent;
using testing::FakeAgentOptions;

class UpdateConnTest : public ::testing::Test {
 protected:
  DialOptions options(const FakeAgent& agent) {
    DialOptions o;
    o.Address = agent.Address();
    // Having a pin store is what makes the route count as checked; the refusal tests take it away
    // or switch TLS off.
    o.Pins = std::make_shared<Pins>(tmp_ / "fingerprints");
    o.OnVerifiedPeer = [this](const std::string& key) {
      verified_.push_back(key);
      return base::Ok();
    };
    return o;
  }

  testkit::TempDir tmp_;
  std::vector<std::string> verified_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(UpdateConnTest, DirectRouteOpensOneMainStream) {
  FakeAgent agent;
  auto conn = DialUpdate(bg_, "status", options(agent));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Companion, nullptr);
  EXPECT_EQ((*conn)->AgentKey, agent.Key());
  EXPECT_TRUE(verified_.empty());  // only a companion stream is reported

  auto ch = agent.Next();
  ASSERT_TRUE(ch);
  EXPECT_EQ((*ch)->Protocol(), "quarn-remote-update/1");
  // The exact encoding is compared, so a renamed or added field in the open frame fails here.
  EXPECT_EQ(base::json::Encode((*ch)->UpdateOpen()), R"({"role":"main","request":"status"})");
  EXPECT_EQ(agent.Connections(), 1);

  // The agent's state arrives on the main stream, which has no deadline left.
  updatewire::State state;
  ASSERT_TRUE(updatewire::ReadJSON(*(*conn)->Main, updatewire::kState, state));
  EXPECT_EQ(state.Current, "ready");

  ASSERT_TRUE((*conn)->Close());
  EXPECT_TRUE((*ch)->WaitClosed());
  // A second close has nothing left to close and says so.
  const base::Status again = (*conn)->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrClosed)) << again.error().Message();
}

TEST_F(UpdateConnTest, RelayedRouteOpensTheCompanionFirst) {
  FakeAgent agent;
  // Filled by the hook in the order of its calls, which is the order in which the streams are
  // opened.
  std::vector<ChannelRole> roles;
  DialOptions o = options(agent);
  o.Channel = [&](const base::Context& ctx, ChannelRole role) {
    roles.push_back(role);
    return base::DialTCP(ctx, agent.Address());
  };
  // The options are passed as a copy, so they can be given another hook further down and used
  // again.
  auto conn = DialUpdate(bg_, "update", o);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(roles, (std::vector<ChannelRole>{ChannelRole::kVideo, ChannelRole::kControl}));
  ASSERT_NE((*conn)->Companion, nullptr);
  // Two streams were checked but one key is listed: the companion reports it and the main stream
  // does not.
  EXPECT_EQ(verified_, std::vector<std::string>{(*conn)->AgentKey});
  auto companion = agent.Next();
  auto main = agent.Next();
  ASSERT_TRUE(companion && main);
  // The companion's empty request is left out of the JSON altogether.
  EXPECT_EQ(base::json::Encode((*companion)->UpdateOpen()), R"({"role":"companion"})");
  EXPECT_EQ((*main)->UpdateOpen().Request, "update");

  // The main stream failing closes the companion before the error returns.
  const base::Error refused("relay refused the channel");
  o.Channel = [&](const base::Context& ctx, ChannelRole role) -> base::Result<base::StreamPtr> {
    // The companion asks first, as kVideo, and gets its stream; only the main stream's request is
    // turned down.
    if (role == ChannelRole::kControl) return base::Fail(refused);
    return base::DialTCP(ctx, agent.Address());
  };
  auto failed = DialUpdate(bg_, "update", o);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), refused));
  // The first dial's two connections were already taken above, so the next one is the companion of
  // the failed dial.
  auto orphan = agent.Next();
  ASSERT_TRUE(orphan);
  EXPECT_TRUE((*orphan)->WaitClosed());
}

TEST_F(UpdateConnTest, AgentThatOnlyKnowsSessionsIsTooOld) {
  FakeAgentOptions ao;
  // With only a session protocol on offer, the update protocol name finds no match, and the dial
  // reports this as its own error.
  ao.ALPN = {"quarn-remote/48"};
  FakeAgent agent(ao);
  auto conn = DialUpdate(bg_, "status", options(agent));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrUpdateTooOld)) << conn.error().Message();
  EXPECT_EQ(conn.error().Message(),
            "This agent is too old to be updated from the viewer. Update it by hand once; later "
            "updates can come from the viewer.");
}

TEST_F(UpdateConnTest, RefusesRoutesWithoutACheckedKey) {
  FakeAgent agent;
  const std::string want = "the update channel requires TLS and a fingerprint store";
  DialOptions o = options(agent);
  // The pin store is still set here: it does not make up for missing TLS.
  o.DebugNoTLS = true;
  auto r = DialUpdate(bg_, "status", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), want);
  o = options(agent);
  // Without the store none of the accepted ways to check the key is left.
  o.Pins.reset();
  r = DialUpdate(bg_, "status", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), want);
  o = options(agent);
  // This error is looked at before the key rule and comes back as it is, although the pin store
  // would pass.
  o.HomeError = base::Error("membership unreadable");
  r = DialUpdate(bg_, "status", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "membership unreadable");
  // No refusal above reached the network.
  EXPECT_EQ(agent.Connections(), 0);
}

}  // namespace
}  // namespace quarn::transport
