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
  std::string common_name = "quarn-test";
  std::chrono::system_clock::time_point not_before =
      std::chrono::system_clock::now() - std::chrono::minutes(5);
  std::chrono::system_clock::time_point not_after =
      std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  // Key usage bits as OpenSSL's X509v3_KU_* values; nullopt leaves the
  // extension out.
  std::optional<unsigned> key_usage;
  // Extended key usages by short name: "clientAuth", "serverAuth", ...
  std::vector<std::string> ext_key_usage;
  bool is_ca = false;
  std::vector<std::string> dns_names;
  std::vector<std::string> emails;
  std::vector<std::string> ips;
  // Further extensions in OpenSSL's configuration form: {"subjectKeyIdentifier", "hash"}.
  std::vector<std::pair<std::string, std::string>> extensions;
  long serial = 1;
  KeyType key_type = KeyType::kP256;
};

struct Cert {
  X509Ptr x509;
  KeyPtr key;
  quarn::base::Bytes der;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  quarn::base::Bytes spki_der;

  Cert Clone() const;
};

// A certificate for a new key, signed by `issuer` or by itself.
Cert MakeCert(const CertSpec& spec, const Cert* issuer = nullptr);
// A certificate for the given key.
Cert MakeCertForKey(const CertSpec& spec, KeyPtr key, const Cert* issuer = nullptr);

// Lower-case hexadecimal SHA-256.
std::string Sha256Hex(quarn::base::ByteView data);

}  // namespace quarn::testkit
