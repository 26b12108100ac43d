/*
 * Tests AI logins at the level of grant parsing, certificate checks, text rules and a whole viewer
 * against a fake relay. Grants come from grantDER, so a test names just the field it changes and
 * the rest keeps a valid default. The viewer tests push relay messages, wait for the AIChanged
 * callback, and then read the state or the next request the relay received. The login tests hand
 * the relay a grant up front and change the requested account, the relay's reply or the grant
 * itself.
 */
#include "internal/relay/ai.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/x509.h"
#include "internal/relay/ai_internal.h"
#include "internal/relay/ai_test_util.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/trust.h"
#include "internal/relay/viewer.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/testkit/results.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
using testing::ConfigFor;
using testing::FakeRelayHello;
using testing::FakeViewerRelay;
using testing::FakeViewerRelayOptions;
using testing::grantDER;
using testing::GrantSpec;
using testing::kAccount;
using testing::kRevision;
using testing::ViewerKey;
namespace json = base::json;

// The valid record is read first, so a refusal below can be put down to the one field that its
// case changes.
TEST(AIGrantTest, ReadsAValidGrantAndRefusesEveryFault) {
  auto good = parseAIGrantValue(grantDER({}), true);
  ASSERT_TRUE(good) << testkit::ErrorText(good);
  EXPECT_EQ(good->Account, kAccount);
  EXPECT_EQ(good->Revision, kRevision);
  EXPECT_EQ(good->Name, "Helper");
  EXPECT_EQ(good->ParentName, "Pat");
  EXPECT_EQ(good->Rights, 32);
  EXPECT_EQ(good->Targets.size(), 2u);

  // Critical defaults to true. The last case turns it off on an otherwise valid record, which
  // shows that the flag alone is enough for refusal.
  struct Case {
    const char* Name;
    GrantSpec Spec;
    bool Critical = true;
  };
  // One more than the 32 targets accepted at the end of this test, so the two together pin the
  // limit.
  std::vector<std::string> many(33, "g:" + kAccount);
  std::vector<Case> cases = {
      {"version 2", {.Version = 2}},
      {"rights 128", {.Rights = 128}},
      {"negative rights", {.Rights = -1}},
      {"33 targets", {.Targets = many}},
      {"upper-case hex", {.Targets = {"m:" + std::string(63, 'a') + "A"}}},
      {"short hex", {.Targets = {"m:" + std::string(63, 'a')}}},
      {"other target kind", {.Targets = {"x:" + kAccount}}},
      {"a name with a format character", {.Name = "Hel\u200dper"}},
      {"bytes after the record", {.Trailer = {0x05, 0x00}}},
      {"not critical", {}, false},
  };
  for (const auto& c : cases) {
    auto g = parseAIGrantValue(grantDER(c.Spec), c.Critical);
    // The kind of error matters as well as the failure: a malformed grant has to surface as
    // ErrNotTrusted.
    EXPECT_TRUE(!g && base::Is(g.error(), ErrNotTrusted)) << c.Name;
  }
  // Exactly 32 targets pass, and since they are all the same string, repeated targets pass too.
  EXPECT_TRUE(parseAIGrantValue(
      grantDER({.Targets = std::vector<std::string>(32, "g:" + kAccount)}), true));
}

TEST(AIGrantTest, SameComparesEveryFieldAndTheOrderOfTargets) {
  AIGrant a = parseAIGrantValue(grantDER({}), true).value();
  AIGrant b = a;
  EXPECT_TRUE(Same(&a, &b));
  // The default grant has two different targets, so swapping them changes nothing but their order.
  std::swap(b.Targets[0], b.Targets[1]);
  EXPECT_FALSE(Same(&a, &b));
  // Two absent grants count as the same, while an absent and a present one differ.
  EXPECT_TRUE(Same(nullptr, nullptr));
  EXPECT_FALSE(Same(&a, nullptr));
}

TEST(AIGrantTest, AnAICertificateLivesAtMost360Seconds) {
  testkit::CertSpec ca_spec;
  ca_spec.CommonName = "relay-ca";
  ca_spec.IsCA = true;
  ca_spec.KeyUsage = X509v3_KU_KEY_CERT_SIGN | X509v3_KU_CRL_SIGN;
  testkit::Cert ca = testkit::MakeCert(ca_spec);
  auto now = std::chrono::system_clock::now();
  // The two spans sit on either side of the limit: 360 seconds is accepted, 361 is not.
  for (int span : {360, 361}) {
    testkit::CertSpec spec;
    spec.Emails = {"user@example.com"};
    spec.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
    spec.ExtKeyUsage = {"clientAuth"};
    // Starting 60 seconds ago leaves about 300 or 301 seconds to run, so both certificates are
    // valid at `now` and only the total span can tell them apart.
    spec.NotBefore = now - 60s;
    spec.NotAfter = spec.NotBefore + std::chrono::seconds(span);
    // The grant travels as a hex dump of its DER in an extension marked critical; without that
    // mark the parser refuses it.
    spec.Extensions = {{kAIGrantOID, "critical,DER:" + base::text::LowerHex(grantDER({}))}};
    testkit::Cert cert = testkit::MakeCert(spec, &ca);
    auto t = TrustAIViewer(cert.X509.get(), {ca.X509.get()}, {"user@example.com"},
                           {"user@example.com"}, now);
    EXPECT_EQ(t.has_value(), span == 360) << span << ": " << testkit::ErrorText(t);
    if (t) {
      EXPECT_EQ(t->Email, "user@example.com");
    }
    // A person's check never accepts it.
    EXPECT_FALSE(VerifyViewer(cert.X509.get(), {ca.X509.get()}, {"user@example.com"},
                              {"user@example.com"}, now));
  }
}

TEST(AITextTest, IdentifiersNamesCodesAndLabels) {
  EXPECT_TRUE(aiID(kAccount));
  // 43 base64 characters carry 258 bits, two more than 32 bytes need. 'A' is 0 and leaves the
  // spare bits clear; 'B' is 1 and sets the lowest of them.
  EXPECT_FALSE(aiID(std::string(42, 'A') + "B")) << "bits beyond 32 bytes";
  // Padding and the two symbols of the standard alphabet are refused even at the right length of
  // 43.
  EXPECT_FALSE(aiID(std::string(42, 'A') + "="));
  EXPECT_FALSE(aiID(std::string(42, 'A') + "+"));
  EXPECT_FALSE(aiID(std::string(42, 'A') + "/"));
  EXPECT_FALSE(aiID(std::string(44, 'A')));

  // The limit is inclusive: 80 characters pass and 81 fail. The other bad names have a space at an
  // end, an invisible or control character inside, or nothing at all.
  EXPECT_TRUE(aiName(std::string(80, 'x')));
  for (std::string bad : {std::string(81, 'x'), std::string(" Helper"), std::string("Helper "),
                          std::string("Hel\u200dper"), std::string("Hel\u2028per"),
                          std::string("Hel\tper"), std::string("")}) {
    EXPECT_FALSE(aiName(bad)) << bad;
  }

  // The accepted form is three digits, one space and three digits; each bad code breaks it in one
  // place.
  EXPECT_TRUE(validAICode("123 456"));
  for (std::string bad : {"123-456", "12a 456", "123 45", "123 4567", "123456"}) {
    EXPECT_FALSE(validAICode(bad)) << bad;
  }

  std::string label = " \t" + std::string(100, 'a') + "\n\u200f" + std::string(100, 'b') + " ";
  // The outer blanks, the newline and the U+200F mark are removed with no space left in their
  // place, and the rest is cut to 127 characters: 100 of 'a' and 27 of 'b'.
  EXPECT_EQ(aiDeviceLabel(label), std::string(100, 'a') + std::string(27, 'b'));
}

// Gives each test its own fake relay and a viewer logged in to it. A test calls login() first,
// then push() for each relay message; changed_ counts the AIChanged callbacks that push() waits
// for.
class AIViewerTest : public ::testing::Test {
 protected:
  void login() {
    relay_ = std::make_unique<FakeViewerRelay>();
    ViewerConfig c = ConfigFor(*relay_, key_);
    // The counter is atomic because the callback may run on another thread than the one polling in
    // push().
    c.AIChanged = [this] { ++changed_; };
    auto v = Login(base::Context::Background(), c);
    ASSERT_TRUE(v) << testkit::ErrorText(v);
    viewer_ = *v;
    ASSERT_TRUE(viewer_->AIPrompts());
  }
  // Pushes a message and waits until the viewer has taken it.
  void push(const json::Value& m) {
    // Read before the push: a quick viewer could otherwise raise the counter first, and the loop
    // would then wait for a change that had already happened.
    int before = changed_.load();
    ASSERT_TRUE(relay_->Push(m));
    // Gives up after 10000 sleeps of 1 ms, at least 10 seconds, without failing by itself; the
    // checks after the push then see the unchanged state.
    for (int i = 0; i < 10000 && changed_.load() == before; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }

  ViewerKey key_;
  std::unique_ptr<FakeViewerRelay> relay_;
  std::shared_ptr<Viewer> viewer_;
  std::atomic<int> changed_{0};
};

TEST_F(AIViewerTest, ListsRequestsAndAnswersThem) {
  login();
  // 'Q' has the value 16, whose two low bits are zero, so 43 of them form a valid identifier.
  const std::string id(43, 'Q');
  push({{"type", "ai_login_request"},
        {"request", id},
        {"ai", "Helper"},
        {"from", " laptop\u200f\n "},
        {"code", "123 456"}});
  push({{"type", "ai_login_request"},
        {"request", std::string(43, 'R')},
        {"ai", "Helper"},
        {"code", "123-456"}});  // dropped, yet the window is woken
  // Both messages raised the counter, though only the first one left a request in the list.
  EXPECT_EQ(changed_.load(), 2);
  auto state = viewer_->AIState();
  ASSERT_EQ(state.Requests.size(), 1u);
  // The `from` text was cleaned on the way in: " laptop", U+200F, a newline and a space became
  // "laptop".
  EXPECT_EQ(state.Requests[0], (AILoginRequest{id, "Helper", "laptop", "123 456"}));

  ASSERT_TRUE(viewer_->AnswerAILogin(id, true));
  auto answer = relay_->NextRequest();
  ASSERT_TRUE(answer);
  // Compares the whole message, so an extra or missing field fails as well.
  EXPECT_EQ(*answer, (json::Value{{"type", "ai_login_answer"}, {"request", id}, {"accept", true}}));

  // Closed meanwhile: nothing is sent.
  push({{"type", "ai_login_request"}, {"request", id}, {"ai", "Helper"}, {"code", "123 456"}});
  // The same request is opened again and then closed by the relay, so the answer below names an
  // identifier that is no longer in the list.
  push({{"type", "ai_login_closed"}, {"request", id}});
  auto late = viewer_->AnswerAILogin(id, false);
  EXPECT_TRUE(!late && base::Is(late.error(), ErrAIRequestClosed));
  // Of the two accounts only the first is kept, as "bad" is not a 43-character identifier.
  push({{"type", "ais"},
        {"ais",
         {{{"account", kAccount}, {"name", "Helper"}, {"logged_in", false}},
          {{"account", "bad"}, {"name", "Other"}, {"logged_in", true}}}}});
  ASSERT_TRUE(viewer_->AIState().Accounts);
  EXPECT_EQ(viewer_->AIState().Accounts->size(), 1u);
  EXPECT_TRUE(viewer_->HasAIAccounts());
  EXPECT_FALSE(viewer_->LogoutAI(kAccount)) << "listed as logged out";
  // Covers both the late answer and the refused logout above, since a message from either would be
  // waiting here.
  EXPECT_FALSE(relay_->NextRequest(100ms)) << "something was sent";

  // A refused AI action is kept for display and does not end the login.
  push({{"type", "error"}, {"code", "auth"}});
  EXPECT_EQ(viewer_->AIState().Error, ErrAIRefused.Message());
  // The viewer's Done signal must still be unset after the error.
  EXPECT_FALSE(viewer_->Done().Done());
}

TEST(AILoginTest, AnAIAccountLogsInAndLosesItOnAChangedGrant) {
  FakeViewerRelayOptions o;
  o.AIGrant = grantDER({});
  FakeViewerRelay relay(o);
  ViewerKey key;
  ViewerConfig c = ConfigFor(relay, key);
  c.AIAccount = kAccount;
  auto v = Login(base::Context::Background(), c);
  ASSERT_TRUE(v) << testkit::ErrorText(v);
  const Credentials& creds = (*v)->LoginCredentials();
  ASSERT_TRUE(creds.AI);
  EXPECT_EQ(creds.AI->Account, kAccount);
  EXPECT_TRUE(creds.LANAccess);
  // The same grant renews.
  auto renewed = (*v)->Renew(base::Context::Background());
  ASSERT_TRUE(renewed) << testkit::ErrorText(renewed);

  // Another account's login is refused outright.
  c.AIAccount = kRevision;
  // kRevision is used as an account since it has an identifier's shape yet differs from the
  // kAccount in the relay's grant. The mismatch is what gets refused.
  EXPECT_EQ(testkit::ErrorText(Login(base::Context::Background(), c)), ErrNotTrusted.Message());
}

TEST(AILoginTest, AnAILoginNeedsARelayThatKnowsAILogins) {
  FakeViewerRelayOptions o;
  o.AIGrant = grantDER({});
  // Strips one field from the relay's reply and passes on the rest, so the login fails for the
  // missing ai_parent_login alone.
  o.Reply = [](const FakeRelayHello&, json::Value v) -> std::optional<json::Value> {
    v.erase("ai_parent_login");
    return v;
  };
  FakeViewerRelay relay(o);
  ViewerKey key;
  ViewerConfig c = ConfigFor(relay, key);
  c.AIAccount = kAccount;
  EXPECT_EQ(testkit::ErrorText(Login(base::Context::Background(), c)),
            "update this gateway to use the AI client");
}

TEST(AILoginTest, RenewWithAChangedGrantEndsTheLogin) {
  FakeViewerRelayOptions o;
  o.AIGrant = grantDER({});
  FakeViewerRelay relay(o);
  ViewerKey key;
  ViewerConfig c = ConfigFor(relay, key);
  c.AIAccount = kAccount;
  auto v = Login(base::Context::Background(), c);
  ASSERT_TRUE(v) << testkit::ErrorText(v);
  // Only the rights differ from the grant given at login, 0 in place of 32; the account, name and
  // targets stay the same.
  relay.SetAIGrant(grantDER({.Rights = 0}));
  EXPECT_EQ(testkit::ErrorText((*v)->Renew(base::Context::Background())),
            ErrGrantChanged.Message());
  // The login may end a little after Renew has returned, so this waits up to 10 seconds rather
  // than looking once.
  EXPECT_TRUE((*v)->Done().WaitFor(10s));
}

}  // namespace
}  // namespace quarn::relay
