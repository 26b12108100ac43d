// The key by which a viewer or an AI client proves itself on every relay
// socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::relay {

// Signs SHA-256 digests with a private key.
class KeySigner {
 public:
  virtual ~KeySigner() = default;
  // The signature of a 32-byte SHA-256 digest; an ECDSA key gives an ASN.1
  // DER signature.
  virtual base::Result<base::Bytes> SignDigest(base::ByteView digest) const = 0;
};

struct Identity {
  std::shared_ptr<const KeySigner> Signer;
  // DER SubjectPublicKeyInfo of the identity certificate, as encoded there.
  base::Bytes SPKI;

  // Lower-case hexadecimal SHA-256 of the SPKI.
  std::string Fingerprint() const;
};

inline const base::Error ErrNoUsableKey{"identity has no usable key"};

// A signer over an OpenSSL key (the reference is shared, not copied). Keys
// that cannot sign a SHA-256 digest (ECDSA and RSA can) give ErrNoUsableKey.
base::Result<std::shared_ptr<const KeySigner>> SignerOf(EVP_PKEY* key);

// The identity of a TLS certificate: its private key, its chain (DER, leaf
// first) and optionally the parsed leaf, which is preferred for the SPKI.
base::Result<Identity> IdentityOf(EVP_PKEY* key, const std::vector<base::Bytes>& chain,
                                  X509* leaf = nullptr);
// The same from PEM texts: the certificate (first one is the leaf) and the
// private key. The key text is wiped (OPENSSL_cleanse, its length kept)
// before the call returns, whatever the outcome; an encrypted key is refused.
base::Result<Identity> IdentityFromPEM(std::string_view cert_pem, std::string& key_pem);

}  // namespace quarn::relay
