/*
 * Turns an OpenSSL key and a certificate into an Identity: a signer plus the certificate's public
 * key bytes. IdentityFromPEM parses both texts and hands the objects to IdentityOf, which gets its
 * signer from SignerOf and its SPKI from the leaf or the chain's first entry. The signer holds its
 * own key reference, so callers may free theirs afterwards.
 */
#include "internal/relay/identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <string>

#include "internal/base/wipe.h"
#include "internal/base/x509.h"
#include "internal/relay/endpoint.h"

namespace quarn::relay {

namespace x509 = base::x509;

namespace {

class EvpSigner final : public KeySigner {
 public:
  explicit EvpSigner(EVP_PKEY* key) : key_(key) { EVP_PKEY_up_ref(key_); }
  ~EvpSigner() override { EVP_PKEY_free(key_); }
  // A copied signer would free the same key reference twice.
  EvpSigner(const EvpSigner&) = delete;
  EvpSigner& operator=(const EvpSigner&) = delete;

  base::Result<base::Bytes> SignDigest(base::ByteView digest) const override {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    if (ctx == nullptr) return base::Fail(x509::OpenSSLError("signing"));
    std::size_t len = 0;
    base::Bytes sig;
    // The last step passes no buffer and only asks for the largest signature size. Padding is set
    // for RSA alone, because an EC context rejects that call.
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              (EVP_PKEY_get_id(key_) != EVP_PKEY_RSA ||
               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
              EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1;
      // A DER ECDSA signature varies in length: for P-256 the first call reports 72 bytes, and a
      // signature of 70 is cut to that here.
      sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return base::Fail(x509::OpenSSLError("signing"));
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace

// The qualifier is needed: inside the member, the plain name would find the member itself.
std::string Identity::Fingerprint() const { return relay::Fingerprint(SPKI); }

base::Result<std::shared_ptr<const KeySigner>> SignerOf(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_can_sign(key)) return base::Fail(ErrNoUsableKey);
  int id = EVP_PKEY_get_base_id(key);
  // Being able to sign is not enough: an Ed25519 key passes the test above but takes whole
  // messages, not digests.
  if (id != EVP_PKEY_EC && id != EVP_PKEY_RSA) return base::Fail(ErrNoUsableKey);
  return std::shared_ptr<const KeySigner>(std::make_shared<EvpSigner>(key));
}

base::Result<Identity> IdentityOf(EVP_PKEY* key, const std::vector<base::Bytes>& chain,
                                  X509* leaf) {
  QUARN_ASSIGN_OR_RETURN(auto signer, SignerOf(key));
  Identity id;
  id.Signer = std::move(signer);
  base::Bytes der;
  if (leaf != nullptr) {
    QUARN_ASSIGN_OR_RETURN(der, x509::CertificateDER(leaf));
  } else if (!chain.empty()) {
    QUARN_RETURN_IF_ERROR(x509::ParseCertificate(chain.front()));
    der = chain.front();
  } else {
    return base::Fail(ErrNoUsableKey);
  }
  QUARN_ASSIGN_OR_RETURN(base::ByteView spki, x509::SubjectPublicKeyInfo(der));
  // The bytes are copied into id, as der ends with this call.
  id.SPKI.assign(spki.begin(), spki.end());
  return id;
}

namespace {

// An encrypted block is refused: OpenSSL's default would ask for its pass
// phrase on the terminal, and a certificate's block can be marked encrypted
// as well as a key's.
int noPassPhrase(char*, int, int, void*) { return 0; }

}  // namespace

base::Result<Identity> IdentityFromPEM(std::string_view cert_pem, std::string& key_pem) {
  // Overwrites the key text on every way out of the parse.
  base::WipeOnExit wipe(key_pem);
  // A memory buffer's length is an int; a longer text would be misread.
  if (cert_pem.size() > static_cast<std::size_t>(INT_MAX) ||
      key_pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Fail("reading the identity: text too large");
  }
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, noPassPhrase, nullptr);
  BIO_free(kb);
  if (key == nullptr) return base::Fail(x509::OpenSSLError("reading the identity key"));
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, noPassPhrase, nullptr);
  BIO_free(cb);
  // The result is held rather than returned, so both frees below run on failure too; X509_free
  // accepts the null leaf.
  base::Result<Identity> id =
      leaf == nullptr ? base::Result<Identity>(
                            base::Fail(x509::OpenSSLError("reading the identity certificate")))
                      : IdentityOf(key, {}, leaf);
  X509_free(leaf);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace quarn::relay
