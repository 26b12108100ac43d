// Widening of the decoded picture buffer that HEVC parameter sets announce,
// for agents whose encoder announces too small a buffer for its own stream.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/stream.h"

namespace quarn::avcodec {

// True for HEVC streams from encoders whose name contains "DX12 Encoder".
bool NeedsWiderHEVCBuffer(std::string_view codec, std::string_view encoder);

// Raises max_dec_pic_buffering_minus1 to at least 5 in every VPS and SPS
// before the packet's first slice, keeping every other bit. Returns the very
// buffer it was given when nothing changes or anything fails to parse.
base::Bytes WidenHEVCBuffer(base::Bytes packet);

// The widened packet, or nullopt when the packet stays as it is.
std::optional<base::Bytes> widenHEVCPacket(base::ByteView packet);

}  // namespace quarn::avcodec
