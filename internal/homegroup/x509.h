// OpenSSL handles and the few X.509 helpers that the home group and the
// transport share: strict DER parsing, the raw SubjectPublicKeyInfo of a
// certificate, PKCS #8 keys, certificate times and random serial numbers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::homegroup {

using WallTime = std::chrono::system_clock::time_point;

// Shared, reference-counted OpenSSL objects; copying a handle shares the object.
using X509Handle = std::shared_ptr<X509>;
using KeyHandle = std::shared_ptr<EVP_PKEY>;

// Takes ownership of one reference (nullptr stays empty).
X509Handle AdoptX509(X509* cert);
KeyHandle AdoptKey(EVP_PKEY* key);
// Adds a reference to an object owned elsewhere.
X509Handle ShareX509(X509* cert);
KeyHandle ShareKey(EVP_PKEY* key);

// The text of OpenSSL's last error as "what: reason"; clears OpenSSL's queue.
base::Error OpenSSLError(std::string_view what);

// Parses one DER certificate; bytes after it are refused.
base::Result<X509Handle> ParseCertificate(base::ByteView der);
// The DER encoding of a parsed certificate.
base::Result<base::Bytes> CertificateDER(X509* cert);

// The SubjectPublicKeyInfo element of a DER certificate exactly as encoded,
// found without re-encoding, so that fingerprints match what other
// implementations compute from the same bytes. The view points into `der`.
base::Result<base::ByteView> SubjectPublicKeyInfo(base::ByteView der);

// Lower-case hexadecimal SHA-256 (64 characters).
std::string Sha256Hex(base::ByteView data);

// PKCS #8 private keys.
base::Result<KeyHandle> ParsePKCS8(base::ByteView der);
base::Result<base::Bytes> PKCS8DER(EVP_PKEY* key);

// True for an ECDSA key on curve P-256.
bool IsP256(EVP_PKEY* key);

// The subject's first common name as UTF-8; empty when there is none.
std::string CommonName(X509* cert);

// Certificate times.
base::Result<WallTime> TimeOf(const ASN1_TIME* t);
WallTime NotBefore(X509* cert);  // the epoch when unreadable
WallTime NotAfter(X509* cert);
base::Status SetTime(ASN1_TIME* t, WallTime when);
// `when` moved by whole calendar years in UTC, as a calendar does it
// (29 February moves to 1 March).
WallTime AddYears(WallTime when, int years);

// A random serial number in [0, 2^128), plus one when `from_one` is set.
base::Status SetRandomSerial(X509* cert, bool from_one);

// Pieces of new certificates: the subject's common name as a UTF8String
// (nothing for an empty name), a critical key usage of digital signature
// only, and one extended key usage given by its NID.
base::Status SetSubjectCommonName(X509* cert, std::string_view name);
base::Status AddDigitalSignatureUsage(X509* cert);
base::Status AddExtKeyUsage(X509* cert, int nid);

}  // namespace quarn::homegroup
