// What a caller asks of a presentation. The AI client carries it as JSON
// with the field names as keys.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

namespace quarn::presentation {

struct Options {
  // The remote screen that shows the job, 0 to 16.
  std::uint8_t Screen = 0;
  // Playback speed 1, 2 or 4.
  std::uint8_t Speed = 0;
  // Start or seek position in microseconds.
  std::uint64_t From = 0;
  bool Fullscreen = false;
  // Repeat the slide show.
  bool Loop = false;
  // Seconds a slide stays.
  std::uint8_t Interval = 0;
  // Cross-fade slides.
  bool Fade = false;
  // Musicbox songs given by the AI client.
  std::vector<std::string> Music;
  bool MusicLoop = false;
  // The song or playlist file to jump to.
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
