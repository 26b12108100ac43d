/*
 * Turns OpenSSL certificate calls into owning pointers, byte strings and clock times. Parsing
 * reports malformed input through sslError, which reads the thread's OpenSSL error queue, while
 * the encoders return empty bytes and the date readers a default time when OpenSSL fails.
 */
#include "internal/relay/x509util.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <ctime>

#include <fmt/format.h>

namespace quarn::relay {

namespace {

base::WallTime asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::WallTime{};
  // The clock's nanoseconds reach only to 2262; certificates may say 9999.
  // Clamp with a year to spare so tolerances added later cannot overflow.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max()).count() -
      366 * 86400;
  std::int64_t secs = timegm(&tm);
  // 9999-12-31 is 253,402,300,799 seconds and is cut to 9,191,749,636, in 2261; this must precede
  // the conversion to WallTime, which would overflow.
  if (secs > kLimit) secs = kLimit;
  if (secs < -kLimit) secs = -kLimit;
  return base::WallTime(std::chrono::seconds(secs));
}

}  // namespace

base::Result<X509Ptr> ParseCertificate(base::ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(sslError("x509: malformed certificate"));
  // d2i_X509 moved p past the bytes it consumed, so a gap before the end means extra input.
  if (p != der.data() + der.size()) return base::Fail("x509: trailing data");
  return cert;
}

X509Ptr CopyRef(X509* cert) {
  X509_up_ref(cert);
  return X509Ptr(cert);
}

base::Bytes DerOf(X509* cert) {
  // With a null buf, i2d_X509 allocates the output itself, hence the OPENSSL_free after copying.
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  base::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

base::Bytes SPKIOf(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &buf);
  if (n <= 0) return {};
  base::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

base::WallTime NotBefore(const X509* cert) { return asnTime(X509_get0_notBefore(cert)); }
base::WallTime NotAfter(const X509* cert) { return asnTime(X509_get0_notAfter(cert)); }

bool HasExtension(const X509* cert, const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (obj == nullptr) return false;
  // Passing -1 starts the search at the first extension; index 0 is a valid hit.
  bool found = X509_get_ext_by_OBJ(cert, obj, -1) >= 0;
  ASN1_OBJECT_free(obj);
  return found;
}

base::Error sslError(std::string_view context) {
  unsigned long code = ERR_get_error();
  // Drops the remaining entries, so a later failure is not reported with a stale one.
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(context));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", context, buf);
}

base::Bytes Sha256(base::ByteView data) {
  base::Bytes md(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), md.data());
  return md;
}

}  // namespace quarn::relay
