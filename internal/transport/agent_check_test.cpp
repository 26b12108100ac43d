/*
 * Runs CheckAgentCertificate on generated certificates: a group root, a member signed by it and an
 * outsider that is not. The fixture derives a home-group identity from the root and keeps a pin
 * store in a temporary directory. A test fills in an AgentCheck, runs it and looks at the returned
 * key or the error. GoogleTest builds a new fixture for each test, so pins written by one are not
 * seen by another.
 */
#include "internal/transport/agent_check.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fingerprint.h"

namespace quarn::transport {
namespace {

using namespace homegroup::testing;

class AgentCheckTest : public ::testing::Test {
 protected:
  // Makes home_: the group issues a client certificate for the local key pair, and the resulting
  // membership is turned into an identity. A failed ASSERT here returns early and keeps the test
  // body from running with an empty home_.
  void SetUp() override {
    testkit::Cert local = LocalIdentity();
    auto group = homegroup::ParseGroup(GroupFile(root_), now_);
    ASSERT_TRUE(group);
    auto issued = (*group)->Issue(homegroup::Purpose::kClientAuth, now_, KeyPairOf(local));
    ASSERT_TRUE(issued);
    auto id = homegroup::Membership{issued->RootDER, issued->MemberDER}.Identity(
        homegroup::Purpose::kClientAuth, KeyPairOf(local), now_);
    ASSERT_TRUE(id);
    home_ = *id;
  }

  // Presents one certificate over TLS 1.3 at the fixture's time, so the version and count test
  // passes and the later steps decide.
  base::Result<std::string> run(const AgentCheck& check, const testkit::Cert& agent) {
    std::vector<base::Bytes> chain{agent.DER};
    return CheckAgentCertificate(check, TLS1_3_VERSION, chain, now_);
  }

  // Has no home group and no expected key, so a check made here goes to the pin store unless the
  // test adds to it.
  AgentCheck pinned(bool confirm) {
    AgentCheck c;
    c.ConfirmFirstUse = confirm;
    c.PinStore = pins_;
    c.PinIdentity = "agent.local";
    return c;
  }

  // The order of these members matters: root_ must exist before it signs member_, and tmp_ before
  // pins_ takes a path inside it.
  base::WallTime now_ = std::chrono::system_clock::now();
  testkit::Cert root_ = testkit::MakeCert(RootSpec());
  testkit::Cert member_ = testkit::MakeCert(AgentSpec(), &root_);
  testkit::Cert outsider_ = testkit::MakeCert(AgentSpec());
  std::shared_ptr<const homegroup::Identity> home_;
  testkit::TempDir tmp_;
  std::shared_ptr<Pins> pins_ = std::make_shared<Pins>(tmp_ / "fingerprints");
};

TEST_F(AgentCheckTest, HomeGroupRouteTrustsMembersWithoutPins) {
  AgentCheck check;
  check.HomeGroup = home_;
  // The store is supplied although this route should not use it; the directory that never appears
  // shows it wrote no pin.
  check.PinStore = pins_;
  check.PinIdentity = "agent.local";
  auto key = run(check, member_);
  ASSERT_TRUE(key) << key.error().Message();
  // The key fingerprint is the SHA-256 of the public key structure, not of the whole certificate.
  EXPECT_EQ(*key, testkit::Sha256Hex(member_.SPKIDER));
  EXPECT_FALSE(std::filesystem::exists(pins_->Directory()));

  // On this route a failed membership check is final: the outsider is not handed on to the pin
  // store.
  auto other = run(check, outsider_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), homegroup::ErrOtherGroup));
  EXPECT_FALSE(std::filesystem::exists(pins_->Directory()));
}

TEST_F(AgentCheckTest, OutsideRouteRefusesMembersAndReviewsOthers) {
  AgentCheck check = pinned(true);
  // With both a home group and ConfirmFirstUse set, being a member is the reason for refusal.
  check.HomeGroup = home_;
  auto got = run(check, member_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrInHomeGroup));
  EXPECT_EQ(got.error().Message(),
            "This computer belongs to your home group. Reopen it from the home group to connect.");

  // A computer outside the group goes to the pin store, which asks for review.
  got = run(check, outsider_);
  ASSERT_FALSE(got);
  const auto* change = got.error().As<IdentityChangedError>();
  ASSERT_NE(change, nullptr);
  EXPECT_TRUE(change->FirstUse);
  EXPECT_EQ(change->ReceivedCertificate, CertificateFingerprint(outsider_.DER));
  // Accepting the reported change records the key, so the same check then passes without a review.
  ASSERT_TRUE(pins_->TrustReplacement(*change));
  EXPECT_TRUE(run(check, outsider_));
}

TEST_F(AgentCheckTest, PinStoreAcceptsTheSameKeyOnly) {
  AgentCheck check = pinned(false);
  // The first run pins the outsider's key silently, since confirmation is off, and the second
  // finds it there. The member's certificate then arrives under the same pin identity with another
  // key, which counts as a change.
  ASSERT_TRUE(run(check, outsider_));
  EXPECT_TRUE(run(check, outsider_));
  auto changed = run(check, member_);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().As<IdentityChangedError>(), nullptr);

  // With no group, no expected key and no store there is nothing to check against, and the result
  // must be an error.
  check.PinStore = nullptr;
  auto unchecked = run(check, outsider_);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().Message(), "TLS requires a fingerprint store");
}

TEST_F(AgentCheckTest, ExpectedKeyMustMatch) {
  AgentCheck check = pinned(false);
  const std::string expected = testkit::Sha256Hex(member_.SPKIDER);
  const std::string received = testkit::Sha256Hex(outsider_.SPKIDER);
  check.ExpectedKey = expected;
  EXPECT_EQ(*run(check, member_), expected);

  auto got = run(check, outsider_);
  ASSERT_FALSE(got);
  const auto* mismatch = got.error().As<KeyMismatchError>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Expected, expected);
  EXPECT_EQ(mismatch->Received, received);
  EXPECT_EQ(got.error().Message(), "the computer presented another key than expected: expected " +
                                       expected + ", received " + received);
  // The expected key takes the place of the pin store.
  EXPECT_FALSE(std::filesystem::exists(pins_->Directory()));
}

TEST_F(AgentCheckTest, OneTLS13CertificateAndTheSessionsKey) {
  AgentCheck check = pinned(false);
  // The expected key fits member_, so in the cases below only the count or the version can cause
  // the failure.
  check.ExpectedKey = testkit::Sha256Hex(member_.SPKIDER);
  std::vector<base::Bytes> two{member_.DER, root_.DER};
  // Two certificates, none at all, and the right one over TLS 1.2.
  struct Case {
    int Version;
    std::vector<base::Bytes> Chain;
  } cases[] = {{TLS1_3_VERSION, two}, {TLS1_3_VERSION, {}}, {TLS1_2_VERSION, {member_.DER}}};
  for (const Case& c : cases) {
    auto got = CheckAgentCertificate(check, c.Version, c.Chain, now_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "expected one TLS 1.3 agent certificate");
  }

  // The expected key still fits member_, so this failure shows that the session's recorded key is
  // compared first.
  check.RecordedKey = testkit::Sha256Hex(outsider_.SPKIDER);
  auto got = run(check, member_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "video/control agent keys differ");

  // One entry over TLS 1.3 gets past the first test, and its bytes then fail to parse as a
  // certificate.
  auto garbage =
      CheckAgentCertificate(check, TLS1_3_VERSION, std::vector<base::Bytes>{{0x30, 0x00}}, now_);
  EXPECT_FALSE(garbage);
}

}  // namespace
}  // namespace quarn::transport
