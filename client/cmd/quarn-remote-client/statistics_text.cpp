/*
 * Builds the long texts of the statistics rows from the agent's configuration and telemetry and
 * the viewer's snapshot. Each function picks a sentence by the state it finds, formats the numbers
 * first and passes them as named values to the translation lookup, so a translation can reorder
 * them. Nothing is kept between calls; the results depend on the arguments and the active
 * catalogue. The colour check builds no text and only decides whether a description departs from
 * the requested picture.
 */
#include "client/cmd/quarn-remote-client/statistics_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "client/internal/i18n/i18n.h"
#include "internal/exact/grid.h"
#include "internal/proto/core_messages.h"

namespace quarn::remote_client {

namespace {

std::string oneDecimal(double v) { return fmt::format("{:.1f}", v); }

// Decimal kilobytes of 1000 bytes, not 1024: 12,345 bytes give "12.3".
std::string kilobytes(std::uint64_t bytes) { return oneDecimal(static_cast<double>(bytes) / 1000); }

}  // namespace

std::string YesNo(bool flag) { return flag ? i18n::T("yes") : i18n::T("no"); }

std::string ExactLine(const proto::VideoConfig& main, const viewer::Stats& snapshot) {
  if (main.Exact) {
    // Counts the cells of the visible picture, not of the coded size, which may include padding.
    const exact::Grid grid{.Width = main.VisibleWidth, .Height = main.VisibleHeight};
    std::string state;
    // Cells still to come take precedence: as long as some are left, the picture is called neither
    // final nor exact. After that, a single photo tile is enough to say "final" instead of
    // "exact", because JPEG loses detail.
    if (snapshot.ExactLeft != 0) {
      state = i18n::F("{left} of {cells} cells to come", "left", snapshot.ExactLeft, "cells",
                      grid.Cells());
    } else if (snapshot.ExactPhotoTiles != 0) {
      state = i18n::T("the picture is final, photos as JPEG");
    } else {
      state = i18n::T("the picture is exact");
    }
    // Asked again apart from the state, so the photo counts also appear while cells are still to
    // come. With 3 photo tiles of 4500 bytes in all, the bracket reads "photos: 3 tiles, 4.5 KB".
    if (snapshot.ExactPhotoTiles != 0) {
      return i18n::F(
          "{state} · {tiles} tiles, {kb} KB in this generation (photos: {photos} tiles, {photokb} "
          "KB)",
          "state", state, "tiles", snapshot.ExactTiles, "kb", kilobytes(snapshot.ExactBytes),
          "photos", snapshot.ExactPhotoTiles, "photokb", kilobytes(snapshot.ExactPhotoBytes));
    }
    return i18n::F("{state} · {tiles} tiles, {kb} KB in this generation", "state", state, "tiles",
                   snapshot.ExactTiles, "kb", kilobytes(snapshot.ExactBytes));
  }
  // Reached only when the lossless mode is not active. A reason tells an unavailable mode from one
  // that is simply off.
  if (!main.ExactReason.empty()) {
    return i18n::F("unavailable: {reason}", "reason", main.ExactReason);
  }
  return i18n::T("off");
}

std::string EncodingStatistics(std::string_view profile, double received_kbps,
                               const proto::VideoConfig& main,
                               const proto::VideoTelemetry& telemetry) {
  const std::string level = main.HQ ? i18n::T("HQ") : i18n::T("Fast");
  std::string preset;
  // A rate of zero or one equal to the preset adds nothing, so the short text is used. With a
  // preset of 8000 and 4000 applied, both numbers are shown.
  if (telemetry.AppliedKbps != 0 && telemetry.AppliedKbps != main.BitrateKbps) {
    preset = i18n::F("preset {rate} kbit/s, encoder given {applied} for the real frame rate",
                     "rate", main.BitrateKbps, "applied", telemetry.AppliedKbps);
  } else {
    preset = i18n::F("preset {rate} kbit/s", "rate", main.BitrateKbps);
  }
  const std::string head =
      fmt::format("{} {} · {} · {} · ", proto::String(static_cast<proto::Codec>(main.Codec)),
                  profile, level, preset);
  // Only the received rate is measured by the caller and rounded to whole kbit/s (2499.6 gives
  // 2500); the frame counts come unchanged from the telemetry.
  return head + i18n::F(
                    "main {rate} kbit/s, frames {frames}, keyframes {keyframes} · aux frames "
                    "{auxframes}, keyframes {auxkeyframes}",
                    "rate", fmt::format("{:.0f}", received_kbps), "frames", telemetry.MainFrames,
                    "keyframes", telemetry.MainKeyframes, "auxframes", telemetry.AuxFrames,
                    "auxkeyframes", telemetry.AuxKeyframes);
}

std::string FrameStatistics(double updates, double changed, double sent,
                            const proto::VideoTelemetry& telemetry) {
  const std::string source = telemetry.TestPattern ? i18n::T("test pattern") : i18n::T("desktop");
  // The rates get one decimal (59.94 becomes 59.9), the counts stay whole. The viewer's white
  // count is fixed text, as no argument carries one.
  return i18n::F(
      "{source} · updates {updates}/s · changed {changed}/s · sent {sent}/s · merged {merged} · "
      "repeats {repeats} · white agent {agent}, viewer unavailable",
      "source", source, "updates", oneDecimal(updates), "changed", oneDecimal(changed), "sent",
      oneDecimal(sent), "merged", telemetry.Merged, "repeats", telemetry.Repeats, "agent",
      telemetry.White);
}

std::string AuxBudgetStatistics(const proto::VideoTelemetry& telemetry) {
  return i18n::F(
      "last {last}, max {max}, cap {cap} bytes; total {total} bytes; encoded {encoded}, cap drops "
      "{drops}",
      "last", telemetry.AuxLastBytes, "max", telemetry.AuxMaxBytes, "cap", telemetry.AuxCapBytes,
      "total", telemetry.AuxBytes, "encoded", telemetry.AuxEncoded, "drops", telemetry.AuxCapDrops);
}

bool ColourMismatch(std::string_view description) {
  // No description is no evidence, so it does not count as a contradiction.
  if (description.empty()) return false;
  for (std::string_view key : {"primaries=", "transfer=", "matrix="}) {
    const std::size_t at = description.find(key);
    // A missing key is passed over in the same way, and the remaining keys are still checked.
    if (at == std::string_view::npos) continue;
    std::string_view value = description.substr(at + key.size());
    // Cuts the value at the next space. For the last key there is none, and substr then keeps the
    // whole rest.
    value = value.substr(0, value.find(' '));
    // Only a definite other value counts, so "primaries=bt2020" returns true at once, while
    // "unknown", "unspecified" and an empty value pass.
    if (!value.empty() && value != "bt709" && value != "unknown" && value != "unspecified") {
      return true;
    }
  }
  // Both spellings mean full range. Any other range, or none at all, is accepted.
  return description.find("range=pc") != std::string_view::npos ||
         description.find("range=jpeg") != std::string_view::npos;
}

}  // namespace quarn::remote_client
