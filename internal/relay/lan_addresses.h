// Where a computer that a relay lists can be reached on the local network:
// its services announced by multicast DNS, found within a short search.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/discovery/browser.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

// How long the search runs at most, and how many addresses it returns.
inline constexpr std::chrono::milliseconds kLANSearch{600};
inline constexpr std::size_t kMaxLANAddresses = 3;

// The "HOST:PORT" endpoints of the services whose Quarn ID is the
// computer's short identifier and whose host name is its name (without a
// trailing "." or ".local", regardless of case), in order and without
// repeats; the first kMaxLANAddresses. Empty when the browser cannot start,
// when it fails, or when nothing matches within kLANSearch (on the options'
// clock).
std::vector<std::string> LANAddresses(const base::Context& ctx, const AgentInfo& machine,
                                      discovery::BrowseOptions options = {});

}  // namespace quarn::relay
