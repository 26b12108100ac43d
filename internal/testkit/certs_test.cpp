/*
 * Makes a CA, a leaf issued by it and a self-signed Ed25519 certificate, then reads them back
 * through OpenSSL to see that the spec reached the certificate.
 */
#include "internal/testkit/certs.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace quarn::testkit {
namespace {

TEST(CertFactoryTest, UsagesValidityAndIssuer) {
  auto now = std::chrono::system_clock::now();
  Cert ca = MakeCert({.CommonName = "root", .KeyUsage = X509v3_KU_KEY_CERT_SIGN, .IsCA = true});
  Cert leaf = MakeCert({.CommonName = "member",
                        .NotBefore = now - std::chrono::hours(1),
                        .NotAfter = now + std::chrono::hours(2),
                        .KeyUsage = X509v3_KU_DIGITAL_SIGNATURE,
                        .ExtKeyUsage = {"clientAuth"},
                        .Emails = {"a@example.com"}},
                       &ca);
  X509* x = leaf.X509.get();
  // Checks only the signature against the CA's key; validity and usages are looked at separately
  // below.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(ca.X509.get())), 1);
  EXPECT_EQ(X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE, KU_DIGITAL_SIGNATURE);
  // Compared whole rather than masked, so an additional usage would fail too.
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_CLIENT));
  // A null time stands for now, and 1 means that notAfter lies later; 0 would be an error.
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(x), nullptr), 1);  // still valid
  EXPECT_TRUE(X509_check_ca(ca.X509.get()));
  EXPECT_FALSE(X509_check_ca(x));
  EXPECT_EQ(Sha256Hex(leaf.SPKIDER).size(), 64u);
  EXPECT_NE(leaf.CertPEM.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(leaf.KeyPEM.find("BEGIN PRIVATE KEY"), std::string::npos);

  // Takes the signing path without a digest, and verifies with its own key because no issuer is
  // given.
  Cert ed = MakeCert({.KeyType = KeyType::kEd25519});
  EXPECT_EQ(EVP_PKEY_get_id(ed.Key.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_verify(ed.X509.get(), ed.Key.get()), 1);
}

}  // namespace
}  // namespace quarn::testkit
