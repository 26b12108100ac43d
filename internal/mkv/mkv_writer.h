// The Matroska recording writer: one video track, blocks written straight
// through as they come, each element completed in place by patching
// fixed-width fields, and the Cues, seek table and duration at Finalize.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/mkv/sink.h"
#include "internal/mkv/video.h"

namespace quarn::mkv {

inline const base::Error ErrMKVInvalidVideoFormat{"mkv: invalid video format"};
inline const base::Error ErrMKVInvalidPacket{"mkv: invalid packet"};
inline const base::Error ErrMKVNotKeyframeStart{"mkv: the recording must begin at a keyframe"};
inline const base::Error ErrMKVTimestampBackward{"mkv: packet timestamp moved backward"};
inline const base::Error ErrMKVPacketTooLarge{"mkv: packet exceeds the size limit"};
inline const base::Error ErrMKVTooManySeekPoints{"mkv: recording has too many seek points"};

// One seek point per keyframe cluster.
inline constexpr std::size_t kMaxMKVCues = 262144;
// Largest frame, as it comes and as it is stored.
inline constexpr std::size_t kMaxMKVFrame = 16777216;
// The largest AtMicros whose nanoseconds fit a signed 64-bit number.
inline constexpr std::uint64_t kMaxMKVMicros = 9223372036854775ULL;

class Writer;

// A writer over a sink that outlives it; the caller has checked that the
// video description is Valid. Nothing is written until the first packet.
Writer NewWriter(WriteSeeker& w, const Video& video);

// Not thread-safe: its one caller serializes Write and Finalize.
class Writer {
 public:
  // One video packet in wire form as one SimpleBlock, the file header
  // before the first. A failed Write leaves the writer as it was before
  // it, so that a caller that cuts the sink back to where the Write began
  // can still Finalize a whole file.
  base::Status Write(const Packet& packet);
  // Completes the file: the last cluster's size, the Cues, the seek table
  // and the duration (at least end_micros). Only the first call acts; with
  // no packet written the output stays empty.
  base::Status Finalize(std::uint64_t end_micros);

 private:
  struct Cue {
    std::uint64_t Tick = 0;
    std::int64_t Offset = 0;
  };
  // Everything a Write may change, so that a failed one can be undone.
  struct State {
    std::int64_t Segment = 0;
    std::int64_t Seeks = 0;
    std::int64_t Duration = 0;     // offset of Duration's value; 0: no header yet
    std::int64_t ClusterSize = 0;  // offset of the open cluster's size; 0: none
    std::uint64_t ClusterTick = 0;
    std::uint64_t LastTick = 0;
    std::uint64_t LastMicros = 0;
    std::uint64_t LastSlot = 0;
    std::size_t Cues = 0;
  };

  Writer(WriteSeeker& w, const Video& video) : w_(&w), video_(video) {}
  base::Status write(const Packet& packet);
  std::uint64_t tick(std::uint64_t micros) const;
  std::uint64_t slotTick(std::uint64_t slot) const;
  base::Result<std::int64_t> position();
  base::Status write(base::ByteView data);
  base::Status patch(std::int64_t offset, base::ByteView data);
  base::Status header(base::ByteView config);
  base::Status startCluster(std::uint64_t tick, bool keyframe);
  base::Status finishCluster();
  base::Result<base::Bytes> frameData(const Packet& packet) const;

  WriteSeeker* w_;
  Video video_;
  State s_;
  std::vector<Cue> cues_;
  bool closed_ = false;
  base::Bytes av1_sequence_;

  friend Writer NewWriter(WriteSeeker& w, const Video& video);
};

}  // namespace quarn::mkv
