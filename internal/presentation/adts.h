// ADTS framing of raw AAC frames (7-byte header, no CRC).
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::presentation {

// Largest raw frame an ADTS header can carry (its 13-bit length counts the
// 7 header bytes).
inline constexpr std::size_t kMaxADTSPayload = 8184;

// Appends an AAC Low Complexity ADTS header for `rate` and `channels` (the
// channel configuration, 1..7) and then `frame` to `dst`. On an error
// nothing is appended.
base::Status AppendADTSLowComplexity(base::Bytes& dst, std::uint32_t rate, std::uint8_t channels,
                                     std::span<const std::uint8_t> frame);

}  // namespace quarn::presentation
