// What a recording or a media file carries: the video description, one
// timed packet of media, and the reader that yields a file's packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/proto/core_messages.h"

namespace quarn::mkv {

// A video stream: coded size, the visible rectangle inside it (0 for the
// width or height means the coded one) and the frame rate (0: not given).
struct Video {
  proto::Codec Codec = proto::Codec::kH264;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::uint16_t VisibleWidth = 0;
  std::uint16_t VisibleHeight = 0;
  std::uint16_t VisibleX = 0;
  std::uint16_t VisibleY = 0;
  std::uint16_t FPS = 0;

  // A known codec, a size of 1..8192 each way, the visible rectangle inside
  // the picture and at most 240 frames a second.
  bool Valid() const;
  std::uint16_t DisplayWidth() const { return VisibleWidth != 0 ? VisibleWidth : Width; }
  std::uint16_t DisplayHeight() const { return VisibleHeight != 0 ? VisibleHeight : Height; }
};

// A Matroska sound track: its codec identifier and private data as the file
// gives them, the sampling rate and the channel count.
struct Audio {
  std::string CodecID;
  base::Bytes Private;
  std::uint32_t Rate = 0;
  std::uint8_t Channels = 0;
};

// One timed piece of media. Video data is in wire form: H.264 and HEVC as
// Annex-B byte streams, AV1 as OBUs with their size fields.
struct Packet {
  std::uint64_t AtMicros = 0;
  std::uint64_t SendAtMicros = 0;
  bool Keyframe = false;
  bool Audio = false;
  base::Bytes Data;
};

// A file's packets in order. Every container reader, the interleavers and
// the sound lead offer it; one thread uses a reader at a time.
class PacketReader {
 public:
  virtual ~PacketReader() = default;
  // The next packet; nullopt at the end of the stream, which repeats until
  // a Seek. An error is a broken file or a failed read.
  virtual base::Result<std::optional<Packet>> Next() = 0;
  // Moves to the position (microseconds on the file's time line) and
  // returns the position actually reached.
  virtual base::Result<std::uint64_t> Seek(std::uint64_t position) = 0;
};

}  // namespace quarn::mkv
