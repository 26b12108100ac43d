// The statistics panel of a session window: a scrollable list of rows
// (label and value) that describe the live session from the remote capture
// to the local screen, a once-a-second sample of the viewer process's CPU
// load and resident memory, and the rows as plain text for the Copy button.
//
// Threads: one panel per window, used only by the window's own loop; it has
// no lock. It reads copies of the session's state that the window gathers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "client/internal/toolkit/geometry.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/clock.h"

namespace quarn::remote_client {

// The colour class of a value: 1 identity, builds and pipeline; 2 colour and
// display; 3 rates, counters and sizes; 4 timing, latency and input; 5
// warnings and failures (0: the text colour, used by no row).
enum StatsKind : int {
  kStatsPlain = 0,
  kStatsIdentity = 1,
  kStatsColour = 2,
  kStatsRate = 3,
  kStatsTiming = 4,
  kStatsWarning = 5,
};

// One row: the translated label, the formatted value, its colour class.
struct StatsRow {
  std::string Label;
  std::string Value;
  int Kind = kStatsPlain;
  friend bool operator==(const StatsRow&, const StatsRow&) = default;
};

// The colour of a value of `kind` in the dark or the light palette.
toolkit::Color StatsKindColor(int kind, bool dark);

// The viewer process's last sample.
struct PlatformStatistics {
  base::SteadyTime At{};   // zero before the first sample
  std::int64_t Ticks = 0;  // user + system CPU time at the last good reading, ns
  double CPU = 0;          // percent of all logical CPUs
  bool CPUValid = false;
  std::uint64_t RAM = 0;  // resident bytes; 0 until the first good reading
};

// What the sample reads of the operating system; replaceable for tests.
class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  // User plus system CPU time of the process in nanoseconds; none when the
  // resource-usage call fails.
  virtual std::optional<std::int64_t> CPUTime() = 0;
  // The whole of "/proc/self/statm"; none when it cannot be read.
  virtual std::optional<std::string> Statm() = 0;
  virtual std::uint64_t PageSize() = 0;
  // Logical CPUs available to the process, counted once at start-up (>= 1).
  virtual int CPUs() = 0;
};
// getrusage, /proc/self/statm, sysconf and the affinity mask.
ProcessProbe& RealProcessProbe();

// Everything the rows read besides the panel's own sample, copied by the
// window from its state.
struct StatisticsInputs {
  viewer::Stats Snapshot;
  // The agent's host name, with " · Quarn <id>" when its hello has one; the
  // connection's key fingerprint and transport.
  std::string Computer;
  std::string PeerFingerprint;
  std::string Transport;
  // The window's target came from a Helvo lookup.
  std::string HelvoID;
  // Local calendar time (the "Time" row's clock).
  base::WallTime Wall{};
  // The GPU renderer's name (empty before one started), and the image
  // counters: those kept over earlier renderers plus the current one's.
  std::string RendererName;
  std::uint64_t Imported = 0;
  std::uint64_t Uploaded = 0;
  std::uint64_t ImportFallbacks = 0;
  int WindowWidth = 0;
  int WindowHeight = 0;
  // The viewport: display rectangle (window px) and source (picture px).
  int DisplayWidth = 0;
  int DisplayHeight = 0;
  int SourceWidth = 0;
  int SourceHeight = 0;
  // The input-timing text for the "Input" row; empty without an input
  // sender or before anything was measured.
  std::string InputTiming;
  // The CPU reducer's last reduction time; zero when none.
  std::chrono::nanoseconds ReductionTook{0};
  bool Captured = false;
  bool LocalPointer = true;  // the settings' pointer mode is "local"
  bool SoftwarePicture = false;
  bool BilinearFit = false;
  // Build summary of the viewer ("Build viewer" row).
  std::string Summary;
};

// The rows in their fixed order, from `in` and the process sample.
std::vector<StatsRow> StatisticsRows(const StatisticsInputs& in, const PlatformStatistics& sample);

// One line per row, "label: value\n"; empty without rows.
std::string PlainStatistics(const std::vector<StatsRow>& rows);

// The panel's host rectangle (window px): 8 px from the left, 8 px below the
// top bars; min(1100 dp, width - 16) wide and min(800 dp, height below the
// bars - 24) high, each at least 1.
struct StatsPlace {
  int X = 0;
  int Y = 0;
  int Width = 1;
  int Height = 1;
  friend bool operator==(const StatsPlace&, const StatsPlace&) = default;
};
StatsPlace StatisticsPlace(int window_width, int window_height, int top, const toolkit::Metric& m);

class StatisticsPanel {
 public:
  // Samples on the real clock and the real process until told otherwise.
  StatisticsPanel();

  void SetClock(base::Clock& clock) { clock_ = &clock; }
  void SetProbe(ProcessProbe& probe) { probe_ = &probe; }

  // Takes a process sample when one is due (a second after the last, the
  // first at once), then rebuilds every row. Call on each frame in which
  // the panel is drawn, only while a session is attached.
  void UpdateLinux(const StatisticsInputs& in);

  struct LayoutResult {
    ImVec2 Size;
    bool CopyClicked = false;
  };
  // Draws the Copy button and the rows in a scrolling child of `size` px at
  // the cursor (current ImGui window and frame).
  LayoutResult Layout(const toolkit::Metric& metric, ImVec2 size);

  // The current rows as plain text.
  std::string Plain() const { return PlainStatistics(rows_); }
  const std::vector<StatsRow>& Rows() const { return rows_; }
  const PlatformStatistics& Sample() const { return sample_; }

 private:
  void sample();

  base::Clock* clock_;
  ProcessProbe* probe_;
  PlatformStatistics sample_;
  std::vector<StatsRow> rows_;
};

}  // namespace quarn::remote_client
