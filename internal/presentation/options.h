// How a presentation is asked for: the screen, speed, start position and
// look of a playback, slide show or music job. The AI client sends it to
// its broker as JSON, so the record keeps its field names as keys.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

namespace quarn::presentation {

struct Options {
  // The remote screen to use, 1 is the primary; 0 leaves the choice to the agent.
  std::uint8_t Screen = 0;
  // Playback speed: 1, 2 or 4.
  std::uint8_t Speed = 0;
  // Start position in microseconds.
  std::uint64_t From = 0;
  bool Fullscreen = false;
  bool Loop = false;
  // Seconds per slide.
  std::uint8_t Interval = 0;
  bool Fade = false;
  // Sound files and folders of a music playlist.
  std::vector<std::string> Music;
  bool MusicLoop = false;
  // The song to start the playlist with.
  std::string Song;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Screen", &Options::Screen), base::json::Field("Speed", &Options::Speed),
      base::json::Field("From", &Options::From),
      base::json::Field("Fullscreen", &Options::Fullscreen),
      base::json::Field("Loop", &Options::Loop, base::json::kOmitEmpty),
      base::json::Field("Interval", &Options::Interval, base::json::kOmitEmpty),
      base::json::Field("Fade", &Options::Fade, base::json::kOmitEmpty),
      base::json::Field("Music", &Options::Music, base::json::kOmitEmpty),
      base::json::Field("MusicLoop", &Options::MusicLoop, base::json::kOmitEmpty),
      base::json::Field("Song", &Options::Song, base::json::kOmitEmpty));
};

}  // namespace quarn::presentation
