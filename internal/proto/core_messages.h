// Hello, status and the core messages of a session.
#pragma once

#include <cstdint>

#include "internal/base/blob.h"
#include "internal/proto/message.h"

namespace quarn::proto {

// Kind 3: one encoded video frame.
struct VideoFrame final : Message {
  static constexpr MsgType kType = kinds::kVideoFrame;
  // Bytes of the prefix before the frame data.
  static constexpr std::size_t kPrefixSize = 38;

  std::uint64_t Generation = 0;
  std::uint64_t SourceSeq = 0;
  std::uint8_t Stream = 0;
  std::uint64_t Seq = 0;
  std::uint64_t TimestampUs = 0;
  bool Keyframe = false;
  std::uint32_t CaptureToSendUs = 0;
  base::Blob Data;

  MsgType Type() const override { return kType; }
  base::Result<base::Bytes> encodePayload() const override;
  static base::Result<VideoFrame> Decode(const base::Blob& payload);

  // Writes the frame header, the prefix and the data into one buffer, the
  // data copied once.
  base::Result<base::Bytes> encodeFrame() const;
};

inline const base::Error ErrInvalidStream{"invalid stream"};

}  // namespace quarn::proto
