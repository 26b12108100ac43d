#include "internal/relay/identity.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "internal/base/x509.h"
#include "internal/testkit/certs.h"

namespace quarn::relay {
namespace {

TEST(RelayIdentityTest, FromKeyAndCertificate) {
  testkit::Cert c = testkit::MakeCert({});
  auto from_chain = IdentityOf(c.Key.get(), {c.DER});
  ASSERT_TRUE(from_chain) << from_chain.error().Message();
  EXPECT_EQ(from_chain->SPKI, c.SPKIDER);
  EXPECT_EQ(from_chain->Fingerprint(), testkit::Sha256Hex(c.SPKIDER));

  auto from_pem = IdentityFromPEM(c.CertPEM, c.KeyPEM);
  ASSERT_TRUE(from_pem) << from_pem.error().Message();
  EXPECT_EQ(from_pem->SPKI, c.SPKIDER);

  // The signature verifies with the certificate's key over the digest.
  base::Bytes digest = base::x509::Sha256(base::AsBytes("challenge"));
  auto sig = from_pem->Signer->SignDigest(digest);
  ASSERT_TRUE(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(c.X509.get()), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig->data(), sig->size(), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);
}

TEST(RelayIdentityTest, NoUsableKey) {
  testkit::Cert c = testkit::MakeCert({});
  EXPECT_TRUE(IdentityOf(nullptr, {c.DER}).error().Is(ErrNoUsableKey));
  EXPECT_TRUE(IdentityOf(c.Key.get(), {}).error().Is(ErrNoUsableKey));
  // Ed25519 cannot sign a prepared SHA-256 digest.
  testkit::Cert ed = testkit::MakeCert({.KeyType = testkit::KeyType::kEd25519});
  EXPECT_TRUE(IdentityOf(ed.Key.get(), {ed.DER}).error().Is(ErrNoUsableKey));
  EXPECT_EQ(ErrNoUsableKey.Message(), "identity has no usable key");
  EXPECT_FALSE(IdentityOf(c.Key.get(), {base::Bytes{1, 2, 3}}));
}

}  // namespace
}  // namespace quarn::relay
