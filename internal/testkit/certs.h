// Certificates made at test time: P-256 or Ed25519 keys, self-signed or issued
// by a test CA, with chosen usages, validity and extensions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/stream.h"

namespace quarn::testkit {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

enum class KeyType { kP256, kEd25519 };

KeyPtr NewKey(KeyType type = KeyType::kP256);

struct CertSpec {
  std::string CommonName = "quarn-test";
  std::chrono::system_clock::time_point NotBefore =
      std::chrono::system_clock::now() - std::chrono::minutes(5);
  std::chrono::system_clock::time_point NotAfter =
      std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  // Key usage bits as OpenSSL's X509v3_KU_* values; nullopt leaves the
  // extension out.
  std::optional<unsigned> KeyUsage;
  // Extended key usages by short name: "clientAuth", "serverAuth", ...
  std::vector<std::string> ExtKeyUsage;
  bool IsCA = false;
  std::vector<std::string> DNSNames;
  std::vector<std::string> Emails;
  std::vector<std::string> IPs;
  // Further extensions in OpenSSL's configuration form: {"subjectKeyIdentifier", "hash"}.
  std::vector<std::pair<std::string, std::string>> Extensions;
  long Serial = 1;
  testkit::KeyType KeyType = testkit::KeyType::kP256;
};

struct Cert {
  X509Ptr X509;
  KeyPtr Key;
  quarn::base::Bytes DER;
  std::string CertPEM;
  std::string KeyPEM;  // PKCS#8
  quarn::base::Bytes SPKIDER;

  Cert Clone() const;
};

// A certificate for a new key, signed by `issuer` or by itself.
Cert MakeCert(const CertSpec& spec, const Cert* issuer = nullptr);
// A certificate for the given key.
Cert MakeCertForKey(const CertSpec& spec, KeyPtr key, const Cert* issuer = nullptr);

// Lower-case hexadecimal SHA-256.
std::string Sha256Hex(quarn::base::ByteView data);

}  // namespace quarn::testkit
