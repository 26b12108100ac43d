// The steps of a relay login and of opening a relayed session, for the
// relay folder's own use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/identity.h"
#include "internal/relay/viewer.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

// The device name as sent: NUL, line breaks and U+FFFD dropped, at most 128
// bytes of whole characters.
std::string cleanDeviceName(std::string_view name);

// Checks the certificate a relay delivered in `reply`. `email` is the address
// the login was for, or empty to take the reply's; `ai_account` is empty for
// a person. Learns the relay's clock from the certificate.
base::Result<Credentials> credentials(const Identity& identity, std::string_view email,
                                      std::string_view ai_account, const Message& reply,
                                      base::Clock& clock);

// When to renew: Issued plus half the span to NotAfter; `now` when the
// certificate does not parse.
base::WallTime renewAt(const Credentials& c, base::WallTime now);

// What opening a session's data sockets needs.
struct DataRoute {
  relay::Endpoint Endpoint;
  relay::Identity Identity;
  std::string Agent;    // the computer's key fingerprint
  std::string Session;  // the relay's session identifier
  std::chrono::nanoseconds Ready = std::chrono::seconds(20);
  base::Clock* Clock = nullptr;
};

// Opens the video and control sockets in parallel; either both or nothing.
base::Result<DataPair> dataPair(const base::Context& ctx, const DataRoute& route);

// The operation that opens a sync channel of the session.
SyncDialer syncRoute(DataRoute route);

}  // namespace quarn::relay
