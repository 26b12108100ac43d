// The diagnostic report: one indented JSON object written when a diagnostic
// window is destroyed, and the rules of that window's end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/internal/viewer/connection.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

inline constexpr std::string_view kNoVideoDecoded = "no video decoded: ";

// Keys in this order, named as the window's fields.
struct DiagnosticReport {
  double Seconds = 0;  // since the window task started
  viewer::Stats Stats;
  std::string Peer;
  std::string Address;
  std::string Status;
  std::string Renderer;
  std::uint64_t Imported = 0;
  std::uint64_t Uploaded = 0;
  std::uint64_t ImportFallbacks = 0;
  int GraphicsRecreations = 0;
  int FullscreenCycles = 0;
  bool Fullscreen = false;
};

// Two spaces per level, no prefix, one final newline.
std::string ReportJSON(const DiagnosticReport& report);

// Writes the report with mode 0600.
base::Status WriteReport(const std::filesystem::path& path, const DiagnosticReport& report);

// The result of a window's destroy event. A diagnostic window with a report
// path writes it (a write error is the result); then a diagnostic window
// that decoded no frame ends with "no video decoded: " + status; otherwise
// the destroy event's own error.
base::Status DestroyResult(bool diagnostic, const std::string& report_path,
                           const DiagnosticReport& report, bool frame_decoded,
                           base::Status destroy_error);

}  // namespace quarn::remote_client
