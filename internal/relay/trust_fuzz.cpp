// What a relay delivers for this viewer: a certificate and its CA, checked
// against the viewer's key and address, and the pins and endpoints users type.
// Input: two length bytes for the certificate, two for the CA, then the
// certificate, the CA and the rest as the typed text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  if (size < 4) return 0;
  std::size_t cert_len = std::size_t{data[0]} << 8 | data[1];
  std::size_t ca_len = std::size_t{data[2]} << 8 | data[3];
  const std::uint8_t* p = data + 4;
  std::size_t n = size - 4;
  cert_len = cert_len < n ? cert_len : n;
  ca_len = ca_len < n - cert_len ? ca_len : n - cert_len;
  base::ByteView cert(p, cert_len);
  base::ByteView ca(p + cert_len, ca_len);
  std::string_view text(reinterpret_cast<const char*>(p + cert_len + ca_len),
                        n - cert_len - ca_len);
  const auto at = base::WallTime(std::chrono::seconds(1767225600));  // 2026-01-01
  // The viewer's key is the certificate's own when it has one, so the check
  // goes on past the key comparison.
  base::ByteView spki = ca;
  (void)relay::CheckViewerCertificate(cert, ca, spki, "a@example.com", at);
  (void)relay::CheckViewerCertificate(cert, ca, cert, std::string(text), at);
  if (auto pin = relay::ParsePin(text)) {
    if (pin->size() != 64) std::abort();
  }
  (void)relay::ParseEndpoint(text, text);
  (void)relay::IsClockRefusal(text);
  return 0;
}
