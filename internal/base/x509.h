// The one layer over OpenSSL's certificates that every folder uses: owning
// handles, strict DER parsing, the SubjectPublicKeyInfo exactly as encoded,
// SHA-256, PKCS #8 keys, certificate times and the pieces of new
// certificates. Fingerprints are always taken over the bytes as sent, so a
// key has one fingerprint whichever folder computes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::base::x509 {

// Shared, reference-counted OpenSSL objects; copying a handle shares the object.
using X509Handle = std::shared_ptr<X509>;
using KeyHandle = std::shared_ptr<EVP_PKEY>;

// Takes ownership of one reference (nullptr stays empty).
X509Handle AdoptX509(X509* cert);
KeyHandle AdoptKey(EVP_PKEY* key);
// Adds a reference to an object owned elsewhere.
X509Handle ShareX509(X509* cert);
KeyHandle ShareKey(EVP_PKEY* key);

// "what: reason" with the reason of OpenSSL's last error of this thread, or
// just "what" when there is none; clears OpenSSL's queue.
Error OpenSSLError(std::string_view what);

// Parses one DER certificate; bytes after it are refused.
Result<X509Handle> ParseCertificate(ByteView der);
// The DER encoding of a certificate (for a parsed one, the bytes it came from).
Result<Bytes> CertificateDER(X509* cert);

// The SubjectPublicKeyInfo element of a DER certificate exactly as encoded,
// found without re-encoding, so that fingerprints match what other
// implementations compute from the same bytes. The view points into `der`.
Result<ByteView> SubjectPublicKeyInfo(ByteView der);

// SHA-256 of the bytes (32 bytes).
Bytes Sha256(ByteView data);
// Its lower-case hexadecimal form (64 characters).
std::string Sha256Hex(ByteView data);

// PKCS #8 private keys.
Result<KeyHandle> ParsePKCS8(ByteView der);
Result<Bytes> PKCS8DER(EVP_PKEY* key);

// True for an ECDSA key on curve P-256.
bool IsP256(EVP_PKEY* key);

// The subject's first common name as UTF-8; empty when there is none.
std::string CommonName(X509* cert);

// True when the certificate carries an extension with this dotted OID.
bool HasExtension(const X509* cert, const char* oid);

// Certificate times. They reach from year 0 to 9999, further than the
// clock's nanoseconds count, so they are held a year inside the clock's
// range: adding the tolerances of time checks can then never overflow.
Result<WallTime> TimeOf(const ASN1_TIME* t);
WallTime NotBefore(const X509* cert);  // the epoch when unreadable
WallTime NotAfter(const X509* cert);
Status SetTime(ASN1_TIME* t, WallTime when);
// `when` moved by whole calendar years in UTC, as a calendar does it
// (29 February moves to 1 March).
WallTime AddYears(WallTime when, int years);

// A random serial number in [0, 2^128), plus one when `from_one` is set.
Status SetRandomSerial(X509* cert, bool from_one);

// Pieces of new certificates: the subject's common name as a UTF8String
// (nothing for an empty name), a critical key usage of digital signature
// only, and one extended key usage given by its NID.
Status SetSubjectCommonName(X509* cert, std::string_view name);
Status AddDigitalSignatureUsage(X509* cert);
Status AddExtKeyUsage(X509* cert, int nid);

}  // namespace quarn::base::x509
