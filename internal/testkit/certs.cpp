/*
 * Makes X.509 certificates with OpenSSL and keeps each one with its key and its encoded forms.
 * MakeCert creates a key and hands over to MakeCertForKey, which sets the fields, turns the lists
 * of the spec into extension text, signs, and lets fill encode the result. The order matters: the
 * signature covers everything set before it, and the encodings must come after it. Checked OpenSSL
 * failures are thrown as std::runtime_error.
 */
#include "internal/testkit/certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace quarn::testkit {

namespace {

// Adds prefix + item to a comma-separated list. Appended piece by piece:
// g++ 12 at -O3 reports a false overlap (-Wrestrict) in `"," + std::string&&`.
void appendListed(std::string& list, std::string_view item, std::string_view prefix = {}) {
  // The comma goes in only before a second or later item: DNS names a and b give "DNS:a,DNS:b".
  if (!list.empty()) list += ',';
  list += prefix;
  list += item;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate factory: ") + what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // caller frees the BIO.
  return std::string(data, static_cast<std::size_t>(n));
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL both certificates, which values such as "hash" for a key identifier
  // are computed from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext appends a copy (-1 means at the end), so the extension made here is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void addExtByName(X509* cert, X509* issuer, const std::string& name, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name.c_str(), value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void setTime(ASN1_TIME* t, std::chrono::system_clock::time_point tp) {
  time_t secs = std::chrono::system_clock::to_time_t(tp);
  check(ASN1_TIME_set(t, secs) != nullptr, "time");
}

void fill(Cert& c) {
  unsigned char* buf = nullptr;
  // With a null buffer pointer OpenSSL allocates the output itself, hence the OPENSSL_free after
  // copying.
  int n = i2d_X509(c.X509.get(), &buf);
  check(n > 0, "der");
  c.DER.assign(buf, buf + n);
  OPENSSL_free(buf);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c.X509.get());
  c.CertPEM = bioText(bio);
  BIO_free(bio);

  bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so no passphrase is needed to read it.
  PEM_write_bio_PrivateKey(bio, c.Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  c.KeyPEM = bioText(bio);
  BIO_free(bio);

  buf = nullptr;
  n = i2d_PUBKEY(c.Key.get(), &buf);
  check(n > 0, "spki");
  c.SPKIDER.assign(buf, buf + n);
  OPENSSL_free(buf);
}

}  // namespace

KeyPtr NewKey(KeyType type) {
  EVP_PKEY* key =
      type == KeyType::kP256 ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  check(key != nullptr, "key");
  return KeyPtr(key);
}

Cert MakeCert(const CertSpec& spec, const Cert* issuer) {
  return MakeCertForKey(spec, NewKey(spec.KeyType), issuer);
}

Cert MakeCertForKey(const CertSpec& spec, KeyPtr key, const Cert* issuer) {
  Cert c;
  c.Key = std::move(key);
  c.X509.reset(X509_new());
  X509* x = c.X509.get();
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.Serial);
  setTime(X509_getm_notBefore(x), spec.NotBefore);
  setTime(X509_getm_notAfter(x), spec.NotAfter);
  // Set before the extensions, since a subject key identifier made with "hash" is derived from
  // this key.
  X509_set_pubkey(x, c.Key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.CommonName.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate names itself, which is why its subject had to be filled in
  // above.
  X509* issuer_x = issuer != nullptr ? issuer->X509.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_x));

  if (spec.IsCA) addExt(x, issuer_x, NID_basic_constraints, "critical,CA:TRUE");
  if (spec.KeyUsage) {
    std::string ku;
    auto add = [&](unsigned bit, const char* text) {
      if (*spec.KeyUsage & bit) appendListed(ku, text);
    };
    add(X509v3_KU_DIGITAL_SIGNATURE, "digitalSignature");
    add(X509v3_KU_NON_REPUDIATION, "nonRepudiation");
    add(X509v3_KU_KEY_ENCIPHERMENT, "keyEncipherment");
    add(X509v3_KU_DATA_ENCIPHERMENT, "dataEncipherment");
    add(X509v3_KU_KEY_AGREEMENT, "keyAgreement");
    add(X509v3_KU_KEY_CERT_SIGN, "keyCertSign");
    add(X509v3_KU_CRL_SIGN, "cRLSign");
    // A usage of 0 yields no text and so no extension, just like nullopt; digital signature plus
    // certificate signing gives "critical,digitalSignature,keyCertSign".
    if (!ku.empty()) addExt(x, issuer_x, NID_key_usage, "critical," + ku);
  }
  if (!spec.ExtKeyUsage.empty()) {
    std::string eku;
    for (const auto& u : spec.ExtKeyUsage) appendListed(eku, u);
    addExt(x, issuer_x, NID_ext_key_usage, eku);
  }
  std::string san;
  for (const auto& d : spec.DNSNames) appendListed(san, d, "DNS:");
  for (const auto& e : spec.Emails) appendListed(san, e, "email:");
  for (const auto& ip : spec.IPs) appendListed(san, ip, "IP:");
  if (!san.empty()) addExt(x, issuer_x, NID_subject_alt_name, san);
  for (const auto& [n, v] : spec.Extensions) addExtByName(x, issuer_x, n, v);

  EVP_PKEY* signer = issuer != nullptr ? issuer->Key.get() : c.Key.get();
  // Ed25519 hashes internally and OpenSSL rejects a separate digest for it. The choice follows the
  // signer's key, so an Ed25519 leaf under a P-256 CA is signed with SHA-256.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  check(X509_sign(x, signer, md) > 0, "sign");
  fill(c);
  return c;
}

Cert Cert::Clone() const {
  Cert c;
  // The clone shares the OpenSSL objects and takes one more reference to each, so both owners can
  // free theirs; a change to the certificate object would show in both. The encoded forms are real
  // copies.
  X509_up_ref(X509.get());
  c.X509.reset(X509.get());
  EVP_PKEY_up_ref(Key.get());
  c.Key.reset(Key.get());
  c.DER = DER;
  c.CertPEM = CertPEM;
  c.KeyPEM = KeyPEM;
  c.SPKIDER = SPKIDER;
  return c;
}

std::string Sha256Hex(quarn::base::ByteView data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  std::string out;
  // Two digits with a leading zero per byte, so 10 becomes "0a" and the result has 64 characters.
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace quarn::testkit
