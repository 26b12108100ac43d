// The header of one MPEG audio Layer III frame.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/stream.h"

namespace quarn::presentation {

struct MP3Frame {
  std::uint32_t Size = 0;     // bytes, the 4-byte header included
  std::uint32_t Samples = 0;  // per channel
  std::uint32_t Rate = 0;     // Hz
  std::uint8_t Channels = 0;
};

// The frame whose header starts `data` (4 bytes or more); none when they
// are no Layer III header. The protection bit is not looked at.
std::optional<MP3Frame> ParseMP3Frame(base::ByteView data);

}  // namespace quarn::presentation
