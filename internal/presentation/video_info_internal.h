// What opening a video file tells about it: the video, its length and
// rotation, and its sound, or why the sound cannot be played.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/mkv/video.h"
#include "internal/presentation/sound_internal.h"

namespace quarn::presentation {

struct VideoInfo {
  mkv::Video Video;              // all 0 for a sound file
  std::uint64_t DurationUS = 0;  // 0 unknown
  std::uint16_t Rotation = 0;    // degrees clockwise: 0, 90, 180 or 270
  std::optional<SoundTrack> Sound;
  // A separate reader of the sound, when the container keeps it apart.
  std::unique_ptr<mkv::PacketReader> SoundReader;
  // A NoSound error: the file has sound that cannot be played here.
  std::optional<base::Error> SoundErr;
};

}  // namespace quarn::presentation
