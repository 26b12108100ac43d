/*
 * Turns the text of a home group file into a Group holding a root certificate and its private key,
 * then uses that pair to sign member certificates. Text passes from the INI-style scan through
 * base64, JSON and a second base64 layer to the DER values, and a Group is built only once the key
 * is shown to match the root. Read adds the file handling in front of the same parser that
 * ParseGroup calls. Issue changes no Group state; it certifies the public key the caller already
 * has.
 */
#include "internal/homegroup/group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/x509.h"
#include "internal/homegroup/read_limited.h"

namespace quarn::homegroup {

namespace json = base::json;
using base::Bytes;
using base::Fail;
using base::Result;
using base::Status;
using base::WallTime;
using base::x509::X509Handle;
namespace x509 = base::x509;

namespace {

// The JSON object inside the home_group value.
struct Config {
  std::int64_t Version = 0;
  // Despite the names, both strings hold base64 text, which parseGroup decodes again to get the
  // DER bytes.
  std::string RootDER;
  std::string KeyDER;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("Version", &Config::Version),
                                                      json::Field("RootDER", &Config::RootDER),
                                                      json::Field("KeyDER", &Config::KeyDER));
};

// The one home_group value of the [quarn-remote] section; nullopt when the
// text breaks any rule of the format.
std::optional<std::string_view> groupValue(std::string_view text) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  std::string_view section;
  std::optional<std::string_view> value;
  for (;;) {
    std::size_t end = text.find('\n');
    std::string_view line = base::text::TrimSpace(text.substr(0, end));
    if (!line.empty() && line.front() != ';' && line.front() != '#') {
      if (line.front() == '[' && line.back() == ']') {
        section = line;
      } else {
        // Splitting at the first '=' keeps base64 padding in the value: "home_group = QQ==" gives
        // the key "home_group" and the value "QQ==".
        std::size_t eq = line.find('=');
        // The header is compared whole, so an entry before any header or under another one rejects
        // the text, while an empty foreign section passes.
        if (eq == std::string_view::npos || section != "[quarn-remote]") return std::nullopt;
        std::string_view key = base::text::TrimSpace(line.substr(0, eq));
        std::string_view v = base::text::TrimSpace(line.substr(eq + 1));
        if (key != "home_group" || v.empty() || value.has_value()) return std::nullopt;
        value = v;
      }
    }
    // The last line has no newline, so end is npos and substr has already taken the rest; stopping
    // here also keeps end + 1 from wrapping to zero.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return value;
}

Result<std::shared_ptr<const Group>> parseGroup(std::string_view text, WallTime now) {
  // Every parse failure gives this one error, so callers cannot tell which step refused the text.
  auto invalid = [] { return Fail(ErrInvalidGroupFile); };
  if (text.size() > kMaxFileSize) return invalid();
  auto value = groupValue(text);
  if (!value) return invalid();
  auto raw = base::Base64Decode(*value);
  if (!raw) return invalid();
  auto cfg = json::Decode<Config>(base::AsText(*raw));
  if (!cfg || cfg->Version != 1) return invalid();
  auto root_der = base::Base64Decode(cfg->RootDER);
  auto key_der = base::Base64Decode(cfg->KeyDER);
  if (!root_der || !key_der) return invalid();
  auto pool = RootPool(*root_der, now);
  if (!pool) return invalid();
  auto key = x509::ParsePKCS8(*key_der);
  // Wipes the decoded key before the parse result is tested, so a key that fails to parse is
  // cleared from this buffer too.
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!key || !x509::IsP256(key->get())) return invalid();
  X509Handle root = pool->Certificates().front();
  // EVP_PKEY_eq returns 0 for a mismatch and negative values for differing or unsupported types,
  // so only 1 counts as a match. Clearing the queue keeps its errors out of later OpenSSL reports
  // on this thread.
  if (EVP_PKEY_eq(key->get(), X509_get0_pubkey(root.get())) != 1) {
    ERR_clear_error();
    return invalid();
  }
  return std::make_shared<const Group>(std::move(*root_der), std::move(root), std::move(*key));
}

// Copies the issuer's subject key identifier into the certificate; an issuer without one is not an
// error, and the extension is left out. The identifier is borrowed from the issuer, so it is
// duplicated before akid, which frees its keyid, takes it.
Status addAuthorityKeyID(X509* cert, X509* issuer) {
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer);
  if (skid == nullptr) return base::Ok();
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  bool ok = akid != nullptr && (akid->keyid = ASN1_OCTET_STRING_dup(skid)) != nullptr &&
            X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT) == 1;
  AUTHORITY_KEYID_free(akid);
  if (!ok) return Fail(x509::OpenSSLError("x509: authority key identifier"));
  return base::Ok();
}

}  // namespace

Result<std::shared_ptr<const Group>> ParseGroup(std::string_view text, WallTime now) {
  return parseGroup(text, now);
}

Result<std::shared_ptr<const Group>> Read(const std::filesystem::path& path, WallTime now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(base::ErrnoError("stat", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegularGroupFile);
  // Non-blocking, so that a FIFO swapped in after the look-up cannot hang the
  // open; the check on the open file below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(base::ErrnoError("open", path.string(), errno));
  struct stat fst {};
  Result<std::string> text = Fail(ErrNotRegularGroupFile);
  if (::fstat(fd, &fst) != 0) {
    text = Fail(base::ErrnoError("stat", path.string(), errno));
  } else if (S_ISREG(fst.st_mode)) {
    // The extra byte lets parseGroup's size check refuse an oversized file instead of parsing a
    // truncated one.
    text = ReadAtMost(fd, kMaxFileSize + 1, path);
  }
  ::close(fd);
  if (!text) return Fail(text.error());
  return parseGroup(*text, now);
}

Result<Issued> Group::Issue(Purpose purpose, WallTime now,
                            const base::tls::KeyPair& identity) const {
  if (identity.Cert() == nullptr) return Fail("missing local identity certificate");
  // An enum can hold a value outside its names through a cast, and the choice of key usage below
  // would treat that as client authentication.
  if (purpose != Purpose::kServerAuth && purpose != Purpose::kClientAuth) {
    return Fail("invalid home group certificate purpose");
  }
  X509Handle cert = x509::AdoptX509(X509_new());
  if (!cert) return Fail(x509::OpenSSLError("x509: new certificate"));
  X509* x = cert.get();
  // A member never outlives the root: issued in 2025 with a root ending in 2035, it ends in 2035,
  // not 2040. The floor drops fractions of a second, which certificate times do not carry.
  WallTime not_after =
      std::min<WallTime>(std::chrono::floor<std::chrono::seconds>(x509::AddYears(now, 15)),
                         x509::NotAfter(root_.get()));
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      X509_set_issuer_name(x, X509_get_subject_name(root_.get())) != 1 ||
      X509_set_pubkey(x, X509_get0_pubkey(identity.Cert())) != 1) {
    return Fail(x509::OpenSSLError("x509: member certificate"));
  }
  QUARN_RETURN_IF_ERROR(x509::SetRandomSerial(x, true));
  QUARN_RETURN_IF_ERROR(x509::SetSubjectCommonName(x, x509::CommonName(identity.Cert())));
  // Starting ten minutes early lets a peer with a slightly slow clock accept a new certificate.
  QUARN_RETURN_IF_ERROR(x509::SetTime(X509_getm_notBefore(x), now - std::chrono::minutes(10)));
  QUARN_RETURN_IF_ERROR(x509::SetTime(X509_getm_notAfter(x), not_after));
  QUARN_RETURN_IF_ERROR(x509::AddDigitalSignatureUsage(x));
  QUARN_RETURN_IF_ERROR(
      x509::AddExtKeyUsage(x, purpose == Purpose::kServerAuth ? NID_server_auth : NID_client_auth));
  QUARN_RETURN_IF_ERROR(addAuthorityKeyID(x, root_.get()));
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature length, or 0 on failure.
  if (X509_sign(x, key_.get(), EVP_sha256()) <= 0) {
    return Fail(x509::OpenSSLError("x509: signing member certificate"));
  }
  Issued out;
  out.RootDER = root_der_;
  QUARN_ASSIGN_OR_RETURN(out.MemberDER, x509::CertificateDER(x));
  return out;
}

}  // namespace quarn::homegroup
