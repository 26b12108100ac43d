#include "internal/transport/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/homegroup/membership.h"
#include "internal/relay/identity.h"
#include "internal/relay/trust.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/agent_check.h"
#include "internal/transport/pins.h"

namespace quarn::transport {
namespace {

TEST(FingerprintTest, IsLowerCaseHexOfSHA256) {
  EXPECT_EQ(Fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string fp = Fingerprint(base::AsBytes("\xff\x00\x10 any bytes"));
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
}

TEST(FingerprintTest, KeyFingerprintSurvivesReissueOfTheSameKey) {
  testkit::CertSpec spec;
  testkit::Cert first = testkit::MakeCert(spec);
  spec.Serial = 2;
  spec.NotAfter += std::chrono::hours(24);
  EVP_PKEY_up_ref(first.Key.get());
  testkit::Cert renewed = testkit::MakeCertForKey(spec, testkit::KeyPtr(first.Key.get()));

  auto key = KeyFingerprint(first.DER);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, testkit::Sha256Hex(first.SPKIDER));
  EXPECT_EQ(*KeyFingerprint(renewed.DER), *key);
  EXPECT_EQ(CertificateFingerprint(first.DER), testkit::Sha256Hex(first.DER));
  EXPECT_NE(CertificateFingerprint(renewed.DER), CertificateFingerprint(first.DER));

  // Parsed certificates give the same values.
  EXPECT_EQ(*KeyFingerprint(renewed.X509.get()), *key);
  EXPECT_EQ(*CertificateFingerprint(renewed.X509.get()), CertificateFingerprint(renewed.DER));
}

TEST(FingerprintTest, KeyFingerprintRefusesWhatIsNoCertificate) {
  testkit::Cert c = testkit::MakeCert({});
  base::Bytes cut(c.DER.begin(), c.DER.begin() + 40);
  for (const base::Bytes& bad : {base::Bytes{}, base::Bytes{0x30, 0x84, 0xff, 0xff, 0xff, 0xff},
                                 base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, cut}) {
    EXPECT_FALSE(KeyFingerprint(bad));
  }
}

testkit::KeyPtr shared(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return testkit::KeyPtr(key);
}

// Pins, the home group and the relay all name a key by one fingerprint: the
// SHA-256 of its SubjectPublicKeyInfo as the certificate encodes it. The
// certificate factory's own encoding of the key is the independent oracle.
TEST(FingerprintTest, PinsHomeGroupAndRelayAgreeOnTheKey) {
  const auto now = std::chrono::system_clock::now();
  testkit::Cert root = testkit::MakeCert(homegroup::testing::RootSpec());
  auto group = homegroup::ParseGroup(homegroup::testing::GroupFile(root), now);
  ASSERT_TRUE(group) << group.error().Message();
  const std::string email = "ann@example.com";

  struct Case {
    std::string Name;
    testkit::KeyPtr Key;
    bool RelaySigns;  // the relay's identities sign with ECDSA or RSA only
  };
  Case cases[] = {
      {"ECDSA P-256", testkit::NewKey(testkit::KeyType::kP256), true},
      {"RSA 2048", testkit::KeyPtr(EVP_RSA_gen(2048)), true},
      {"Ed25519", testkit::NewKey(testkit::KeyType::kEd25519), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(c.Key);
    EVP_PKEY* key = c.Key.get();
    testkit::CertSpec self_spec;
    self_spec.CommonName = "desk";
    self_spec.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
    self_spec.ExtKeyUsage = {"serverAuth", "clientAuth"};
    testkit::Cert self = testkit::MakeCertForKey(self_spec, shared(key));
    const std::string want = testkit::Sha256Hex(self.SPKIDER);

    // The transport's fingerprints, from the bytes and from the parsed form.
    EXPECT_EQ(KeyFingerprint(self.DER).value_or(""), want);
    EXPECT_EQ(KeyFingerprint(self.X509.get()).value_or(""), want);

    // The home group issues a member certificate for the same key, and the
    // membership accepts it as the local identity's.
    base::tls::KeyPair identity(self.X509.get(), key);
    auto issued = (*group)->Issue(homegroup::Purpose::kServerAuth, now, identity);
    ASSERT_TRUE(issued) << issued.error().Message();
    EXPECT_EQ(KeyFingerprint(issued->MemberDER).value_or(""), want);
    auto member = homegroup::Membership{issued->RootDER, issued->MemberDER}.Identity(
        homegroup::Purpose::kServerAuth, identity, now);
    ASSERT_TRUE(member) << member.error().Message();
    EXPECT_EQ(KeyFingerprint((*member)->Certificate.Cert()).value_or(""), want);
    EXPECT_EQ((*member)->ID, CertificateFingerprint(root.DER));

    // A pin taken from the self-signed certificate holds for the member one.
    testkit::TempDir tmp;
    AgentCheck pinned;
    pinned.PinStore = std::make_shared<Pins>(tmp / "fingerprints");
    pinned.PinIdentity = "desk.local";
    for (const base::Bytes& der : {self.DER, issued->MemberDER}) {
      std::vector<base::Bytes> chain{der};
      auto accepted = CheckAgentCertificate(pinned, TLS1_3_VERSION, chain, now);
      ASSERT_TRUE(accepted) << accepted.error().Message();
      EXPECT_EQ(*accepted, want);
    }

    // The relay names the same key, and its trust check finds a viewer
    // certificate for it to be for that key.
    if (c.RelaySigns) {
      auto from_chain = relay::IdentityOf(key, {self.DER});
      ASSERT_TRUE(from_chain) << from_chain.error().Message();
      EXPECT_EQ(from_chain->Fingerprint(), want);
      auto from_leaf = relay::IdentityOf(key, {}, self.X509.get());
      ASSERT_TRUE(from_leaf) << from_leaf.error().Message();
      EXPECT_EQ(from_leaf->Fingerprint(), want);
    }
    testkit::CertSpec viewer_spec;
    viewer_spec.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
    viewer_spec.ExtKeyUsage = {"clientAuth"};
    viewer_spec.Emails = {email};
    testkit::Cert viewer = testkit::MakeCertForKey(viewer_spec, shared(key), &root);
    auto checked = relay::CheckViewerCertificate(viewer.DER, root.DER, self.SPKIDER, email, now);
    EXPECT_TRUE(checked) << checked.error().Message();
  }
}

}  // namespace
}  // namespace quarn::transport
