// The version notices of computers that speak another protocol than this
// viewer: which side needs an update, and the agent's release when known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/discovery/service.h"

namespace quarn::remote_client {

// The translated notice for an agent of release `release` (as announced;
// may be empty) speaking protocol `protocol` (0 when unknown).
std::string UpdateNotice(std::string_view release, std::uint8_t protocol);

// UpdateNotice of the entry's release and protocol when the viewer cannot
// talk to it (marked as another protocol, or a protocol other than this
// one's, except a relay entry reporting none); empty otherwise.
std::string ServiceUpdateNotice(const discovery::Service& service);

}  // namespace quarn::remote_client
