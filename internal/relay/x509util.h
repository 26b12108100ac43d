// Small helpers over OpenSSL's certificates, shared by the relay's TLS check,
// identity and trust rules.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/x509.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::relay {

struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Parses one DER certificate; the whole input must be the certificate.
base::Result<X509Ptr> ParseCertificate(base::ByteView der);
// A new reference to the same certificate.
X509Ptr CopyRef(X509* cert);

base::Bytes DerOf(X509* cert);
// DER SubjectPublicKeyInfo.
base::Bytes SPKIOf(X509* cert);

base::WallTime NotBefore(const X509* cert);
base::WallTime NotAfter(const X509* cert);

// True when the certificate carries an extension with this dotted OID.
bool HasExtension(const X509* cert, const char* oid);

// "context: " and the first OpenSSL error of this thread, which is cleared.
base::Error sslError(std::string_view context);

// SHA-256 of data.
base::Bytes Sha256(base::ByteView data);

}  // namespace quarn::relay
