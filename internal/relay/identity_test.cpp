#include "internal/relay/identity.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

#include <string>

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

// A PEM text of the key encrypted under a pass phrase.
std::string encryptedKeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pass, sizeof pass - 1,
                                          nullptr, nullptr),
            1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The certificate's PEM block marked as encrypted under a pass phrase.
std::string encryptedCertPEM(const std::string& cert_pem) {
  std::string out = cert_pem;
  const std::size_t body = out.find('\n') + 1;
  out.insert(body,
             "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  return out;
}

// Stands in for OpenSSL's terminal prompt while alive and counts what it is
// asked, answering every question.
class PromptCounter {
 public:
  PromptCounter() : method_(UI_create_method("prompt counter")) {
    UI_method_set_reader(method_, [](UI* ui, UI_STRING* s) {
      ++asked;
      return UI_set_result(ui, s, "secret") == 0 ? 1 : 0;
    });
    UI_set_default_method(method_);
    asked = 0;
  }
  ~PromptCounter() {
    UI_set_default_method(UI_OpenSSL());
    UI_destroy_method(method_);
  }
  PromptCounter(const PromptCounter&) = delete;
  PromptCounter& operator=(const PromptCounter&) = delete;

  static inline int asked = 0;

 private:
  UI_METHOD* method_;
};

TEST(RelayIdentityTest, KeyTextWipedOnEveryPath) {
  testkit::Cert c = testkit::MakeCert({});
  struct Case {
    const char* What;
    std::string Cert;
    std::string Key;
    bool Ok;
  };
  const Case cases[] = {
      {"parsed", c.CertPEM, c.KeyPEM, true},
      {"key text that is no key", c.CertPEM, c.KeyPEM.substr(0, 40), false},
      {"no certificate", "", c.KeyPEM, false},
      {"encrypted key", c.CertPEM, encryptedKeyPEM(c.Key.get()), false},
      {"certificate marked encrypted", encryptedCertPEM(c.CertPEM), c.KeyPEM, false},
  };
  // Nothing may ask for a pass phrase: a program without a terminal would
  // hang, one with a terminal would stop at a prompt.
  PromptCounter prompts;
  for (const Case& tc : cases) {
    std::string key = tc.Key;
    auto id = IdentityFromPEM(tc.Cert, key);
    EXPECT_EQ(id.has_value(), tc.Ok) << tc.What;
    EXPECT_EQ(key, std::string(tc.Key.size(), '\0')) << tc.What;
    EXPECT_EQ(PromptCounter::asked, 0) << tc.What;
  }
}

}  // namespace
}  // namespace quarn::relay
