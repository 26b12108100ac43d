// The check every session and update channel runs on the agent's certificate
// during the TLS handshake, in place of the usual chain verification: the
// agent is accepted by an expected key, by home-group membership or by the
// pinned fingerprint of the computer. The key is the identity; no authority,
// name, validity or usage is checked outside the home-group route.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/homegroup/membership.h"
#include "internal/transport/pins.h"

namespace quarn::transport {

inline const base::Error ErrInHomeGroup{
    "This computer belongs to your home group. Reopen it from the home group to connect."};

// The agent presented another key than the route requires.
struct KeyMismatchError {
  std::string Expected;
  std::string Received;

  std::string Message() const {
    return fmt::format("the computer presented another key than expected: expected {}, received {}",
                       Expected, Received);
  }
};

// What one channel dialer checks agents against; fixed for its channels
// except RecordedKey, which the dialer sets from its first channel.
struct AgentCheck {
  // Key fingerprint accepted on the session's first channel; empty before.
  std::string RecordedKey;
  // The home-group membership of this route; absent outside the group.
  std::shared_ptr<const homegroup::Identity> HomeGroup;
  // A route to a computer outside the home group: members are refused and a
  // first meeting is reported for review instead of pinned silently.
  bool ConfirmFirstUse = false;
  // Key fingerprint the route requires (64 lower-case hex digits) or empty.
  std::string ExpectedKey;
  std::shared_ptr<Pins> PinStore;
  // Identity of the computer in the pin store.
  std::string PinIdentity;
};

// Checks the agent's certificates (DER, leaf first, as the agent sent them:
// what base::tls hands its verify_peer check) on a connection of `tls_version`
// (TLS1_3_VERSION). Returns the accepted agent key fingerprint, or the error
// that must fail the handshake.
base::Result<std::string> CheckAgentCertificate(
    const AgentCheck& check, int tls_version, std::span<const base::Bytes> certificates,
    base::WallTime now = std::chrono::system_clock::now());

}  // namespace quarn::transport
