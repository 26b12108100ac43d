// The session protocol number: the first byte of every frame, part of the
// channel's application protocol name and of the build summary.
#pragma once

#include <cstdint>

namespace quarn::proto {

inline constexpr std::uint8_t kProtocolVersion = 48;

}  // namespace quarn::proto
