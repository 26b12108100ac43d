// Frames of the session protocol: protocol byte 48, kind byte, big-endian
// 32-bit payload length, payload.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/proto/message.h"
#include "internal/proto/version.h"

namespace quarn::proto {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::uint32_t kMaxPayload = 33554432;  // 32 MiB

struct FrameHeader {
  std::uint8_t Version = 0;
  MsgType Kind = 0;
  std::uint32_t Length = 0;
};

// Writes one frame with exactly one write call. The caller keeps writers of
// one stream from running at once.
base::Status WriteMsg(base::Stream& w, const Message& m);
// The whole frame as WriteMsg writes it.
base::Result<base::Bytes> EncodeFrame(const Message& m);

// Reads and decodes one frame. base::ErrEOF at a frame boundary,
// base::ErrUnexpectedEOF inside a frame.
base::Result<MessagePtr> ReadMsg(base::Stream& r);

// The steps of ReadMsg, for readers that check a header before the payload
// is read (the start-up reader of a channel).
base::Result<FrameHeader> ReadHeader(base::Stream& r);
// Version, kind, maximum and the kind's read limit, in that order.
base::Status CheckHeader(const FrameHeader& h);
// Reads the payload the header announces and decodes it. The header is
// checked again first, so nothing is read or allocated for a bad one.
base::Result<MessagePtr> ReadPayload(base::Stream& r, const FrameHeader& h);

}  // namespace quarn::proto
