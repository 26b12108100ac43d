#include "internal/testkit/certs.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace quarn::testkit {
namespace {

TEST(CertFactoryTest, UsagesValidityAndIssuer) {
  auto now = std::chrono::system_clock::now();
  Cert ca = MakeCert({.common_name = "root", .key_usage = X509v3_KU_KEY_CERT_SIGN, .is_ca = true});
  Cert leaf = MakeCert({.common_name = "member",
                        .not_before = now - std::chrono::hours(1),
                        .not_after = now + std::chrono::hours(2),
                        .key_usage = X509v3_KU_DIGITAL_SIGNATURE,
                        .ext_key_usage = {"clientAuth"},
                        .emails = {"a@example.com"}},
                       &ca);
  X509* x = leaf.x509.get();
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(ca.x509.get())), 1);
  EXPECT_EQ(X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE, KU_DIGITAL_SIGNATURE);
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(x), nullptr), 1);  // still valid
  EXPECT_TRUE(X509_check_ca(ca.x509.get()));
  EXPECT_FALSE(X509_check_ca(x));
  EXPECT_EQ(Sha256Hex(leaf.spki_der).size(), 64u);
  EXPECT_NE(leaf.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(leaf.key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);

  Cert ed = MakeCert({.key_type = KeyType::kEd25519});
  EXPECT_EQ(EVP_PKEY_get_id(ed.key.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_verify(ed.x509.get(), ed.key.get()), 1);
}

}  // namespace
}  // namespace quarn::testkit
