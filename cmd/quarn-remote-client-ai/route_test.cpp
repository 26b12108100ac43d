// The ways to an agent in their order, with the LAN search and the TCP
// connector replaced; the sessions are real TLS to fake agents on loopback,
// directly or through the fake relay.
#include "cmd/quarn-remote-client-ai/route.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/discovery.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "internal/base/base64.h"
#include "internal/testkit/results.h"
#include "internal/transport/fake_agent.h"

namespace quarn::remote_client_ai {
namespace {

using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeAgent;

// Binds port 0 so the system picks a free port, then closes the listener. The result is a loopback
// address with nothing listening, where a dial fails at once instead of waiting for a timeout.
std::string unusedAddress() {
  auto l = base::ListenTCP("127.0.0.1", 0);
  std::string address = "127.0.0.1:" + std::to_string((*l)->Port());
  (void)(*l)->Close();
  return address;
}

// Each test starts computer() first, because route() looks up "PC1" in the gateway it saves and
// remember() reads the agent's key from it. dial() then runs against the replaced connector, and
// tried() shows which addresses were attempted and in what order.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    // The profile shares the fixture's pool, so TearDown and the tests can act on the very
    // connections the route uses.
    profile_.Relays = pool_;
    // Loopback is dialled; any other name is out of reach.
    settings_.ConnectTCP = [this](const base::Context& ctx,
                                  const std::string& address) -> base::Result<base::StreamPtr> {
      {
        std::lock_guard lock(mu_);
        // Recorded before the reach check below, so an address that cannot be dialled still shows
        // up in tried().
        tried_.push_back(address);
      }
      if (!address.starts_with("127.0.0.1:")) return base::Fail(base::ErrTimeout);
      return base::DialTCP(ctx, address);
    };
    // Captures the fixture, not the list, so a test may fill discovered_ at any time before the
    // search runs.
    settings_.LANAddresses = [this](const base::Context&, const relay::AgentInfo&) {
      return discovered_;
    };
  }
  // Runs before the members are destroyed, so the pool is closed while the fake computer and its
  // relay still exist.
  void TearDown() override { pool_->Close(); }

  // A second call replaces the earlier computer and saves the new one's gateway in the same
  // profile.
  StillComputer& computer(StillComputerOptions o = {.Rights = testing::kAllAIRights}) {
    computer_ = std::make_unique<StillComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    return *computer_;
  }
  // A failed lookup or route is recorded as a test failure and yields null.
  std::shared_ptr<AgentRoute> route() {
    auto found = FindComputer(base::Context::Background(), profile_, "PC1", "");
    EXPECT_TRUE(found) << testkit::ErrorText(found);
    if (!found) return nullptr;
    auto r = Route(profile_, found->Gateway, found->Viewer, found->Machine, settings_);
    EXPECT_TRUE(r) << testkit::ErrorText(r);
    return r ? *r : nullptr;
  }
  // Logs a successful LAN connection under this agent's ID. The address is free to choose, so a
  // test can plant one where another agent, or nobody, answers.
  void remember(const std::string& address) {
    LogConnection(profile_, ConnectionEntry{.Start = 1,
                                            .End = 2,
                                            .Computer = "PC1",
                                            .ID = ShortID(computer_->Agent().Key()),
                                            .Via = "lan",
                                            .Address = address,
                                            .Result = "ok"});
  }
  std::vector<std::string> tried() {
    std::lock_guard lock(mu_);
    return tried_;
  }
  // An empty `lan` leaves the choice of way to the route; a non-empty one is the only address
  // tried.
  base::Result<std::shared_ptr<transport::Session>> dial(AgentRoute& r, std::string lan = "") {
    return r.Dial(base::Context::Background(), proto::SessionKind::kDesktop, lan);
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testing::PrivateHome home_;
  Profile profile_;
  std::shared_ptr<RelayPool> pool_ = std::make_shared<RelayPool>(base::Context::Background());
  std::unique_ptr<StillComputer> computer_;
  RouteSettings settings_;
  std::vector<std::string> discovered_;
  // Guards tried_, which the connector appends to and tried() copies.
  std::mutex mu_;
  std::vector<std::string> tried_;
};

// Covers both ways a remembered address goes stale: a different agent answers there, or nothing
// does. Neither may end the attempt, which must go on to the relay.
TEST_F(RouteTest, ARememberedAddressWithoutThisAgentIsPassedOver) {
  FakeAgent other;
  for (const std::string& remembered : {other.Address(), unusedAddress()}) {
    SCOPED_TRACE(remembered);
    computer();
    remember(remembered);
    // Drops the addresses of the previous round, which would otherwise lead the list compared
    // below.
    tried_.clear();
    auto r = route();
    auto session = dial(*r);
    ASSERT_TRUE(session) << testkit::ErrorText(session);
    EXPECT_EQ(r->Via(), "relay");
    EXPECT_EQ(r->Address(), "");
    // Then the LAN search, which found nothing: the computer's name.
    EXPECT_EQ(tried(), (std::vector<std::string>{remembered, "PC1.local:4771"}));
    (*session)->Close();
    // Empties the pool before the next round puts another computer in this one's place.
    pool_->Reconcile({});
  }
}

// A refusal comes from the right agent, so it is a final answer, unlike a stale address: no
// further address and no relay may be tried after it.
TEST_F(RouteTest, AnAgentThatRefusesTheSessionEndsTheAttempt) {
  StillComputerOptions o{.Rights = testing::kAllAIRights};
  o.Agent.Agent.Refuse = [](const proto::Hello&) {
    return std::optional(transport::testing::FakeAgentOpening::Answer(1, "busy"));
  };
  computer(std::move(o));
  const std::string at = computer_->Agent().Address();
  // The route is made before the address is logged, so the first dial below also shows that the
  // log is read when dialling, not when the route is built.
  auto r = route();
  // At the remembered address, and at the address given.
  remember(at);
  EXPECT_EQ(testkit::ErrorText(dial(*r)), "agent refused (1): busy");
  EXPECT_EQ(testkit::ErrorText(dial(*r, at)), "agent refused (1): busy");
  const std::string nowhere = unusedAddress();
  // Only the failure matters here, not its text, which depends on the socket error.
  EXPECT_NE(testkit::ErrorText(dial(*r, nowhere)), "<no error>");
  // One attempt for each of the three dials. The last one does not fall back to `at`, although
  // that address is remembered and works.
  EXPECT_EQ(tried(), (std::vector<std::string>{at, at, nowhere}));
  EXPECT_EQ(computer_->Relay().DataSockets(), 0) << "the relay is not tried";
  // No session was opened, so the route names no way.
  EXPECT_EQ(r->Via(), "");
}

TEST_F(RouteTest, TheLANAddressesAreTriedInOrder) {
  computer();
  const std::string nowhere = unusedAddress();
  // The dead address comes first, so success proves that the search goes on to the second entry.
  discovered_ = {nowhere, computer_->Agent().Address()};
  auto r = route();
  auto session = dial(*r);
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  // The computer's own name is not dialled either: a LAN address that works ends the search.
  EXPECT_EQ(r->Via(), "lan");
  EXPECT_EQ(r->Address(), computer_->Agent().Address());
  // The control channel goes where the video channel went.
  EXPECT_EQ(tried(), (std::vector<std::string>{nowhere, computer_->Agent().Address(),
                                               computer_->Agent().Address()}));
}

TEST_F(RouteTest, WithoutTheLANRightOnlyTheRelayIsTried) {
  // Clears the LAN bit alone and leaves the other rights as they were.
  computer({.Rights = testing::kAllAIRights & ~relay::kAIRightLAN});
  // With this entry and the remembered address below, two LAN ways are on offer, so an empty
  // tried() shows that the missing right rules out both, and the name as well.
  discovered_ = {"192.0.2.1:4771"};
  auto r = route();
  remember(computer_->Agent().Address());
  auto session = dial(*r);
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  EXPECT_EQ(r->Via(), "relay");
  EXPECT_TRUE(tried().empty());
}

// A final dot is dropped, and ".local" is added only when no other dot remains: "pc1." gives
// "pc1.local", while "office.example." keeps its own domain. Names with a space, colon, slash or
// bracket, and names with nothing left, give an empty address.
TEST_F(RouteTest, AComputerIsTriedByItsNameOnlyWhenItCanBeAHostName) {
  struct Case {
    std::string Name, Want;
  };
  for (const Case& c : std::vector<Case>{{"pc1.", "pc1.local:4771"},
                                         {"office.example.", "office.example:4771"},
                                         {"pc1.local", "pc1.local:4771"},
                                         {"pc 1", ""},
                                         {"pc:1", ""},
                                         {"a/b", ""},
                                         {"[pc]", ""},
                                         {"", ""},
                                         {".", ""}}) {
    EXPECT_EQ(NameAddress(c.Name), c.Want) << c.Name;
  }
}

TEST_F(RouteTest, AnOlderAgentNeedsAnUpdate) {
  // The agent offers no ALPN protocol, which makes the handshake fail as a mismatch. Without the
  // LAN right the dial goes through the relay.
  computer({.Agent = {.Agent = {.ALPN = {}}},
            .Rights = testing::kAllAIRights & ~relay::kAIRightLAN,
            .AgentVersion = "1.2.3 (build 7)"});
  // Set before route(), which hands the settings over.
  settings_.OwnRelease = "2.0.0";
  auto r = route();
  // Dial turns the mismatch into advice built from both releases, while DialRoute below returns
  // the bare protocol error.
  EXPECT_EQ(testkit::ErrorText(dial(*r)),
            "This computer runs Quarn Zirare 1.2.3 and needs an update (you have 2.0.0).");
  EXPECT_EQ(testkit::ErrorText(
                r->DialRoute(base::Context::Background(), proto::SessionKind::kDesktop, "")),
            transport::ErrProtocolMismatch.Message());
}

TEST_F(RouteTest, VersionMessages) {
  struct Case {
    std::string Agent, Own, Want;
  };
  for (const Case& c : std::vector<Case>{
           {"1.2.3 (build 7)", "2.0.0",
            "This computer runs Quarn Zirare 1.2.3 and needs an update (you have 2.0.0)."},
           {"v9.1.0", "0.70.1",
            "This computer runs Quarn Zirare v9.1.0; update quarn-remote-client-ai (you have "
            "0.70.1)."},
           {"banana", "0.70.1",
            "This computer runs another version of Quarn Zirare; update both sides to the same "
            "release (you have 0.70.1)."},
           {"0.70.1", "0.70.1",
            "This computer runs another version of Quarn Zirare; update both sides to the same "
            "release (you have 0.70.1)."},
       }) {
    EXPECT_EQ(UpdateMessage(c.Agent, c.Own), c.Want) << c.Agent;
  }
}

TEST_F(RouteTest, ARenewedCertificateServesTheChannelsOpenedAfterIt) {
  computer();
  auto r = route();
  // Kept as a copy, to compare with after each refused change and with what the agent receives at
  // the end.
  const base::Bytes first = r->Certificate().CertDER();
  // Another grant is refused and changes nothing.
  for (auto edit : std::vector<std::function<void(relay::AIGrant&)>>{
           [](relay::AIGrant& g) { g.Name = "someone else"; },
           [](relay::AIGrant& g) { g.Targets.push_back("m:" + std::string(64, 'b')); },
           [](relay::AIGrant& g) { g.Rights &= ~relay::kAIRightLAN; }}) {
    // Starts again from the current credentials each time, so a round differs from the accepted
    // grant in one field only: name, targets or rights.
    relay::Credentials other = r->Viewer()->Current();
    edit(*other.AI);
    base::Status st = r->SetCertificate(other);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "this AI grant changed; reconnect for a new approval");
    EXPECT_EQ(r->Certificate().CertDER(), first);
  }
  // So is a certificate that does not parse.
  relay::Credentials broken = r->Viewer()->Current();
  broken.Certificate = {0x30, 0x03, 0x02, 0x01};
  EXPECT_FALSE(r->SetCertificate(broken));
  EXPECT_EQ(r->Certificate().CertDER(), first);

  // Opened before the renewal, so its video channel must present the first certificate.
  auto session = dial(*r, computer_->Agent().Address());
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  relay::Credentials renewed = r->Viewer()->Current();
  auto identity = Identity(profile_);
  ASSERT_TRUE(identity);
  // Issued for the same public key, so only the certificate changes and the grant stays as it was.
  renewed.Certificate = computer_->Relay().Issue(base::Base64Encode(identity->SPKI));
  // If both certificates were equal, the comparisons at the end would prove nothing.
  ASSERT_NE(renewed.Certificate, first);
  ASSERT_TRUE(r->SetCertificate(renewed));
  // Opened on the session that already exists, which must pick up the renewed certificate without
  // a new dial.
  auto sync = (*session)->DialSync(base::Context::Background());
  ASSERT_TRUE(sync) << testkit::ErrorText(sync);

  // Keyed by role, so the result does not depend on which channel Next() returns first. A role
  // that never arrived reads as empty bytes and fails its comparison.
  std::map<proto::ChannelRole, base::Bytes> presented;
  for (int i = 0; i < 2; ++i) {
    auto ch = computer_->Agent().Agent().Next();
    ASSERT_TRUE(ch);
    // Stops the test here, since front() on an empty list is undefined.
    ASSERT_FALSE((*ch)->ClientCertificates().empty());
    presented[(*ch)->Role()] = (*ch)->ClientCertificates().front();
  }
  EXPECT_EQ(presented[proto::ChannelRole::kVideo], first);
  EXPECT_EQ(presented[proto::ChannelRole::kSync], renewed.Certificate);
}

}  // namespace
}  // namespace quarn::remote_client_ai
