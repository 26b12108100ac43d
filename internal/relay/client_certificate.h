// The client certificate a viewer presents to agents: the certificate a relay
// issued for the viewer's key, with that key, while the relay's clock says it
// is valid; else the viewer's bare identity. Relay tabs and the programs the
// viewer starts apply the same rule to the saved logins.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/tls.h"
#include "internal/relay/relay_state.h"

namespace quarn::relay {

// The tab's relay-issued certificate with the identity's private key when it
// was issued for the identity's public key and has not expired by the relay
// clock (read on `clock`); else the identity unchanged.
base::tls::KeyPair ClientCertificate(const ViewerState& tab, const base::tls::KeyPair& identity,
                                     base::Clock& clock = base::RealClock());

// The certificate for a dial from the saved logins in `directory`: the
// valid relay-issued certificate of a logged-in tab whose relay ID is
// `relay_id`, when one is given and such a tab has one; otherwise tab 1's
// client certificate. A relay.json that cannot be read gives the identity.
base::tls::KeyPair ClientCertificateAt(const std::filesystem::path& directory,
                                       std::string_view relay_id,
                                       const base::tls::KeyPair& identity,
                                       base::Clock& clock = base::RealClock());

}  // namespace quarn::relay
