#include "internal/transport/fingerprint.h"

#include "internal/base/x509.h"

namespace quarn::transport {

std::string Fingerprint(base::ByteView data) { return base::x509::Sha256Hex(data); }

base::Result<std::string> KeyFingerprint(base::ByteView certificate_der) {
  QUARN_ASSIGN_OR_RETURN(base::ByteView spki, base::x509::SubjectPublicKeyInfo(certificate_der));
  return Fingerprint(spki);
}

std::string CertificateFingerprint(base::ByteView certificate_der) {
  return Fingerprint(certificate_der);
}

base::Result<std::string> KeyFingerprint(X509* certificate) {
  QUARN_ASSIGN_OR_RETURN(base::Bytes der, base::x509::CertificateDER(certificate));
  return KeyFingerprint(der);
}

base::Result<std::string> CertificateFingerprint(X509* certificate) {
  QUARN_ASSIGN_OR_RETURN(base::Bytes der, base::x509::CertificateDER(certificate));
  return Fingerprint(der);
}

}  // namespace quarn::transport
