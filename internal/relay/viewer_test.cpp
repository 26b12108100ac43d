/*
 * Runs the viewer's side of a relay login against a fake relay: first the login and its
 * certificate check alone, then a live connection with its finds, pings, renewal and logout. A
 * test shapes the relay through its options, where Reply edits the login answer and Answer stands
 * in for the answer to a later request, and sends messages nobody asked for through Push.
 * ViewerTest holds the connection for the tests that need one; they set its limits and clock
 * before calling login(), which copies them into the configuration. What callbacks count is
 * atomic, since they may run on another thread than the test.
 */
#include "internal/relay/viewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/x509.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/trust.h"
#include "internal/relay/viewer_internal.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/testkit/results.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
using testing::ConfigFor;
using testing::FakeRelayHello;
using testing::FakeViewerRelay;
using testing::FakeViewerRelayOptions;
using testing::ViewerKey;
namespace json = base::json;

// 64 hex digits, 6 plus 58. The first six, written with a hyphen after the third, give 0a1-f9c,
// the identifier the find tests ask for.
const std::string kAgentKey = "0a1f9c" + std::string(58, 'e');

TEST(RelayLogInTest, DeliversCheckedCredentialsAndSendsTheCleanedName) {
  FakeViewerRelay relay;
  ViewerKey key;
  auto endpoint = ParseViewerString(relay.ViewerString()).value();
  // 201 bytes with a line break in the middle. Dropping the break leaves 200, and the 128-byte
  // limit then keeps all 100 of the first letter and 28 of the second, which the last check of
  // this test spells out.
  std::string name = std::string(100, 'a') + "\n" + std::string(100, 'b');
  auto creds =
      LogIn(base::Context::Background(), endpoint, "user@Example.COM", key.ID, "secret", name);
  ASSERT_TRUE(creds) << testkit::ErrorText(creds);
  // The address went in with capitals in its domain and comes back in lower case; the hello below
  // carries the lower-case form too.
  EXPECT_EQ(creds->Email, "user@example.com");
  EXPECT_TRUE(creds->LANAccess);
  EXPECT_FALSE(creds->AI);
  const FakeRelayHello h = relay.Hellos().at(0);
  EXPECT_EQ(h.Role, "login");
  EXPECT_EQ(h.JSON["email"], "user@example.com");
  EXPECT_EQ(h.JSON["password"], "secret");
  EXPECT_EQ(h.JSON["name"], std::string(100, 'a') + std::string(28, 'b'));
}

TEST(RelayLogInTest, RefusesOtherRepliesAndForeignAddresses) {
  // Each case takes the relay's good reply and spoils one field, so the expected text shows which
  // check refused it.
  struct Case {
    const char* Name;
    std::function<json::Value(json::Value)> Edit;
    std::string Want;
  };
  std::vector<Case> cases = {
      {"another step",
       [](json::Value v) {
         v["type"] = "otp";
         return v;
       },
       ErrUnknownStep.Message()},
      {"another address",
       [](json::Value v) {
         v["email"] = "other@example.com";
         return v;
       },
       "the relay signed the login for another email address"},
      {"another CA",
       [](json::Value v) {
         // A newly made CA that did not sign the delivered certificate, so the chain from that
         // certificate to the CA in the reply fails.
         v["ca"] = base::Base64Encode(testkit::MakeCert({.IsCA = true}).DER);
         return v;
       },
       "the delivered certificate is not valid for user@example.com"},
  };
  for (const auto& c : cases) {
    FakeViewerRelayOptions o;
    o.Reply = [&](const FakeRelayHello&, json::Value v) { return c.Edit(std::move(v)); };
    FakeViewerRelay relay(o);
    ViewerKey key;
    auto creds = LogIn(base::Context::Background(), ParseViewerString(relay.ViewerString()).value(),
                       "user@example.com", key.ID, "pw", "desk");
    EXPECT_EQ(testkit::ErrorText(creds), c.Want) << c.Name;
  }
}

TEST(RelayCredentialsTest, AClockFarBehindGetsTheExactSkew) {
  // A certificate issued now; this computer's clock is eight minutes behind,
  // which only the CA's slack lets pass.
  FakeViewerRelay relay;
  ViewerKey key;
  // The reply is built by hand instead of coming from a login, so that credentials() can be given
  // a clock of the test's choosing.
  Message reply;
  reply.Type = "logged_in";
  reply.Email = "user@example.com";
  reply.Certificate = relay.Issue(base::Base64Encode(key.ID.SPKI));
  reply.CA = relay.CA().DER;
  base::FakeClock clock(std::chrono::system_clock::now() - 8min);
  auto creds = credentials(key.ID, "user@example.com", "", reply, clock);
  ASSERT_FALSE(creds);
  // The failure has to be a typed ClockError, not just a text, because the caller needs the
  // figure: eight minutes are 480 seconds. The 30 seconds of tolerance cover real time passing
  // between issuing the certificate and reading the clock.
  const auto* skew = creds.error().As<ClockError>();
  ASSERT_NE(skew, nullptr) << creds.error().Message();
  EXPECT_FALSE(skew->AtLeast);
  EXPECT_NEAR(std::chrono::duration<double>(skew->Skew).count(), 480, 30);
  // At the right time the same reply is accepted.
  base::FakeClock right(std::chrono::system_clock::now());
  EXPECT_TRUE(credentials(key.ID, "user@example.com", "", reply, right));
}

TEST(RelayLoginTest, RefusesAReplyForAnotherKey) {
  FakeViewerRelayOptions o;
  o.Reply = [](const FakeRelayHello&, json::Value v) {
    // The certificate stays good; only the fingerprint the relay names differs from that of the
    // viewer's key, and that alone must fail the login.
    v["fingerprint"] = std::string(64, 'a');
    return v;
  };
  FakeViewerRelay relay(o);
  ViewerKey key;
  auto v = Login(base::Context::Background(), ConfigFor(relay, key));
  EXPECT_EQ(testkit::ErrorText(v), "relay sent an unexpected login reply");
}

TEST(RelayLoginTest, RetriesWithoutAIPromptsWhenTheRelayRefusesThem) {
  FakeViewerRelayOptions o;
  o.Reply = [](const FakeRelayHello& h, json::Value v) {
    // Only a hello that asks for AI prompts is refused. The retry leaves the field out, so value()
    // falls back to false and the normal reply goes through.
    if (h.JSON.value("ai_prompts", false))
      return json::Value{{"type", "error"}, {"code", "invalid"}};
    return v;
  };
  FakeViewerRelay relay(o);
  ViewerKey key;
  ViewerConfig c = ConfigFor(relay, key);
  std::atomic<int> changed{0};
  c.AIChanged = [&] { ++changed; };
  auto v = Login(base::Context::Background(), c);
  ASSERT_TRUE(v) << testkit::ErrorText(v);
  EXPECT_FALSE((*v)->AIPrompts());
  auto hellos = relay.Hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_TRUE(hellos[0].JSON.value("ai_prompts", false));
  EXPECT_FALSE(hellos[1].JSON.contains("ai_prompts"));
  // AI messages are then nothing to this viewer, and an error without a
  // request ends the connection.
  ASSERT_TRUE(relay.Push({{"type", "ais"}, {"ais", json::Value::array()}}));
  // Messages are handled in order, so once this error has ended the connection the AI list before
  // it has been dealt with too. That makes the zero count below meaningful without a sleep.
  ASSERT_TRUE(relay.Push({{"type", "error"}, {"code", "auth"}}));
  (*v)->Done().Wait();
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ((*v)->Err()->Message(), "relay refused: auth");
}

// A logged-in viewer and its relay. The viewer is declared after the relay and so destroyed before
// it. Changing a limit or the clock after login() has no effect on the connection already made.
class ViewerTest : public ::testing::Test {
 protected:
  void login(FakeViewerRelayOptions o = {}) {
    // Set after the caller's options arrive, so the relay's computer has the same fingerprint in
    // each test of the fixture.
    o.AgentKey = kAgentKey;
    relay_ = std::make_unique<FakeViewerRelay>(std::move(o));
    ViewerConfig c = ConfigFor(*relay_, key_);
    c.Limits.Find = find_limit_;
    c.Limits.ReadIdle = read_idle_;
    c.Limits.Logout = logout_limit_;
    // Keeps the length of the latest list only; zero can therefore mean that no list has arrived.
    c.Agents = [this](const std::vector<AgentInfo>& list) { agents_.store(list.size()); };
    c.Clock = clock_;
    auto v = Login(base::Context::Background(), c);
    ASSERT_TRUE(v) << testkit::ErrorText(v);
    viewer_ = *v;
  }

  ViewerKey key_;
  std::unique_ptr<FakeViewerRelay> relay_;
  std::shared_ptr<Viewer> viewer_;
  std::atomic<std::size_t> agents_{0};
  base::Clock* clock_ = nullptr;
  std::chrono::nanoseconds read_idle_ = 60s;
  // Long enough for a loaded machine; tests that wait out a find shorten it.
  std::chrono::nanoseconds find_limit_ = 10s;
  std::chrono::nanoseconds logout_limit_ = 10s;
};

TEST_F(ViewerTest, ListsComputersAndTheirLANPolicy) {
  login();
  EXPECT_TRUE(viewer_->LANAccess());
  json::Value agent{
      {"fingerprint", kAgentKey}, {"name", "pc"}, {"system", {{"quarn_id", "0a1-f9c"}}}};
  // The login allowed LAN access and this list takes it back, which shows that the policy follows
  // the latest message and not the login reply.
  ASSERT_TRUE(relay_->Push({{"type", "agents"}, {"lan_access", false}, {"agents", {agent}}}));
  // A find answer nobody asked for is ignored; the find after it is answered.
  ASSERT_TRUE(relay_->Push({{"type", "found"}, {"agent", agent}}));
  // Asked in capitals on purpose. The answer travels behind the pushed list on the same
  // connection, so when the find returns the list has been handled and the checks below need no
  // wait.
  auto found = viewer_->Find(base::Context::Background(), "0A1-F9C");
  ASSERT_TRUE(found) << testkit::ErrorText(found);
  EXPECT_TRUE(viewer_->Listed());
  EXPECT_EQ(agents_.load(), 1u);
  EXPECT_FALSE(viewer_->LANAccess());
  ASSERT_EQ(viewer_->Inventory().size(), 1u);
  EXPECT_EQ(viewer_->Inventory()[0].System.QuarnID, "0a1-f9c");
}

TEST_F(ViewerTest, FindAcceptsOnlyTheComputerAskedFor) {
  // The relay names its one computer whatever was asked.
  login({.Answer = [](const json::Value& req) -> std::optional<std::vector<json::Value>> {
    // The one request that gets an error, to show that a refusal of a find reaches its caller.
    if (req.value("quarn_id", "") == "missing") {
      return std::vector<json::Value>{{{"type", "error"}, {"code", "not_found"}}};
    }
    return std::vector<json::Value>{{{"type", "found"}, {"agent", {{"fingerprint", kAgentKey}}}}};
  }});
  struct Case {
    std::string ID;
    std::string Want;
  };
  const std::string other = "relay answered the find with another computer";
  // The answer's fingerprint begins 0a1f9c, so only 0a1-f9c in either case fits it. Without the
  // hyphen, with another last digit or with a digit missing, the same answer counts as another
  // computer. The cases share one connection, so a mismatch must fail its own find and leave the
  // next one working.
  std::vector<Case> cases = {
      {"0a1-f9c", ""},    {"0A1-F9C", ""},   {"0a1f9c", other},
      {"0a1-f9d", other}, {"0a1-f9", other}, {"missing", "relay refused: not_found"},
  };
  for (const auto& c : cases) {
    auto found = viewer_->Find(base::Context::Background(), c.ID);
    if (c.Want.empty()) {
      ASSERT_TRUE(found) << c.ID << ": " << testkit::ErrorText(found);
      EXPECT_EQ(found->Fingerprint, kAgentKey);
    } else {
      EXPECT_EQ(testkit::ErrorText(found), c.Want) << c.ID;
    }
  }
}

TEST_F(ViewerTest, ALateFindAnswerIsDiscardedByTheNextFind) {
  // The first find waits out its limit; the second must finish within one.
  find_limit_ = 2s;
  std::atomic<int> finds{0};
  login({.Answer = [&](const json::Value&) -> std::optional<std::vector<json::Value>> {
    // The first find goes unanswered for now.
    if (++finds == 1) return std::vector<json::Value>{};
    return std::nullopt;
  }});
  auto first = viewer_->Find(base::Context::Background(), "0a1-f9c");
  EXPECT_TRUE(!first && base::Is(first.error(), base::ErrDeadlineExceeded))
      << testkit::ErrorText(first);
  // The late answer names another computer: the next find must not take it.
  json::Value stranger{{"fingerprint", std::string(64, 'b')}};
  // Sent before the second find starts, so it is the first answer that find could meet. Taking it
  // would fail the find as naming another computer.
  ASSERT_TRUE(relay_->Push({{"type", "found"}, {"agent", stranger}}));
  auto second = viewer_->Find(base::Context::Background(), "0a1-f9c");
  ASSERT_TRUE(second) << testkit::ErrorText(second);
  EXPECT_EQ(second->Fingerprint, kAgentKey);
  // A find that runs out of time does not cost the connection as long as its answer still turns
  // up.
  EXPECT_FALSE(viewer_->Done().Done());
}

TEST_F(ViewerTest, AFindWhoseLateAnswerNeverComesClosesTheConnection) {
  find_limit_ = 300ms;
  login({.Answer = [](const json::Value&) { return std::optional(std::vector<json::Value>{}); }});
  EXPECT_FALSE(viewer_->Find(base::Context::Background(), "0a1-f9c"));
  // One unanswered find is tolerated, because its answer may only be late.
  EXPECT_FALSE(viewer_->Done().Done());
  // The next find waits its whole limit for the first one's answer.
  auto second = viewer_->Find(base::Context::Background(), "0a1-f9c");
  EXPECT_TRUE(!second && base::Is(second.error(), base::ErrDeadlineExceeded))
      << testkit::ErrorText(second);
  EXPECT_TRUE(viewer_->Done().WaitFor(10s));
}

TEST_F(ViewerTest, AnErrorNobodyWaitsForEndsTheConnection) {
  login();
  // The same error code that merely fails a find is fatal here, since no request is pending to
  // receive it.
  ASSERT_TRUE(relay_->Push({{"type", "error"}, {"code", "not_found"}}));
  ASSERT_TRUE(viewer_->Done().WaitFor(10s));
  EXPECT_EQ(viewer_->Err()->Message(), "relay refused: not_found");
}

TEST_F(ViewerTest, AnOversizedMessageEndsTheConnection) {
  login();
  // 524288 bytes of filler alone, to which the JSON around it adds more.
  std::string big(524288, 'x');
  // The viewer may close the socket before the relay has sent it all.
  (void)relay_->Push({{"type", "agents"}, {"name", big}});
  ASSERT_TRUE(viewer_->Done().WaitFor(10s));
  EXPECT_TRUE(viewer_->Err()->Is(ErrReadLimit)) << viewer_->Err()->Message();
  // The list callback did not run: the message was refused before anything in it was used.
  EXPECT_EQ(agents_.load(), 0u);
}

TEST_F(ViewerTest, RelayPingsKeepAnIdleConnectionAlive) {
  read_idle_ = 1s;
  login();
  // Two idle limits of pings alone: only the pings move the read deadline.
  // The pings come twenty times per limit, so a slow machine keeps the margin.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(relay_->Ping());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(viewer_->Done().Done());
  // With the loop over nothing moves the deadline any more, so the connection must time out by
  // itself. This shows that the pings, and not a missing limit, kept it open.
  ASSERT_TRUE(viewer_->Done().WaitFor(10s));
  EXPECT_TRUE(base::Is(*viewer_->Err(), base::ErrTimeout)) << viewer_->Err()->Message();
}

// The test relay pings on its own, as relays do, so long tests keep their
// connections.
TEST_F(ViewerTest, TheTestRelaysOwnPingsKeepAnIdleConnectionAlive) {
  read_idle_ = 1s;
  login({.PingEvery = 100ms});
  // Two and a half idle limits, with a ping due every tenth of one.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(viewer_->Done().Done()) << viewer_->Err()->Message();
}

TEST_F(ViewerTest, RenewsAndLogsOut) {
  login();
  auto renewed = viewer_->Renew(base::Context::Background());
  ASSERT_TRUE(renewed) << testkit::ErrorText(renewed);
  // LoginCredentials() stays what the login delivered; Current() moves on to the renewed
  // certificate.
  EXPECT_NE(renewed->Certificate, viewer_->LoginCredentials().Certificate);
  EXPECT_EQ(viewer_->Current().Certificate, renewed->Certificate);
  EXPECT_EQ(renewed->Email, "user@example.com");
  EXPECT_TRUE(viewer_->Logout(base::Context::Background())) << "logout";
  // Checked without waiting: a successful logout returns only after the connection has ended.
  EXPECT_TRUE(viewer_->Done().Done());
}

TEST_F(ViewerTest, LogoutFailsWithAnyOtherEnd) {
  login({.Answer = [](const json::Value&) {
    return std::optional(std::vector<json::Value>{{{"type", "error"}, {"code", "busy"}}});
  }});
  EXPECT_EQ(testkit::ErrorText(viewer_->Logout(base::Context::Background())),
            "relay refused: busy");
}

TEST_F(ViewerTest, AnUnansweredLogoutEndsAtItsLimit) {
  logout_limit_ = 300ms;
  login({.Answer = [](const json::Value&) { return std::optional(std::vector<json::Value>{}); }});
  const auto start = std::chrono::steady_clock::now();
  auto st = viewer_->Logout(base::Context::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the logout really waited for an answer.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);  // the limit given, not the default
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_TRUE(viewer_->Done().WaitFor(10s));
}

TEST_F(ViewerTest, KeepCertificateRenewsHalfwayThroughItsLife) {
  base::FakeClock clock(std::chrono::system_clock::now());
  clock_ = &clock;
  login();  // a certificate issued now, valid for an hour after
  auto creds = viewer_->LoginCredentials();
  auto cert = base::x509::ParseCertificate(creds.Certificate).value();
  // One hour of validity, so half of it is 1800 seconds. The 5 seconds allow for real time passing
  // between setting the fake clock and the relay issuing the certificate.
  EXPECT_NEAR(std::chrono::duration<double>(renewAt(creds, clock.Wall()) - clock.Wall()).count(),
              1800, 5);

  std::atomic<int> seen{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelFunc stop = cancel;
  base::Status result;
  std::jthread keeper([&, ctx = ctx] {
    // The callback gets the certificate already held as soon as the keeper starts, then each
    // renewed one. The second call therefore marks the renewal, and canceling there stops the
    // keeper before it renews again.
    result = viewer_->KeepCertificate(ctx, [&](const Credentials&) {
      // The relay issues on real time, far behind this clock: the renewed
      // certificate would be due again at once.
      if (++seen == 2) stop();
    });
  });
  // The heartbeat and the keeper sleep on the clock.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(seen.load(), 1);
  // Ten seconds short of the due time, which is more than the 5 seconds of tolerance above. The
  // next step of 15 brings the total to 1805.
  clock.Advance(1790s);
  ASSERT_TRUE(clock.WaitForSleepers(2));
  auto early = relay_->NextRequest(200ms);
  EXPECT_FALSE(early) << "renewed early";
  clock.Advance(15s);
  auto renew = relay_->NextRequest();
  ASSERT_TRUE(renew);
  EXPECT_EQ((*renew)["type"], "renew");
  // The callback runs on the keeper's thread some time after the relay saw the request, so this
  // polls for about ten seconds of real time.
  for (int i = 0; i < 10000 && seen.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen.load(), 2);
  // Needed when the second callback did not come in time, as join() would then wait for a keeper
  // that nobody stopped. Ending by cancellation counts as success.
  cancel();
  keeper.join();
  EXPECT_TRUE(result);
  // The clock is a local of this test, while the fixture and its viewer outlive the test body.
  viewer_.reset();  // its heartbeat sleeps on the clock
}

TEST(RenewAtTest, AnUnreadableCertificateRenewsAtOnce) {
  auto now = std::chrono::system_clock::now();
  // Three bytes that are no certificate. The result must equal the time passed in, so the caller
  // renews without delay.
  EXPECT_EQ(renewAt(Credentials{.Certificate = {1, 2, 3}}, now), now);
}

}  // namespace
}  // namespace quarn::relay
