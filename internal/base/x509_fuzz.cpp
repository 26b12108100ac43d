// Certificates arrive from agents, relays and files: parsing them, finding
// their key and reading their times may refuse but never crash.
#include <cstddef>
#include <cstdint>

#include "internal/base/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace x509 = quarn::base::x509;
  quarn::base::ByteView der(data, size);
  auto spki = x509::SubjectPublicKeyInfo(der);
  if (spki && (spki->data() < data || spki->data() + spki->size() > data + size)) {
    __builtin_trap();
  }
  if (auto cert = x509::ParseCertificate(der)) {
    (void)x509::NotBefore(cert->get());
    (void)x509::NotAfter(cert->get());
    (void)x509::CommonName(cert->get());
    (void)x509::HasExtension(cert->get(), "2.25.1977284521");
    auto again = x509::CertificateDER(cert->get());
    if (!again) __builtin_trap();
  }
  (void)x509::ParsePKCS8(der);
  return 0;
}
