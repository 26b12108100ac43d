// How long the user's last click, wheel turn or key press took from its
// sending until the first picture that could show its effect was submitted
// for display: the agent's telemetry, the input sender's sending times and
// the window's own submission times joined into one statistics line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/proto/video_control.h"

namespace quarn::remote_client {

// When the input sender sent edge n, while it remembers it.
using EdgeSentAt = std::function<std::optional<base::SteadyTime>(std::uint64_t n)>;

// Belongs to the window's loop: not thread-safe.
class LinuxInputTiming {
 public:
  static constexpr std::size_t kFrames = 256;

  // A newly taken frame (not a refinement of an earlier one) was submitted.
  void Shown(std::uint64_t seq, base::SteadyTime at);
  // A new session: nothing presented or measured.
  void Reset() { *this = LinuxInputTiming(); }
  // The text for the statistics panel; empty until something was measured.
  // `sent` is empty without an input sender. An edge whose frame is not
  // (yet) known as submitted is looked at again until 2 s after its sending.
  std::string Measure(const EdgeSentAt& sent, base::SteadyTime now,
                      const proto::VideoTelemetry& telemetry);

 private:
  struct Presented {
    std::uint64_t Seq = 0;
    std::optional<base::SteadyTime> At;
  };
  std::array<Presented, kFrames> presented_{};
  std::uint64_t measured_ = 0;
  std::string timing_;
};

}  // namespace quarn::remote_client
