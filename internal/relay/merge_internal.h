// The pieces of the computer list merge, exposed for their tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/discovery/service.h"
#include "internal/profile/profile.h"
#include "internal/relay/wire.h"

namespace quarn::relay::internal {

// "abc-def" for a fingerprint beginning abcdef.
std::string shortID(std::string_view fingerprint);

// Index of the first pure LAN entry (no relay, no key yet) with the agent's
// short ID and host name, or -1.
std::ptrdiff_t localMatch(const std::vector<discovery::Service>& lan, const AgentInfo& agent);

// The name without one trailing "." and then without a ".local" suffix.
std::string shortHost(std::string_view name);

// "11 (22631)" -> {"11", "22631"}; text without a final parenthesis is all
// version.
std::pair<std::string, std::string> splitBuild(std::string_view text);

// Index of the disk whose free space a relay's single "System" figure
// describes, or -1.
std::ptrdiff_t systemDisk(const std::vector<profile::Disk>& disks);

}  // namespace quarn::relay::internal
