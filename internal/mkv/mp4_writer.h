// The MP4 recording writer: one video track (90 kHz media time), samples
// appended as they come into a 64-bit mdat, the index (moov) written at the
// end by Finalize.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/mkv/sink.h"
#include "internal/mkv/video.h"

namespace quarn::mkv {

inline const base::Error ErrInvalidVideoFormat{"mp4: invalid video format"};
inline const base::Error ErrNotKeyframeStart{"mp4: the recording must begin at a keyframe"};
inline const base::Error ErrInvalidPacket{"mp4: invalid packet"};
inline const base::Error ErrPacketTooLarge{"mp4: packet exceeds the size limit"};
inline const base::Error ErrTimestampBackward{"mp4: packet timestamp moved backward"};
inline const base::Error ErrTooLongToIndex{"mp4: the recording is too long to index"};

class MP4Writer;

// A writer over an empty sink that outlives it. Nothing is written yet.
base::Result<MP4Writer> NewMP4Writer(WriteSeeker& sink, const Video& video);

// Not thread-safe: its one caller serializes Write and Finalize.
class MP4Writer {
 public:
  // One video packet in wire form as one sample. The first must be a
  // keyframe; AtMicros must never go backward. A refused packet leaves the
  // file and the index as they were.
  base::Status Write(const Packet& packet);
  // Completes the file (mdat size and index, lasting at least until
  // end_micros); only the first call does anything. With no sample stored
  // nothing is written.
  base::Status Finalize(std::uint64_t end_micros);

 private:
  struct Sample {
    std::int64_t Offset = 0;
    std::uint32_t Size = 0;
    std::uint64_t Tick = 0;
    std::uint64_t Slot = 0;
    bool Key = false;
  };

  MP4Writer(WriteSeeker& sink, const Video& video) : sink_(&sink), video_(video) {}
  base::Status begin(const Packet& packet);
  base::Result<base::Bytes> sampleBytes(const Packet& packet) const;
  base::Result<base::Bytes> moov(std::uint64_t duration) const;

  WriteSeeker* sink_;
  Video video_;
  base::Bytes private_;
  base::Bytes av1_sequence_;
  std::int64_t mdat_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t last_micros_ = 0;
  std::vector<Sample> samples_;
  bool closed_ = false;
  // The file header is in the sink (written once, even when the first sample
  // after it was refused).
  bool header_written_ = false;
  // A sink error while writing the header: the file cannot be trusted.
  bool broken_ = false;

  friend base::Result<MP4Writer> NewMP4Writer(WriteSeeker& sink, const Video& video);
};

}  // namespace quarn::mkv
