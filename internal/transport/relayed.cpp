/*
 * Looks through at most one TLS layer, then asks the stream below by its dynamic type whether it
 * names a relay peer.
 */
#include "internal/transport/relayed.h"

#include "internal/base/relayed_stream.h"
#include "internal/base/tls.h"

namespace quarn::transport {

std::optional<std::string> Relayed(base::Stream& conn) {
  base::Stream* s = &conn;
  if (auto* tls = dynamic_cast<base::tls::TLSStream*>(s)) s = &tls->Underlying();
  if (const auto* relayed = dynamic_cast<const base::RelayedStream*>(s)) {
    return relayed->RelayPeer();
  }
  return std::nullopt;
}

}  // namespace quarn::transport
