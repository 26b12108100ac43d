// The ADTS header writer shared by the folder's AAC paths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::presentation {

// The index of `rate` in the MPEG-4 sampling-frequency table (0..12).
std::optional<std::uint8_t> sampleRateIndex(std::uint32_t rate);

// Appends the 7-byte header (profile = AAC object type - 1, sampling index
// 0..12, channel configuration 1..7) and the raw frame. A frame longer than
// kMaxADTSPayload is refused and nothing is appended.
base::Status appendADTS(base::Bytes& dst, std::uint8_t profile, std::uint8_t rate_index,
                        std::uint8_t channel_config, std::span<const std::uint8_t> raw);

}  // namespace quarn::presentation
