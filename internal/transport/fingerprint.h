// The two fingerprints the whole system shows and stores: of a certificate's
// key (what identifies a computer or a viewer, and survives renewal) and of
// the whole certificate.
#pragma once

#include <string>

#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::transport {

// Lower-case hexadecimal SHA-256 of the bytes: 64 characters.
std::string Fingerprint(base::ByteView data);

// Fingerprint of the certificate's DER SubjectPublicKeyInfo.
base::Result<std::string> KeyFingerprint(base::ByteView certificate_der);
// Fingerprint of the whole DER certificate.
std::string CertificateFingerprint(base::ByteView certificate_der);

// The same for a parsed certificate (its DER encoding as OpenSSL keeps it).
base::Result<std::string> KeyFingerprint(X509* certificate);
base::Result<std::string> CertificateFingerprint(X509* certificate);

}  // namespace quarn::transport
