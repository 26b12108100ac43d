// From what the user typed or picked to the address that is dialled and the
// addresses that may be tried: typed text is normalised, names of computers
// that LAN discovery knows are answered from discovery (waiting a bounded
// time for it to catch up), names it does not know are remembered so that
// only the first dial waits, and ambiguous names are refused. Relay
// addresses ("relay:KEY[@RELAY]") pass every step unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/service.h"

namespace quarn::discovery {
class Browser;
}

namespace quarn::remote_client {

inline constexpr std::size_t kMaxAddressText = 4096;
// How long a dial waits for discovery to find a name it does not know yet,
// and how often it looks.
inline constexpr std::chrono::seconds kDiscoveryWait{3};
inline constexpr std::chrono::milliseconds kDiscoveryTick{25};

inline const base::Error ErrEnterAddress{"enter a computer hostname or IP"};
inline const base::Error ErrAddressForm{"use hostname:port or [IPv6]:port"};
inline const base::Error ErrMissingHostname{"missing hostname"};
inline const base::Error ErrSameServiceName{
    "multiple discovered computers have the selected service name"};

// Typed text as "host:port" (port 4771 when none is given, an IPv6 host in
// brackets, letter case kept), or a relay address unchanged.
base::Result<std::string> Endpoint(std::string_view text);

// Lower case, one trailing "." dropped, then a trailing ".local" dropped
// when the text is at least 6 characters long.
std::string LocalHostname(std::string_view name);

// A copy of the LAN browser's current services.
using SnapshotFunc = std::function<std::vector<discovery::Service>()>;

// The discovered endpoints of the service an identity ("service:name",
// optionally "outside:" first) names, in snapshot order without repeats.
// Empty and no error for another identity. A matching service this viewer
// cannot talk to fails with an UpdateError carrying its version notice and
// wrapping transport::ErrProtocolMismatch; two matching services with
// different QuarnIDs fail with ErrSameServiceName.
base::Result<std::vector<std::string>> RefreshedServiceEndpoints(
    std::string_view identity, const std::vector<discovery::Service>& services);

// The one discovered IP address of a host name: scans `snapshot` every 25 ms
// until `limit` has passed on `clock` (once with a limit of 0). An IP host
// comes back unchanged, and so does a name discovery did not find in time.
// Fails with the context's error when it ends, with the split or port error
// for an address that is no "host:port" with a decimal port, and with
// "multiple discovered addresses for %s; select a computer or enter its IP
// address" when two services answer the name with different addresses.
base::Result<std::string> ResolveDiscoveredAddressWithin(const base::Context& ctx,
                                                         std::string_view address,
                                                         const SnapshotFunc& snapshot,
                                                         std::chrono::nanoseconds limit,
                                                         base::Clock& clock);

// The dial address and the addresses to try for it.
struct ResolvedTarget {
  std::string Address;
  std::vector<std::string> Candidates;
};

// The resolver of a dial: only the LAN browser's snapshot (none without a
// browser, which skips every step that needs one). Copyable; safe for
// concurrent dials. The set of addresses discovery did not resolve is shared
// by the whole process.
class Resolver {
 public:
  // No LAN browser.
  Resolver() = default;
  // `snapshot` may be empty (no browser). Timers run on `clock`, the real
  // clock when null.
  explicit Resolver(SnapshotFunc snapshot, base::Clock* clock = nullptr);
  // Over a running browser, which must outlive the resolver; null: none.
  static Resolver ForBrowser(discovery::Browser* browser, base::Clock* clock = nullptr);

  bool HasBrowser() const { return static_cast<bool>(snapshot_); }

  // A relay address: itself and no candidates. With a browser, the
  // identity's discovered endpoints when there are any (the first is dialled).
  // Otherwise ResolveAddress and its AddressCandidates.
  base::Result<ResolvedTarget> ResolveConnectionTarget(const base::Context& ctx,
                                                       std::string_view address,
                                                       std::string_view identity) const;

  // Without a browser the address itself. Otherwise discovery's answer
  // within 3 s, or at once for an address discovery did not resolve before.
  base::Result<std::string> ResolveAddress(const base::Context& ctx,
                                           std::string_view address) const;

  // The endpoints of the first discovered service that lists the address,
  // else the address alone.
  std::vector<std::string> AddressCandidates(std::string_view address) const;

 private:
  SnapshotFunc snapshot_;
  base::Clock* clock_ = nullptr;
};

}  // namespace quarn::remote_client
