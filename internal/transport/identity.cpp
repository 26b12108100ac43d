#include "internal/transport/identity.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>
#include <thread>

#include "internal/base/files.h"

namespace quarn::transport {

namespace files = base::files;
using base::Fail;
using base::Result;
using base::Status;
using base::tls::KeyPair;
using homegroup::OpenSSLError;

namespace {

// Another process may still be publishing the file when ours loses the race.
constexpr int kReadAttempts = 100;
constexpr auto kReadInterval = std::chrono::milliseconds(10);
// Far above any real identity; keeps a stray large file out of memory.
constexpr std::size_t kMaxIdentityFile = 1 << 20;

Status addDNSName(X509* cert, std::string_view name) {
  if (name.empty()) return base::Ok();
  for (unsigned char c : name) {
    if (c >= 0x80)
      return Fail(base::Errorf("x509: \"{}\" cannot be encoded as an IA5String", name));
  }
  if (name.size() > static_cast<std::size_t>(INT_MAX)) return Fail("x509: name too long");
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  bool ok = names != nullptr && gn != nullptr && ia5 != nullptr &&
            ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    ia5 = nullptr;
    ok = sk_GENERAL_NAME_push(names, gn) > 0;
    if (ok) gn = nullptr;
  }
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(gn);
  GENERAL_NAMES_free(names);
  if (!ok) return Fail(OpenSSLError("x509: subject alternative name"));
  return base::Ok();
}

Result<KeyPair> parseIdentity(std::string_view pem) {
  auto cert = ParseIdentityPEM(pem);
  if (!cert) return Fail(base::Wrap(cert.error(), "agent identity"));
  return cert;
}

}  // namespace

Result<KeyPair> NewIdentity(std::string_view name, homegroup::WallTime now) {
  homegroup::KeyHandle key = homegroup::AdoptKey(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSSLError("identity: generating key"));
  homegroup::X509Handle cert = homegroup::AdoptX509(X509_new());
  if (!cert) return Fail(OpenSSLError("identity: new certificate"));
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1 || X509_set_pubkey(x, key.get()) != 1) {
    return Fail(OpenSSLError("identity: certificate"));
  }
  QUARN_RETURN_IF_ERROR(homegroup::SetRandomSerial(x, false));
  QUARN_RETURN_IF_ERROR(homegroup::SetSubjectCommonName(x, name));
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) {
    return Fail(OpenSSLError("identity: issuer"));
  }
  QUARN_RETURN_IF_ERROR(homegroup::SetTime(X509_getm_notBefore(x), now - std::chrono::minutes(5)));
  QUARN_RETURN_IF_ERROR(homegroup::SetTime(X509_getm_notAfter(x), homegroup::AddYears(now, 10)));
  QUARN_RETURN_IF_ERROR(homegroup::AddDigitalSignatureUsage(x));
  QUARN_RETURN_IF_ERROR(homegroup::AddExtKeyUsage(x, NID_client_auth));
  QUARN_RETURN_IF_ERROR(addDNSName(x, name));
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    return Fail(OpenSSLError("identity: signing certificate"));
  }
  return KeyPair(x, key.get());
}

Result<std::string> IdentityPEM(const KeyPair& identity) {
  if (!identity) return Fail("identity: no certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), identity.cert()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), identity.key(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Fail(OpenSSLError("identity: encoding PEM"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(n));
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return out;
}

Result<KeyPair> ParseIdentityPEM(std::string_view pem) { return KeyPair::FromPEM(pem, pem); }

Result<KeyPair> ViewerIdentity(const std::filesystem::path& directory, std::string_view name) {
  QUARN_RETURN_IF_ERROR(files::MakePrivateDir(directory));
  std::filesystem::path path = directory / kIdentityFile;
  auto text = files::ReadFile(path, kMaxIdentityFile);
  if (text) return parseIdentity(*text);
  if (!base::IsNotExist(text.error())) return Fail(text.error());

  QUARN_ASSIGN_OR_RETURN(KeyPair made, NewIdentity(name, std::chrono::system_clock::now()));
  QUARN_ASSIGN_OR_RETURN(std::string pem, IdentityPEM(made));
  // Published whole through a temporary file, so a crash or a full disk never
  // leaves a partial "viewer.pem" that would block every later start.
  Status created = files::CreateExclusive(path, pem, files::kSecretFile);
  if (created) return made;
  if (!base::IsExist(created.error())) return Fail(created.error());

  // Another process created it at the same moment: use its identity.
  for (int attempt = 1;; ++attempt) {
    text = files::ReadFile(path, kMaxIdentityFile);
    if (text) {
      auto cert = ParseIdentityPEM(*text);
      if (cert) return cert;
    }
    if (attempt == kReadAttempts) break;
    std::this_thread::sleep_for(kReadInterval);
  }
  if (!text) return Fail(text.error());
  return parseIdentity(*text);
}

}  // namespace quarn::transport
