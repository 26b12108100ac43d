// The sound transcoder a host installs in the presentation engine: it turns
// a track's packets (Vorbis, Opus, AC-3, E-AC-3, DTS, FLAC) into AAC frames
// in ADTS framing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::presentation {

// One encoded sound frame and its presentation time in microseconds.
struct TimedFrame {
  std::uint64_t At = 0;
  base::Bytes Data;
};

// Sample rate and channel count of a sound stream.
struct AudioFormat {
  std::uint32_t Rate = 0;
  std::uint8_t Channels = 0;
};

// Belongs to the one thread that plays the track; holds no lock. Every
// frame's Data is one complete ADTS frame in the format Format reports.
class Transcoder {
 public:
  virtual ~Transcoder() = default;
  // Releases it; later calls do nothing useful and fail no one.
  virtual void Close() = 0;
  // Decodes one packet (time in microseconds) and appends to `out` every
  // frame that became ready. On an error the frames made before it are in
  // `out` too.
  virtual base::Status Encode(std::span<const std::uint8_t> data, std::uint64_t at,
                              std::vector<TimedFrame>& out) = 0;
  // Appends the frames still held at the end of the stream.
  virtual base::Status Finish(std::vector<TimedFrame>& out) = 0;
  virtual AudioFormat Format() const = 0;
  // Forgets the stream after a seek; the next Encode starts afresh.
  virtual void Reset() = 0;
};

// Opens a transcoder for a track: codec name, its configuration bytes, and
// the container's rate and channel count.
using TranscoderOpener = std::function<base::Result<std::unique_ptr<Transcoder>>(
    const std::string& codec, std::span<const std::uint8_t> config, std::uint32_t rate,
    std::uint8_t channels)>;

}  // namespace quarn::presentation
