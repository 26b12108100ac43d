#include "internal/transport/fingerprint.h"

#include <gtest/gtest.h>

#include "internal/testkit/certs.h"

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
  spec.serial = 2;
  spec.not_after += std::chrono::hours(24);
  EVP_PKEY_up_ref(first.key.get());
  testkit::Cert renewed = testkit::MakeCertForKey(spec, testkit::KeyPtr(first.key.get()));

  auto key = KeyFingerprint(first.der);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, testkit::Sha256Hex(first.spki_der));
  EXPECT_EQ(*KeyFingerprint(renewed.der), *key);
  EXPECT_EQ(CertificateFingerprint(first.der), testkit::Sha256Hex(first.der));
  EXPECT_NE(CertificateFingerprint(renewed.der), CertificateFingerprint(first.der));

  // Parsed certificates give the same values.
  EXPECT_EQ(*KeyFingerprint(renewed.x509.get()), *key);
  EXPECT_EQ(*CertificateFingerprint(renewed.x509.get()), CertificateFingerprint(renewed.der));
}

TEST(FingerprintTest, KeyFingerprintRefusesWhatIsNoCertificate) {
  testkit::Cert c = testkit::MakeCert({});
  base::Bytes cut(c.der.begin(), c.der.begin() + 40);
  for (const base::Bytes& bad : {base::Bytes{}, base::Bytes{0x30, 0x84, 0xff, 0xff, 0xff, 0xff},
                                 base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, cut}) {
    EXPECT_FALSE(KeyFingerprint(bad));
  }
}

}  // namespace
}  // namespace quarn::transport
