/*
 * Wraps OpenSSL's certificate and key calls so that callers deal in shared handles, byte strings
 * and Results. Objects that OpenSSL allocates are either adopted by a handle or freed before the
 * function returns, and OpenSSLError turns a failed call into text while emptying the thread's
 * error queue. SubjectPublicKeyInfo instead walks the DER itself through readTlv, so its result is
 * a view of the input. The time functions convert between ASN1_TIME and WallTime, and the Set and
 * Add functions change the given certificate in place.
 */
#include "internal/base/x509.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <ctime>

#include "internal/base/text.h"

namespace quarn::base::x509 {

X509Handle AdoptX509(X509* cert) { return X509Handle(cert, X509_free); }
KeyHandle AdoptKey(EVP_PKEY* key) { return KeyHandle(key, EVP_PKEY_free); }

X509Handle ShareX509(X509* cert) {
  if (cert == nullptr) return nullptr;
  // The handle will release one reference when it ends, so it needs one of its own beside the
  // owner's.
  X509_up_ref(cert);
  return AdoptX509(cert);
}

KeyHandle ShareKey(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  EVP_PKEY_up_ref(key);
  return AdoptKey(key);
}

Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(": ").append(buf);
  }
  // Reasons left in the queue would otherwise turn up in the text of a later, unrelated failure.
  ERR_clear_error();
  return Error(std::move(text));
}

Result<X509Handle> ParseCertificate(ByteView der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Fail("x509: malformed certificate");
  }
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it parsed, so p falls short of the end exactly when bytes follow
  // the certificate.
  X509Handle cert = AdoptX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(OpenSSLError("x509: malformed certificate"));
  if (p != der.data() + der.size()) return Fail("x509: trailing data after certificate");
  return cert;
}

Result<Bytes> CertificateDER(X509* cert) {
  // Given a null buffer, i2d_X509 allocates one of the right size, which has to go back through
  // OPENSSL_free.
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return Fail(OpenSSLError("x509: encoding certificate"));
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

namespace {

// Both views point into the bytes given to readTlv; nothing is copied, so they live only as long
// as those bytes.
struct Tlv {
  std::uint8_t Tag = 0;
  ByteView Whole;  // header and body
  ByteView Body;
};

// One DER element at the start of `in`: a one-byte tag and a definite length.
Result<Tlv> readTlv(ByteView in) {
  auto bad = [] { return Fail("x509: malformed certificate"); };
  if (in.size() < 2) return bad();
  std::size_t len = in[1];
  std::size_t header = 2;
  // In the long form the low seven bits count the length bytes that follow: 82 01 0a gives n = 2,
  // len = 266 and header = 4. A count of 0 is the indefinite form, which DER forbids; the cap of 4
  // keeps len within 32 bits.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return bad();
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    header += n;
  }
  // The header is known to fit by now, so the subtraction cannot wrap, whereas header + len might
  // where size_t has 32 bits.
  if (len > in.size() - header) return bad();
  return Tlv{in[0], in.subspan(0, header + len), in.subspan(header, len)};
}

}  // namespace

Result<ByteView> SubjectPublicKeyInfo(ByteView der) {
  constexpr std::uint8_t kSequence = 0x30, kInteger = 0x02, kVersion = 0xa0;
  QUARN_ASSIGN_OR_RETURN(Tlv cert, readTlv(der));
  if (cert.Tag != kSequence) return Fail("x509: malformed certificate");
  QUARN_ASSIGN_OR_RETURN(Tlv tbs, readTlv(cert.Body));
  if (tbs.Tag != kSequence) return Fail("x509: malformed certificate");
  ByteView rest = tbs.Body;
  // version (optional), serial, signature algorithm, issuer, validity,
  // subject, then the key.
  const std::uint8_t want[] = {kInteger, kSequence, kSequence, kSequence, kSequence, kSequence};
  QUARN_ASSIGN_OR_RETURN(Tlv e, readTlv(rest));
  // A version 1 certificate leaves the version out, and its first element is already the serial
  // number.
  if (e.Tag == kVersion) {
    rest = rest.subspan(e.Whole.size());
    QUARN_ASSIGN_OR_RETURN(e, readTlv(rest));
  }
  for (std::size_t i = 0;; ++i) {
    if (e.Tag != want[i]) return Fail("x509: malformed certificate");
    // The sixth match, i = 5, is the key; Whole keeps its tag and length, which belong to the
    // encoded element.
    if (i + 1 == std::size(want)) return e.Whole;
    rest = rest.subspan(e.Whole.size());
    QUARN_ASSIGN_OR_RETURN(e, readTlv(rest));
  }
}

Bytes Sha256(ByteView data) {
  Bytes md(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), md.data());
  return md;
}

std::string Sha256Hex(ByteView data) { return text::LowerHex(Sha256(data)); }

Result<KeyHandle> ParsePKCS8(ByteView der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Fail("x509: malformed PKCS #8 private key");
  }
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Fail(OpenSSLError("x509: malformed PKCS #8 private key"));
  bool whole = p == der.data() + der.size();
  // The key does not depend on info, which can be freed at once, before either check returns.
  KeyHandle key = AdoptKey(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!whole) return Fail("x509: trailing data after private key");
  if (!key) return Fail(OpenSSLError("x509: unsupported private key"));
  return key;
}

Result<Bytes> PKCS8DER(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return Fail(OpenSSLError("x509: encoding private key"));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return Fail(OpenSSLError("x509: encoding private key"));
  Bytes out(buf, buf + n);
  // The buffer holds the private key in the clear, so it is overwritten as it is freed; the
  // returned copy is the caller's to look after.
  OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
  return out;
}

bool IsP256(EVP_PKEY* key) {
  // Only an EC key goes on to the group name, which is then compared by NID. A name that cannot be
  // read counts as another curve.
  if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) return false;
  char name[80];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
  return OBJ_txt2nid(name) == NID_X9_62_prime256v1;
}

bool HasExtension(const X509* cert, const char* oid) {
  // The 1 admits dotted numbers only, not OpenSSL's names; text that does not parse gives false,
  // just like an absent extension.
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (obj == nullptr) return false;
  bool found = X509_get_ext_by_OBJ(cert, obj, -1) >= 0;
  ASN1_OBJECT_free(obj);
  return found;
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // Converts from whichever string type the certificate used. The returned length is used rather
  // than a terminator, so a NUL inside the name does not cut it short.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Result<WallTime> TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check matters: ASN1_TIME_to_tm takes a null time to mean the current one and would
  // succeed.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Fail("x509: invalid time");
  // With 64-bit nanoseconds this is about 291 years either side of 1970, so an expiry in 9999
  // becomes a moment in 2261. Clamping happens in seconds, before the conversion could overflow.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() -
      366 * 86400;
  std::int64_t secs = timegm(&tm);
  if (secs > kLimit) secs = kLimit;
  if (secs < -kLimit) secs = -kLimit;
  return WallTime(std::chrono::seconds(secs));
}

WallTime NotBefore(const X509* cert) {
  return TimeOf(X509_get0_notBefore(cert)).value_or(WallTime{});
}
WallTime NotAfter(const X509* cert) {
  // An unreadable expiry becomes the epoch and so reads as long past.
  return TimeOf(X509_get0_notAfter(cert)).value_or(WallTime{});
}

Status SetTime(ASN1_TIME* t, WallTime when) {
  // Rounds down before 1970 too: half a second before the epoch gives -1, where a plain cast would
  // give 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  if (ASN1_TIME_set(t, static_cast<time_t>(secs)) == nullptr) {
    return Fail(OpenSSLError("x509: setting a time"));
  }
  return Ok();
}

WallTime AddYears(WallTime when, int years) {
  auto whole = std::chrono::floor<std::chrono::seconds>(when);
  time_t secs = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  tm.tm_year += years;
  // timegm normalises a date that does not exist: 29 February 2024 plus one year is 29 February
  // 2025, which becomes 1 March. The fraction of a second, which time_t cannot hold, is added
  // back.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + (when - whole);
}

Status SetRandomSerial(X509* cert, bool from_one) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(OpenSSLError("x509: random serial"));
  BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
  // Adding one rules out a serial of zero. The chain stops at the first failure, and BN_free
  // accepts null, so one exit serves all cases. The number is written into the certificate's own
  // serial field.
  bool ok = bn != nullptr && (!from_one || BN_add_word(bn, 1) == 1) &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return Fail(OpenSSLError("x509: random serial"));
  return Ok();
}

Status SetSubjectCommonName(X509* cert, std::string_view name) {
  if (name.empty()) return Ok();
  if (name.size() > static_cast<std::size_t>(INT_MAX)) return Fail("x509: name too long");
  // A plain string type skips OpenSSL's length table, so long host names
  // still make a certificate.
  X509_NAME* subject = X509_get_subject_name(cert);
  // The -1 and 0 append the name as a component of its own. A second call would add another common
  // name, while CommonName goes on returning the first.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1) {
    return Fail(OpenSSLError("x509: subject name"));
  }
  return Ok();
}

Status AddDigitalSignatureUsage(X509* cert) {
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  // Bit 0 is digitalSignature and the 1 after bits marks the extension critical.
  // X509V3_ADD_DEFAULT fails if a key usage is already present, so this works once per
  // certificate. The extension holds an encoding of bits, which is therefore freed here either
  // way.
  bool ok = bits != nullptr && ASN1_BIT_STRING_set_bit(bits, 0, 1) == 1 &&
            X509_add1_ext_i2d(cert, NID_key_usage, bits, 1, X509V3_ADD_DEFAULT) == 1;
  ASN1_BIT_STRING_free(bits);
  if (!ok) return Fail(OpenSSLError("x509: key usage"));
  return Ok();
}

Status AddExtKeyUsage(X509* cert, int nid) {
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  bool ok = eku != nullptr && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(nid)) > 0 &&
            X509_add1_ext_i2d(cert, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
  // Frees the list with its entries; ASN1_OBJECT_free leaves the built-in objects that OBJ_nid2obj
  // returns untouched.
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  if (!ok) return Fail(OpenSSLError("x509: extended key usage"));
  return Ok();
}

}  // namespace quarn::base::x509
