/*
 * Picks the certificate that goes with the viewer's private key when it connects. A saved relay
 * certificate is used if it parses, belongs to that key and has not expired; otherwise the
 * identity is returned as it is. The lookup by directory tries the tabs of the named relay first
 * and then falls back to the first tab.
 */
#include "internal/relay/client_certificate.h"

#include <algorithm>

#include "internal/base/x509.h"
#include "internal/relay/trust.h"
#include "internal/relay/viewer.h"

namespace quarn::relay {

namespace {

// The relay-issued certificate of the tab, or none when it does not apply.
std::optional<base::tls::KeyPair> issuedCertificate(const ViewerState& tab,
                                                    const base::tls::KeyPair& identity,
                                                    base::Clock& clock) {
  if (tab.Certificate.empty() || !identity) return std::nullopt;
  auto cert = base::x509::ParseCertificate(tab.Certificate);
  if (!cert) return std::nullopt;
  auto spki = base::x509::SubjectPublicKeyInfo(tab.Certificate);
  const base::Bytes own_der = identity.CertDER();
  auto own = base::x509::SubjectPublicKeyInfo(own_der);
  // The result pairs this certificate with the identity's private key, which only works if both
  // hold the same public key.
  if (!spki || !own || !std::ranges::equal(*spki, *own)) return std::nullopt;
  if (ProcessRelayClock().Now(clock) > base::x509::NotAfter(cert->get())) return std::nullopt;
  return base::tls::KeyPair(cert->get(), identity.Key());
}

}  // namespace

// Fails only when the certificate does not parse; key match and expiry are not looked at here.
base::Result<base::tls::KeyPair> Credentials::TLS(const base::tls::KeyPair& identity) const {
  QUARN_ASSIGN_OR_RETURN(base::x509::X509Handle cert, base::x509::ParseCertificate(Certificate));
  return base::tls::KeyPair(cert.get(), identity.Key());
}

base::tls::KeyPair ClientCertificate(const ViewerState& tab, const base::tls::KeyPair& identity,
                                     base::Clock& clock) {
  return issuedCertificate(tab, identity, clock).value_or(identity);
}

base::tls::KeyPair ClientCertificateAt(const std::filesystem::path& directory,
                                       std::string_view relay_id,
                                       const base::tls::KeyPair& identity, base::Clock& clock) {
  auto saved = LoadViewerState(directory);
  if (!saved) return identity;
  if (!relay_id.empty()) {
    std::vector<const ViewerState*> tabs = {&*saved};
    for (const ViewerState& more : saved->More) tabs.push_back(&more);
    for (const ViewerState* tab : tabs) {
      // A match whose certificate does not apply does not end the search, as a later tab may have
      // the same relay ID.
      if (!tab->LoggedIn() || tab->ID() != relay_id) continue;
      if (auto issued = issuedCertificate(*tab, identity, clock)) return *issued;
    }
  }
  return ClientCertificate(*saved, identity, clock);
}

}  // namespace quarn::relay
