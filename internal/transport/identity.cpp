#include "internal/transport/identity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/wipe.h"
#include "internal/base/x509.h"

namespace quarn::transport {

namespace files = base::files;
using base::Fail;
using base::Result;
using base::Status;
using base::tls::KeyPair;
using base::x509::OpenSSLError;
namespace x509 = base::x509;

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

// Creates the directory and every missing parent with mode 0700: parents made
// for a state directory are nobody else's business either.
Status makePrivateDirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    QUARN_RETURN_IF_ERROR(files::MakePrivateDir(*it));
  }
  return files::MakePrivateDir(dir);  // also reports a file in its place
}

Result<KeyPair> parseIdentity(std::string_view pem) {
  auto cert = ParseIdentityPEM(pem);
  if (!cert) return Fail(base::Wrap(cert.error(), "agent identity"));
  return cert;
}

// Reads the identity file straight into one buffer sized from the file, so
// no copy of the key is left behind in a read buffer or a grown string.
Result<std::string> readIdentityFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::ErrnoError("open", path.string(), errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::ErrnoError("stat", path.string(), errno));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxIdentityFile) {
    return Fail(base::Errorf("read {}: file too large", path.string()));
  }
  // One byte more than the size shows a file that grew since fstat.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(base::ErrnoError("read", path.string(), e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(base::Errorf("read {}: file changed while read", path.string()));
  }
  out.resize(got);  // shrinking keeps the buffer: the wipe covers it
  return out;
}

}  // namespace

Result<KeyPair> NewIdentity(std::string_view name, base::WallTime now) {
  x509::KeyHandle key = x509::AdoptKey(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSSLError("identity: generating key"));
  x509::X509Handle cert = x509::AdoptX509(X509_new());
  if (!cert) return Fail(OpenSSLError("identity: new certificate"));
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1 || X509_set_pubkey(x, key.get()) != 1) {
    return Fail(OpenSSLError("identity: certificate"));
  }
  QUARN_RETURN_IF_ERROR(x509::SetRandomSerial(x, false));
  QUARN_RETURN_IF_ERROR(x509::SetSubjectCommonName(x, name));
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) {
    return Fail(OpenSSLError("identity: issuer"));
  }
  QUARN_RETURN_IF_ERROR(x509::SetTime(X509_getm_notBefore(x), now - std::chrono::minutes(5)));
  QUARN_RETURN_IF_ERROR(x509::SetTime(X509_getm_notAfter(x), x509::AddYears(now, 10)));
  QUARN_RETURN_IF_ERROR(x509::AddDigitalSignatureUsage(x));
  QUARN_RETURN_IF_ERROR(x509::AddExtKeyUsage(x, NID_client_auth));
  QUARN_RETURN_IF_ERROR(addDNSName(x, name));
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    return Fail(OpenSSLError("identity: signing certificate"));
  }
  return KeyPair(x, key.get());
}

Result<std::string> IdentityPEM(const KeyPair& identity) {
  if (!identity) return Fail("identity: no certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), identity.Cert()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), identity.Key(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Fail(OpenSSLError("identity: encoding PEM"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(n));
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return out;
}

Result<KeyPair> ParseIdentityPEM(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return Fail("tls: identity too large");
  // Only the two block types the file holds are read, the key strictly as
  // unencrypted PKCS #8: OpenSSL's general key reader would ask for a pass
  // phrase on the terminal when it meets an encrypted key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail(OpenSSLError("tls: reading PEM"));
  std::vector<x509::X509Handle> certs;
  x509::KeyHandle key;
  bool any_block = false;
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &type, &header, &data, &len) != 1) break;
    any_block = true;
    std::string_view block(type);
    base::ByteView der(data, static_cast<std::size_t>(len));
    Status st = base::Ok();
    if (block == "CERTIFICATE") {
      if (auto cert = x509::ParseCertificate(der); cert) {
        certs.push_back(std::move(*cert));
      } else {
        st = Fail(cert.error());
      }
    } else if (block == "PRIVATE KEY" && !key) {
      if (auto parsed = x509::ParsePKCS8(der); parsed) {
        key = std::move(*parsed);
      } else {
        st = Fail(parsed.error());
      }
    }
    OPENSSL_free(type);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    if (!st) return Fail(st.error());
  }
  ERR_clear_error();  // the end of the text shows as "no start line"
  if (!any_block) return Fail("tls: failed to find any PEM data in certificate input");
  if (certs.empty()) return Fail("tls: failed to find \"CERTIFICATE\" PEM block");
  if (!key) return Fail("tls: failed to find \"PRIVATE KEY\" PEM block");
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  std::vector<X509*> chain;
  for (std::size_t i = 1; i < certs.size(); ++i) chain.push_back(certs[i].get());
  return KeyPair(certs.front().get(), key.get(), std::move(chain));
}

Result<KeyPair> ViewerIdentity(const std::filesystem::path& directory, std::string_view name) {
  QUARN_RETURN_IF_ERROR(makePrivateDirs(directory));
  std::filesystem::path path = directory / kIdentityFile;
  auto text = readIdentityFile(path);
  if (text) {
    base::WipeOnExit wipe(*text);
    return parseIdentity(*text);
  }
  if (!base::IsNotExist(text.error())) return Fail(text.error());

  QUARN_ASSIGN_OR_RETURN(KeyPair made, NewIdentity(name, std::chrono::system_clock::now()));
  QUARN_ASSIGN_OR_RETURN(std::string pem, IdentityPEM(made));
  base::WipeOnExit wipe_pem(pem);
  // Published whole through a temporary file, so a crash or a full disk never
  // leaves a partial "viewer.pem" that would block every later start.
  Status created = files::CreateExclusive(path, pem, files::kSecretFile);
  if (created) return made;
  if (!base::IsExist(created.error())) return Fail(created.error());

  // Another process created it at the same moment: use its identity.
  for (int attempt = 1;; ++attempt) {
    text = readIdentityFile(path);
    if (!text && attempt == kReadAttempts) return Fail(text.error());
    if (text) {
      base::WipeOnExit wipe(*text);
      auto cert = parseIdentity(*text);
      if (cert || attempt == kReadAttempts) return cert;
    }
    std::this_thread::sleep_for(kReadInterval);
  }
}

}  // namespace quarn::transport
