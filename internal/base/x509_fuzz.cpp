// Certificates arrive from agents, relays and files, identities from files:
// parsing them, finding their key and reading their times may refuse but
// never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/tls.h"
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
  // The same bytes as PEM text, split at the first NUL into the certificate
  // and key texts of an identity, or one text holding both.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = text.find('\0');
  if (cut == std::string_view::npos) {
    (void)quarn::base::tls::KeyPair::FromPEM(text, text);
  } else {
    (void)quarn::base::tls::KeyPair::FromPEM(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
