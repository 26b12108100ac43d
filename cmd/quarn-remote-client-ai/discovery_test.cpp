// Discovery through gateways and the broker's relay pool, against fake
// relays on loopback.
#include "cmd/quarn-remote-client-ai/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/quarn-remote-client-ai/gateway_test_util.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "internal/base/text.h"
#include "internal/relay/endpoint.h"
#include "internal/testkit/results.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using relay::testing::FakeRelayHello;
using relay::testing::FakeViewerRelay;
using relay::testing::FakeViewerRelayOptions;
using testing::ApprovingRelay;
using testing::GatewayAt;
using testing::HelloCount;
using testing::ListedComputer;

// Each has 6 + 58 = 64 digits, the length ValidFingerprint asks for. The first six make the short
// identifiers the tests expect: 3fa-9c1, b0b-0b0 and c2c-2c2.
const std::string kFingerprintPC1 = "3fa9c1" + std::string(58, '0');
const std::string kFingerprintPC1Other = "b0b0b0" + std::string(58, '1');
const std::string kFingerprintPC2 = "c2c2c2" + std::string(58, '2');

FakeViewerRelayOptions listingRelay(std::vector<json::Value> computers) {
  FakeViewerRelayOptions o = ApprovingRelay();
  o.Listing = json::Value(std::move(computers));
  return o;
}

// Replaces the answer to a viewer's hello with the given error code; hellos of other roles keep
// their normal answer. The code is captured by value because the reply runs after this function
// has returned.
FakeViewerRelayOptions refusingRelay(std::string code) {
  FakeViewerRelayOptions o = ApprovingRelay();
  o.Reply = [code](const FakeRelayHello& h, json::Value v) -> std::optional<json::Value> {
    if (h.Role != "viewer") return v;
    return json::Value{{"type", "error"}, {"code", code}};
  };
  return o;
}

// Gives each test a "default" profile in a private home, and a pool that a test opts into through
// pooled(). profile_ itself is used without a pool, so a test can compare both ways of connecting.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  // Replaces the whole saved list. Saving fewer gateways than before therefore acts as a logout of
  // those left out.
  void save(std::vector<Gateway> gateways) {
    ASSERT_TRUE(SaveProfileJSON(profile_, "account.json",
                                AccountSettings{.Gateways = std::move(gateways)}));
  }
  // The copies share pool_, so connections opened through one pooled profile are found again
  // through the next.
  Profile pooled() {
    Profile p = profile_;
    p.Relays = pool_;
    return p;
  }

  // Declared before the other members, so the home exists before SetUp opens the profile and goes
  // away after the profile and the pool.
  testing::PrivateHome home_;
  Profile profile_;
  std::shared_ptr<RelayPool> pool_ = std::make_shared<RelayPool>(base::Context::Background());
};

TEST_F(DiscoveryTest, FindComputerNamesExactlyOneComputer) {
  FakeViewerRelay a(listingRelay(
      {ListedComputer("pc1", kFingerprintPC1, "QID1"), ListedComputer("pc2", kFingerprintPC2)}));
  FakeViewerRelay b(listingRelay({ListedComputer("PC1", kFingerprintPC1Other)}));
  save({GatewayAt(a, "a"), GatewayAt(b, "b")});
  const auto bg = base::Context::Background();
  // The same answers are expected without and with the pool.
  for (const Profile& p : {profile_, pooled()}) {
    auto found = FindComputer(bg, p, "3FA-9C1", "");
    ASSERT_TRUE(found) << testkit::ErrorText(found);
    EXPECT_EQ(found->Machine.Name, "pc1");
    EXPECT_EQ(found->Gateway.Label, "a");
    ASSERT_TRUE(found->Viewer);
    // FindComputer gives back the viewers of the other gateways only; the one it returns must
    // still be connected.
    EXPECT_FALSE(found->Viewer->Done().Done());
    ReleaseViewer(p, found->Viewer);

    auto full = FindComputer(bg, p, base::text::ToUpper(kFingerprintPC2), "");
    ASSERT_TRUE(full) << testkit::ErrorText(full);
    EXPECT_EQ(full->Machine.Name, "pc2");
    ReleaseViewer(p, full->Viewer);

    // "pc1" alone would match on both relays. The via leaves only relay b, whose "PC1" matches
    // without regard to case.
    auto via = FindComputer(bg, p, "pc1", "b");
    ASSERT_TRUE(via) << testkit::ErrorText(via);
    EXPECT_EQ(via->Machine.Fingerprint, kFingerprintPC1Other);
    ReleaseViewer(p, via->Viewer);

    // Near misses: the short identifier without its "-", the same one digit short, the listed
    // quarn_id, and a fingerprint of 63 digits. Both relays answered, so the error is the plain
    // "no such computer".
    for (const std::string& nothing : {std::string("3fa9c1"), std::string("3fa-9c"),
                                       std::string("QID1"), kFingerprintPC1.substr(0, 63)}) {
      EXPECT_EQ(testkit::ErrorText(FindComputer(bg, p, nothing, "")),
                "no online computer matching that name is available to this AI account")
          << nothing;
    }
    // The labels are sorted by bytes, so "PC1" comes before "pc1" although gateway a was saved
    // first.
    EXPECT_EQ(testkit::ErrorText(FindComputer(bg, p, "PC1", "")),
              "several computers match \"PC1\"; use --via with a gateway or a full fingerprint "
              "(PC1 \u00b7 Quarn b0b-0b0 \u00b7 b, pc1 \u00b7 Quarn 3fa-9c1 \u00b7 a)");
    EXPECT_EQ(testkit::ErrorText(FindComputer(bg, p, "", "")),
              "name a computer by hostname, Quarn ID or fingerprint");
  }
  // The pool logged in once per relay for all of the pooled calls.
  EXPECT_EQ(pool_->Size(), 2u);
}

// Relay b answers with an empty listing and relay a refuses. With no match left, a's refusal is
// reported, since the computer could be behind a.
TEST_F(DiscoveryTest, FindComputerReportsTheGatewaysFaultsWhenNothingMatched) {
  FakeViewerRelay a(refusingRelay("ai_approval_required"));
  FakeViewerRelay b(listingRelay({}));
  save({GatewayAt(a, "a"), GatewayAt(b, "b")});
  EXPECT_EQ(testkit::ErrorText(FindComputer(base::Context::Background(), profile_, "pc1", "")),
            "a: this AI device needs approval");
}

TEST_F(DiscoveryTest, ListComputersKeepsTheListedAndExplainsTheFailed) {
  // Listed out of order to show the sorting. The last two have fingerprints of 63 digits and of 64
  // letters that are not hexadecimal, so they must vanish from the list without an error.
  FakeViewerRelay listing(listingRelay({ListedComputer("zeta", kFingerprintPC2),
                                        ListedComputer("Alpha", kFingerprintPC1),
                                        ListedComputer("short", std::string(63, 'a')),
                                        ListedComputer("nothex", std::string(64, 'g'))}));
  FakeViewerRelay empty(listingRelay({}));
  FakeViewerRelay approval(refusingRelay("ai_approval_required"));
  FakeViewerRelay logged_out(refusingRelay("logged_out"));
  FakeViewerRelay parent(refusingRelay("parent_logged_out"));
  struct Case {
    const char* Name;
    std::vector<Gateway> Saved;
    std::string Via;
    std::vector<std::string> Computers;
    std::string Error;
  };
  const std::vector<std::string> listed = {"Alpha \u00b7 Quarn 3fa-9c1 \u00b7 l",
                                           "zeta \u00b7 Quarn c2c-2c2 \u00b7 l"};
  // An error shows only if no gateway listed: x's refusal is lost beside l's listing, but x and y
  // together give two lines in saved order. The parent_logged_out refusal is passed over without a
  // via and reported when the via names that gateway. Without saved gateways, SelectGateways fails
  // before any relay is asked.
  std::vector<Case> cases = {
      {"one lists, one fails", {GatewayAt(listing, "l"), GatewayAt(approval, "x")}, "", listed, ""},
      {"both fail",
       {GatewayAt(approval, "x"), GatewayAt(logged_out, "y")},
       "",
       {},
       "x: this AI device needs approval\ny: this AI device needs approval"},
      {"approving viewer gone, no via", {GatewayAt(parent, "p")}, "", {}, ""},
      {"approving viewer gone, named",
       {GatewayAt(parent, "p"), GatewayAt(empty, "e")},
       "p",
       {},
       "p: the approving viewer is logged out"},
      {"empty listing", {GatewayAt(empty, "e")}, "", {}, ""},
      {"no gateways", {}, "", {}, "this AI profile needs login"},
  };
  for (const auto& c : cases) {
    save(c.Saved);
    Response r = ListComputers(base::Context::Background(), profile_, c.Via);
    EXPECT_EQ(r.Error, c.Error) << c.Name;
    EXPECT_EQ(r.Status, c.Error.empty() ? "ok" : "error") << c.Name;
    EXPECT_EQ(r.Computers, c.Computers) << c.Name;
  }
}

// DiscoverGateways succeeds as a whole while the refusal sits in the gateway's own entry. base::Is
// must see through the "p: " prefix, because ListComputers relies on it to leave such a gateway
// out.
TEST_F(DiscoveryTest, TheApprovingViewersEndStaysRecognisable) {
  FakeViewerRelay parent(refusingRelay("parent_logged_out"));
  save({GatewayAt(parent, "p")});
  auto lists = DiscoverGateways(base::Context::Background(), profile_, "");
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 1u);
  ASSERT_TRUE((*lists)[0].Err);
  EXPECT_TRUE(base::Is(*(*lists)[0].Err, ErrParentLoggedOut));
  EXPECT_FALSE((*lists)[0].Viewer);
}

TEST_F(DiscoveryTest, ThePoolLogsInOncePerRelayAndReplacesWhatEnded) {
  FakeViewerRelay relay(listingRelay({ListedComputer("pc1", kFingerprintPC1)}));
  save({GatewayAt(relay, "r")});
  const Profile p = pooled();
  {
    // Two commands run at once. The responses are declared before the threads, so they outlive
    // them, and both threads have joined at the end of the block, before the hellos are counted.
    Response first, second;
    std::jthread t1([&] { first = ListComputers(base::Context::Background(), p, ""); });
    std::jthread t2([&] { second = ListComputers(base::Context::Background(), p, ""); });
  }
  EXPECT_EQ(HelloCount(relay, "viewer"), 1);

  // The relay goes away: once the pool has seen the end, the next command
  // logs in again. A command in the moment between the drop and the pool
  // seeing it meets the old connection and reports its end.
  ASSERT_TRUE(relay.DropControl());
  // Polls for at most 500 rounds with 10 ms of sleep each, about 5 s, and stops once the second
  // login shows.
  for (int i = 0; i < 500 && HelloCount(relay, "viewer") < 2; ++i) {
    Response r = ListComputers(base::Context::Background(), p, "");
    // Either outcome is allowed while the drop is being noticed, but the status and the error text
    // must agree.
    EXPECT_EQ(r.Status == "ok", r.Error.empty()) << r.Error;
    std::this_thread::sleep_for(10ms);
  }
  // One login before the drop and one after it, however many commands the loop ran.
  EXPECT_EQ(HelloCount(relay, "viewer"), 2);
  Response r = ListComputers(base::Context::Background(), p, "");
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.Computers.size(), 1u) << r.Error;
}

TEST_F(DiscoveryTest, AFailedLoginIsRetriedByTheNextCommand) {
  FakeViewerRelayOptions o = listingRelay({ListedComputer("pc1", kFingerprintPC1)});
  // Counts the refusals left: the first viewer hello gets 1 from fetch_sub and is refused, the
  // second gets 0 and passes. The shared pointer lets copies of the lambda use one counter.
  auto refusals = std::make_shared<std::atomic<int>>(1);
  o.Reply = [refusals](const FakeRelayHello& h, json::Value v) -> std::optional<json::Value> {
    if (h.Role == "viewer" && refusals->fetch_sub(1) > 0) {
      return json::Value{{"type", "error"}, {"code", "ai_approval_required"}};
    }
    return v;
  };
  FakeViewerRelay relay(std::move(o));
  save({GatewayAt(relay, "r")});
  const Profile p = pooled();
  EXPECT_EQ(ListComputers(base::Context::Background(), p, "").Error,
            "r: this AI device needs approval");
  Response r = ListComputers(base::Context::Background(), p, "");
  EXPECT_EQ(r.Status, "ok") << r.Error;
  // The second hello shows that the pool did not hold on to the failed login and answer with it
  // again.
  EXPECT_EQ(HelloCount(relay, "viewer"), 2);
}

TEST_F(DiscoveryTest, ReadingTheGatewaysDropsTheConnectionsOfLoggedOutOnes) {
  FakeViewerRelay one(listingRelay({}));
  FakeViewerRelay two(listingRelay({}));
  save({GatewayAt(one, "one"), GatewayAt(two, "two")});
  const Profile p = pooled();
  auto lists = DiscoverGateways(base::Context::Background(), p, "");
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  // This pointer keeps the viewer object alive after the pool has let go of it, so that its end
  // can be watched below.
  ViewerPtr dropped = (*lists)[1].Viewer;
  ASSERT_TRUE(dropped);
  EXPECT_EQ(pool_->Size(), 2u);
  // Leaves out "two", which logs it out. The next command reads the settings in SelectGateways,
  // and the Reconcile there drops the connection.
  save({GatewayAt(one, "one")});
  EXPECT_EQ(ListComputers(base::Context::Background(), p, "").Status, "ok");
  EXPECT_EQ(pool_->Size(), 1u);
  // Waits up to 10 s, as the end need not be visible the moment the command returns. The viewer of
  // "one" must stay connected.
  EXPECT_TRUE(dropped->Done().WaitFor(10s));
  EXPECT_FALSE((*lists)[0].Viewer->Done().Done());
  // A gateway's client process has no pool: nothing is pooled.
  EXPECT_EQ(ListComputers(base::Context::Background(), profile_, "").Status, "ok");
  EXPECT_EQ(pool_->Size(), 1u);
}

TEST_F(DiscoveryTest, RenewalKeepsAPooledConnectionPastItsFirstCertificate) {
  FakeViewerRelay relay(listingRelay({ListedComputer("pc1", kFingerprintPC1)}));
  save({GatewayAt(relay, "r")});
  // Declared before p, so the clock outlives the pool that is given its address.
  base::FakeClock clock(std::chrono::system_clock::now());
  Profile p = profile_;
  p.Relays = std::make_shared<RelayPool>(base::Context::Background(), &clock);
  auto lists = DiscoverGateways(base::Context::Background(), p, "");
  ASSERT_TRUE(lists);
  ViewerPtr v = (*lists)[0].Viewer;
  ASSERT_TRUE(v) << (*lists)[0].Err->Message();
  const base::Bytes first = v->Current().Certificate;
  // AI certificates live 60 s from their issue and are renewed halfway.
  // The heartbeat and the renewal sleep on the clock.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // 31 s is past the halfway point of 30 s and before the end at 60 s, so the renewal falls due
  // while the first certificate is still valid.
  clock.Advance(31s);
  // Other requests, such as the listing, may come first and are passed over until the renewal
  // arrives. An empty result ends the test instead of looping on.
  for (;;) {
    auto req = relay.NextRequest();
    ASSERT_TRUE(req) << "no renewal";
    if (req->value("type", "") == "renew") break;
  }
  // The relay has the request now, but the viewer takes up the new certificate a little later, so
  // this polls for about 5 s at most.
  for (int i = 0; i < 500 && v->Current().Certificate == first; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(v->Current().Certificate, first);
  // Past the first certificate's end.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // Now 62 s in all, beyond the 60 s of the first certificate.
  clock.Advance(31s);
  Response r = ListComputers(base::Context::Background(), p, "");
  EXPECT_EQ(r.Computers.size(), 1u) << r.Error;
  // Still one hello: the listing came over the renewed connection and not over a new login.
  EXPECT_EQ(HelloCount(relay, "viewer"), 1);
  EXPECT_FALSE(v->Done().Done());
  // The test still holds v, so it can see that closing the pool ends the connection.
  p.Relays->Close();
  EXPECT_TRUE(v->Done().WaitFor(10s));
}

// A login in the pool does not belong to the command that started it: when that command's context
// ends, only its wait ends.
TEST_F(DiscoveryTest, AWaiterWhoseContextEndsLeavesTheLoginRunning) {
  FakeViewerRelayOptions o = ApprovingRelay();
  // The relay never answers the login.
  o.Reply = [](const FakeRelayHello& h, json::Value v) -> std::optional<json::Value> {
    if (h.Role == "viewer") return std::nullopt;
    return v;
  };
  FakeViewerRelay relay(std::move(o));
  Gateway g = GatewayAt(relay, "r");
  auto identity = Identity(profile_);
  ASSERT_TRUE(identity);
  // The relay stays silent, so only this deadline of 100 ms can end the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto v = OpenGateway(ctx, pooled(), g, relay::ParseViewerString(g.Relay).value(), *identity);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), base::ErrDeadlineExceeded)) << v.error().Message();
  // The entry is still there after the waiter has left, so a later command can join the same
  // login.
  EXPECT_EQ(pool_->Size(), 1u);
  // The login goes on: the relay sees its hello, however late it started.
  for (int i = 0; i < 1000 && HelloCount(relay, "viewer") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(HelloCount(relay, "viewer"), 1);
  // An empty account is refused though the relay string still parses. The background context has
  // no deadline, so this call must return without waiting for the login that is still pending.
  g.Account.clear();
  EXPECT_EQ(testkit::ErrorText(OpenGateway(base::Context::Background(), pooled(), g,
                                           relay::ParseViewerString(g.Relay).value(), *identity)),
            "this AI profile needs login");
}

}  // namespace
}  // namespace quarn::remote_client_ai
