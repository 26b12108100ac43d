/*
 * Remembers when recent frames were submitted in a ring indexed by frame number, and joins that
 * with the telemetry's newest edge into one text. Shown fills the ring, so it has to run before
 * the Measure that is to find the frame. Until an edge is settled, Measure keeps returning the
 * previous text.
 */
#include "client/cmd/quarn-remote-client/input_timing.h"

#include <chrono>

#include <fmt/format.h>

#include "client/internal/i18n/i18n.h"

namespace quarn::remote_client {

namespace {

// How long after sending an edge its frame may still be submitted.
constexpr std::chrono::seconds kFrameWait{2};

std::string millis(double ms) { return fmt::format("{:.1f}", ms); }

}  // namespace

void LinuxInputTiming::Shown(std::uint64_t seq, base::SteadyTime at) {
  // Frames 256 apart share a slot: 1000 and 744 both land in 232, and the later call wins.
  presented_[seq % kFrames] = {seq, at};
}

std::string LinuxInputTiming::Measure(const EdgeSentAt& sent, base::SteadyTime now,
                                      const proto::VideoTelemetry& telemetry) {
  const std::uint64_t edge = telemetry.InputEdges;
  // A settled edge keeps its text, even if its frame is shown again.
  if (!sent || edge == 0 || edge == measured_) return timing_;
  const std::optional<base::SteadyTime> sent_at = sent(edge);
  if (!sent_at) return timing_;
  const std::string apply = millis(telemetry.InputApplyUs / 1000.0);
  const std::string send = millis(telemetry.InputToSendUs / 1000.0);
  const Presented& frame = presented_[telemetry.InputFrameSeq % kFrames];
  // An untouched slot also has Seq 0, so frame 0 counts only once At is set.
  if (frame.Seq == telemetry.InputFrameSeq && frame.At) {
    const double total = std::chrono::duration<double, std::milli>(*frame.At - *sent_at).count();
    timing_ = i18n::F(
        "last click/wheel/key: agent arrival→apply {apply} ms · agent apply→first subsequent frame "
        "sent {send} ms · viewer input sent→that frame submitted {total} ms (both network trips; "
        "excludes scanout)",
        "apply", apply, "send", send, "total", millis(total));
  } else if (now - *sent_at <= kFrameWait) {
    // measured_ stays as it was, so the next call tries this edge again; exactly 2 s still waits.
    return timing_;  // the frame may still be submitted
  } else {
    timing_ = i18n::F(
        "last click/wheel/key: agent arrival→apply {apply} ms · agent apply→first subsequent frame "
        "sent {send} ms · viewer input sent→frame submitted unavailable (that frame was not "
        "submitted; a newer frame may have replaced it)",
        "apply", apply, "send", send);
  }
  measured_ = edge;
  return timing_;
}

}  // namespace quarn::remote_client
