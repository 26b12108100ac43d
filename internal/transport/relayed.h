// Telling a relayed session from a direct one by its channel's stream.
#pragma once

#include <optional>
#include <string>

#include "internal/base/stream.h"

namespace quarn::transport {

// The relay peer (the far end's key fingerprint) when the stream, or the
// stream that its TLS runs over, is a relayed channel; nullopt otherwise.
std::optional<std::string> Relayed(base::Stream& conn);

}  // namespace quarn::transport
