/*
 * Turns a snapshot of the viewing session into labelled, coloured rows of text and draws them as a
 * scrolling list. UpdateLinux first refreshes the process's own CPU and memory figures, at most
 * once a second, and then rebuilds all rows from the inputs and that sample. Layout draws the rows
 * of the last update, so an update has to come first for current values. The same rows can also be
 * written as plain text, which keeps the wording of both forms equal.
 */
#include "client/cmd/quarn-remote-client/statistics_panel.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "client/cmd/quarn-remote-client/statistics_text.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// The shortest time between two samples; calls in between reuse the last figures.
constexpr std::chrono::nanoseconds kSampleEvery = std::chrono::seconds(1);
constexpr float kInsetDp = 8;
constexpr float kLabelColumnDp = 132;
constexpr float kRowGapDp = 1;
// Upper limits of the panel; StatisticsPlace shrinks it further to fit the window.
constexpr float kStatisticsMaxWidthDp = 1100;
constexpr float kMaxHeightDp = 800;

// Reads the figures of the running process from the system. The CPU count is taken once at
// construction, so a later change of affinity goes unnoticed.
class RealProbe final : public ProcessProbe {
 public:
  RealProbe() : cpus_(countCPUs()) {}

  // User plus system time of all threads, in nanoseconds. It can grow faster than the clock when
  // several threads run, which is why sample() divides by the CPU count.
  std::optional<std::int64_t> CPUTime() override {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    const auto ns = [](const timeval& t) {
      // Widened before the multiplication, so the product is formed in 64 bits: 1 s and 500000 µs
      // give 1,500,000,000.
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 +
             static_cast<std::int64_t>(t.tv_usec) * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
  }

  // Opened anew for each call, because the kernel produces the figures when the file is read.
  std::optional<std::string> Statm() override {
    std::ifstream in("/proc/self/statm");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
  }

  std::uint64_t PageSize() override {
    const long size = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which must not be turned into a huge unsigned size.
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
  }

  int CPUs() override { return cpus_; }

 private:
  // Counts the CPUs the process may run on rather than those installed: pinned to 2 of 16, it gets
  // 2. If the affinity call fails, the number of online CPUs is used, and then 1, so the result is
  // at least 1 and can be divided by.
  static int countCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      const int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }

  int cpus_;
};

// The inner braces take `decimals` as the precision: fixed(2.345, 1) gives "2.3".
std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// 1,572,864 bytes give "1.5"; the callers add the unit.
std::string mebibytes(std::uint64_t bytes) {
  return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1);
}

// The parts joined with " · "; empty when every part is (an agent that
// describes nothing shows "unknown", not a lone separator).
std::string join(std::initializer_list<std::string_view> parts) {
  if (std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
    return {};
  }
  std::string out;
  // A flag rather than a test for an empty `out`, because an empty first part still gets its
  // separator: {"", "x"} gives " · x".
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += " · ";
    out += part;
    first = false;
  }
  return out;
}

std::string size(int w, int h) { return fmt::format("{}×{}", w, h); }

// The time of day on the local clock, "HH:MM:SS".
std::string clockText(base::WallTime wall) {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  // Uses the variant that fills the caller's buffer, since localtime shares one static result
  // between threads. A time that cannot be converted gives an empty text.
  if (localtime_r(&t, &local) == nullptr) return {};
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// "{percent}% process" or "unavailable".
std::string processLoad(bool valid, double percent) {
  if (!valid) return i18n::T("unavailable");
  return i18n::F("{percent}% process", "percent", fixed(percent, 1));
}

// The second field of statm (resident pages) times the page size; none when
// the text has fewer than two fields, the field is not a whole unsigned
// number, or the product overflows.
std::optional<std::uint64_t> residentBytes(std::string_view statm, std::uint64_t page_size) {
  // With "5000 1200 300" and pages of 4096 bytes the result is 1200 * 4096 = 4,915,200 bytes.
  std::istringstream fields{std::string(statm)};
  std::string first;
  std::string second;
  if (!(fields >> first >> second)) return std::nullopt;
  std::uint64_t pages = 0;
  const char* end = second.data() + second.size();
  const auto [ptr, ec] = std::from_chars(second.data(), end, pages);
  // from_chars stops at the first character that is not a digit, so the end has to be compared as
  // well; otherwise "12x" would pass as 12.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // Tests by division before multiplying, since an unsigned product would wrap silently. The zero
  // test protects the division itself.
  if (page_size != 0 && pages > std::numeric_limits<std::uint64_t>::max() / page_size) {
    return std::nullopt;
  }
  return pages * page_size;
}

// The scaler text S.
std::string scalerText(const StatisticsInputs& in) {
  // The cases go from special to general: equal sizes first, then a reduction, then everything
  // else. A picture that shrinks in just one direction counts as reduced. 1280×720 shown at
  // 1920×1080 is an enlargement and falls through to the bilinear text, as does any reduction when
  // BilinearFit is set.
  if (in.SourceWidth == in.DisplayWidth && in.SourceHeight == in.DisplayHeight) {
    return i18n::T("integer texel loads, 1:1");
  }
  const bool reduced = in.DisplayWidth < in.SourceWidth || in.DisplayHeight < in.SourceHeight;
  if (!in.BilinearFit && reduced) {
    if (!in.SoftwarePicture) {
      return i18n::T(
          "Catmull-Rom area reduction, two passes on the GPU once the picture stands still; "
          "bilinear while it moves");
    }
    std::string text = i18n::T(
        "Catmull-Rom area reduction, two passes on the CPU once the picture stands still; the "
        "toolkit's bilinear scaling while it moves");
    // The duration is left out while it is zero, so that no "0.0 ms" appears before there is a
    // time to show.
    if (in.ReductionTook > std::chrono::nanoseconds::zero()) {
      const double ms = std::chrono::duration<double, std::milli>(in.ReductionTook).count();
      text += " · ";
      text += i18n::F("last {ms} ms", "ms", fixed(ms, 1));
    }
    return text;
  }
  return i18n::T("RGB bilinear fit");
}

// Collects the rows in display order. An empty value becomes "unknown" here, so callers can pass
// on texts that the agent left blank.
class RowList {
 public:
  void Add(std::string label, int kind, std::string value) {
    if (value.empty()) value = i18n::T("unknown");
    rows_.push_back(StatsRow{std::move(label), std::move(value), kind});
  }
  // Moves the rows out, so it is meant as the last call on a list.
  std::vector<StatsRow> Take() { return std::move(rows_); }

 private:
  std::vector<StatsRow> rows_;
};

}  // namespace

// Built on first use and kept until the program ends, so the pointer that a StatisticsPanel stores
// stays valid.
ProcessProbe& RealProcessProbe() {
  static RealProbe probe;
  return probe;
}

// Each named kind has a bright tone for the dark palette and a deeper one for the light palette.
// Any other kind gets the palette's normal text colour.
toolkit::Color StatsKindColor(int kind, bool dark) {
  switch (kind) {
    case kStatsIdentity:
      return dark ? toolkit::Color{255, 108, 201, 255} : toolkit::Color{153, 64, 120, 255};
    case kStatsColour:
      return dark ? toolkit::Color{137, 184, 255, 255} : toolkit::Color{82, 110, 153, 255};
    case kStatsRate:
      return dark ? toolkit::Color{255, 200, 88, 255} : toolkit::Color{153, 120, 52, 255};
    case kStatsTiming:
      return dark ? toolkit::Color{62, 235, 231, 255} : toolkit::Color{37, 141, 138, 255};
    case kStatsWarning:
      return dark ? toolkit::Color{255, 81, 81, 255} : toolkit::Color{153, 48, 48, 255};
    default:
      return (dark ? toolkit::kDarkPalette : toolkit::kLightPalette).Text;
  }
}

// Builds the whole list from top to bottom: identity, remote pipeline, local pipeline, rates and
// colour, transport and timing, and finally the reasons for fallbacks. It keeps no state between
// calls. Some rows appear conditionally, so a row's index is not a stable way to find it.
std::vector<StatsRow> StatisticsRows(const StatisticsInputs& in, const PlatformStatistics& sample) {
  const viewer::Stats& s = in.Snapshot;
  const proto::VideoConfig& main = s.Config;
  const proto::VideoConfig& aux = s.AuxConfig;
  const proto::PipelineInfo& pipe = main.Pipeline;
  const proto::VideoTelemetry& tele = s.Telemetry;
  const bool software = in.SoftwarePicture;
  const std::string renderer =
      software ? i18n::T("copied to memory, RGBA on the CPU") : in.RendererName;
  // Made once because both the Scaler and the Geometry row show it.
  const std::string scaler = scalerText(in);
  RowList rows;

  // Who and when.
  rows.Add(i18n::T("Computer"), kStatsIdentity, in.Computer);
  rows.Add(i18n::T("Agent key"), kStatsTiming, in.PeerFingerprint);
  if (!in.HelvoID.empty()) {
    rows.Add(i18n::T("Session"), kStatsIdentity,
             i18n::F("Helvo {id} · through the relay, allowed by the person at the computer", "id",
                     in.HelvoID));
  }
  // ElapsedUS is in microseconds: 12,500,000 is shown as "12.5 s".
  rows.Add(i18n::T("Time"), kStatsTiming,
           i18n::F("{clock} · session {seconds} s", "clock", clockText(in.Wall), "seconds",
                   fixed(static_cast<double>(tele.ElapsedUS) / 1e6, 1)));
  rows.Add(i18n::T("Load"), kStatsRate,
           i18n::F("viewer CPU {viewer}, GPU unavailable · agent CPU {agent}, GPU unavailable",
                   "viewer", processLoad(sample.CPUValid, sample.CPU), "agent",
                   processLoad(tele.CPUValid, tele.ProcessCPU)));
  // VRAMKnown separates an unknown amount from a known zero, which the number alone could not do.
  rows.Add(i18n::T("Memory"), kStatsRate,
           i18n::F("viewer VRAM unavailable, RAM {viewer} MiB · agent RAM {agent} MiB; VRAM {vram}",
                   "viewer", mebibytes(sample.RAM), "agent", mebibytes(tele.WorkingSet), "vram",
                   tele.VRAMKnown ? mebibytes(tele.VRAM) + " MiB" : i18n::T("unavailable")));

  // Builds and the remote pipeline.
  rows.Add(i18n::T("Build viewer"), kStatsIdentity, in.Summary + " · " + "Linux " + "amd64");
  rows.Add(i18n::T("Build agent"), kStatsIdentity, join({pipe.Build, pipe.OS}));
  std::string capture = join({pipe.CaptureAdapter, pipe.Output});
  // Looks for the name anywhere in the text, so words before or after it do not matter.
  if (pipe.OS.find("Windows") != std::string::npos) {
    capture = "DXGI Desktop Duplication · " + capture;
  }
  rows.Add(i18n::T("Capture"), kStatsIdentity, std::move(capture));
  rows.Add(i18n::T("Conversion"),
           main.Conversion.starts_with("cpu") ? kStatsWarning : kStatsIdentity,
           join({main.Conversion, pipe.CaptureColour}));
  const std::string encoder_place =
      main.Hardware ? i18n::F("hardware · {device}", "device", pipe.EncoderDevice)
                    : i18n::T("software / CPU");
  rows.Add(i18n::T("Encoder main"), kStatsIdentity,
           join({main.EncoderName, encoder_place, pipe.RateControl}));
  // A width of zero marks an auxiliary stream that is not in use; its other fields are then not
  // shown.
  rows.Add(i18n::T("Encoder aux"), kStatsIdentity,
           aux.Width != 0
               ? join({aux.EncoderName, aux.Pipeline.EncoderDevice, aux.Pipeline.RateControl})
               : i18n::T("inactive"));

  // The local pipeline.
  rows.Add(i18n::T("Decoder main"), kStatsIdentity,
           s.Hardware ? join({s.DecoderName, renderer})
                      : s.DecoderName + " " + i18n::T("software / CPU"));
  if (main.HQ) {
    rows.Add(i18n::T("Decoder aux"), kStatsIdentity,
             join({s.AuxDecoderName, s.AuxHardware ? renderer : std::string("CPU")}));
  }
  rows.Add(i18n::T("Merge"), kStatsIdentity,
           i18n::F("{merge} · active {active}", "merge",
                   software ? std::string("CPU") : "OpenGL ES shader · " + in.RendererName,
                   "active", YesNo(s.MergeActive)));
  rows.Add(i18n::T("Lossless"), kStatsIdentity, ExactLine(main, s));
  rows.Add(i18n::T("Scaler"), kStatsIdentity, scaler);
  rows.Add(i18n::T("Presentation"), kStatsIdentity,
           software ? i18n::F("toolkit frame, SDL2 with Dear ImGui · {renderer} · API submission, "
                              "compositor presentation unavailable",
                              "renderer", renderer)
                    : i18n::F("Wayland EGL swap · {renderer} · API submission, compositor "
                              "presentation unavailable",
                              "renderer", in.RendererName));
  rows.Add(i18n::T("Display"), kStatsColour,
           i18n::T("compositor output, refresh and colour unavailable"));

  // Rates and colour.
  const std::string refresh = pipe.RefreshDen != 0
                                  ? fmt::format("{}/{} Hz", pipe.RefreshNum, pipe.RefreshDen)
                                  : i18n::T("unknown");
  // The refresh rate stays a fraction, as in "60000/1001 Hz", so nothing is lost to rounding. A
  // zero denominator means that no rate is known.
  rows.Add(i18n::T("Source"), kStatsRate,
           i18n::F("coded {coded}, visible {visible} · refresh {refresh} · FPS {fps} ({changed} "
                   "changed) · {state}",
                   "coded", size(main.Width, main.Height), "visible",
                   size(main.VisibleWidth, main.VisibleHeight), "refresh", refresh, "fps", main.FPS,
                   "changed", fixed(s.CaptureFPS, 1), "state",
                   tele.Still ? i18n::T("still") : i18n::T("moving")));
  rows.Add(i18n::T("Frames"), tele.White != 0 ? kStatsWarning : kStatsRate,
           FrameStatistics(s.DesktopFPS, s.CaptureFPS, s.SentFPS, tele));
  rows.Add(i18n::T("Capture colour"), kStatsColour, pipe.CaptureColour);
  rows.Add(i18n::T("Requested"), kStatsColour, join({pipe.RequestedColour, pipe.ChromaSiting}));
  // One differing value is enough, whether it was signalled in the stream or reported by the
  // decoder.
  if (ColourMismatch(s.SignalledColour) || ColourMismatch(s.DecodedColour)) {
    rows.Add(i18n::T("Colour mismatch"), kStatsWarning,
             i18n::T("requested BT.709 limited differs from a known stream/decoder value"));
  }
  rows.Add(i18n::T("Format chain"), kStatsColour,
           i18n::F("BGRA8 → NV12 encode → NV12 decode → {format} → {surface}; compositor output "
                   "colour unavailable",
                   "format", s.MergeActive ? i18n::T("YUV 4:4:4 merged") : "NV12 4:2:0", "surface",
                   software ? i18n::T("RGBA8 image in the toolkit frame")
                            : i18n::T("RGBA8 EGL surface")));
  rows.Add(i18n::T("Encoding"), kStatsRate,
           EncodingStatistics(s.Profile, s.BitrateKbps, main, tele));
  // Tested here because Add would turn an empty text into "unknown" and show a warning row with
  // nothing to warn about.
  if (!tele.EncoderRecovery.empty()) {
    rows.Add(i18n::T("Encoder recovery"), kStatsWarning, tele.EncoderRecovery);
  }
  rows.Add(i18n::T("Aux rate"), kStatsRate,
           i18n::F("{rate} kbit/s actual; target is quality, sparse frames", "rate",
                   fixed(s.AuxKbps, 1)));
  // The first dropped auxiliary frame turns the row to the warning colour, and it stays so while
  // the count is above zero.
  rows.Add(i18n::T("Aux budget"), tele.AuxCapDrops > 0 ? kStatsWarning : kStatsRate,
           AuxBudgetStatistics(tele));

  // Transport, input and timing.
  rows.Add(i18n::T("Transport"), kStatsTiming,
           i18n::F("{transport} · decoded-handoff ACK · frames in flight: one round trip's worth, "
                   "at least 1 · RTT {rtt}",
                   "transport", in.Transport, "rtt",
                   s.PingMS > 0 ? fmt::format("{:.2f} ms", s.PingMS) : i18n::T("waiting")));
  // The local text needs both the setting and a captured pointer; with either one missing, the
  // remote text is shown.
  rows.Add(i18n::T("Pointer"), kStatsTiming,
           in.LocalPointer && in.Captured
               ? i18n::T("local: immediate local overlay with the remote shape · moves ≤100/s")
               : i18n::T("remote: drawn where the agent reports it · moves ≤100/s"));
  rows.Add(i18n::T("Input"), kStatsTiming,
           !in.InputTiming.empty()
               ? in.InputTiming
               : i18n::T("no click or key measured yet (needs an agent that reports input "
                         "timing)"));
  rows.Add(i18n::T("Framed traffic"), kStatsRate,
           i18n::F("video {video} B/s · control {control} B/s (both directions; excludes TLS "
                   "overhead)",
                   "video", fixed(s.VideoBytesPS, 0), "control", fixed(s.ControlBytesPS, 0)));
  // Errors of either decoder colour the whole row, since both share it.
  rows.Add(i18n::T("Decoding"),
           s.DecodeErrors != 0 || s.AuxDecodeErrors != 0 ? kStatsWarning : kStatsTiming,
           i18n::F("main {main} ms, {mainerrors} errors · aux {aux} ms, {auxerrors} errors", "main",
                   fixed(s.DecodeMS, 2), "mainerrors", s.DecodeErrors, "aux",
                   fixed(s.AuxDecodeMS, 2), "auxerrors", s.AuxDecodeErrors));
  rows.Add(i18n::T("Rendering"), kStatsRate,
           i18n::F("target FPS {fps} ({submissions} submissions) · main {main}, refined {refined}, "
                   "replaced {replaced}, cancelled {cancelled} · waiting ≤1; excludes scanout",
                   "fps", main.FPS, "submissions", fixed(s.DisplayedFPS, 1), "main", s.Displayed,
                   "refined", s.Refined, "replaced", s.Replaced, "cancelled", s.Cancelled));
  rows.Add(i18n::T("Present jitter"), kStatsTiming,
           i18n::F("{ms} ms last inter-submission deviation from target; includes idle", "ms",
                   fixed(s.JitterMS, 2)));
  rows.Add(i18n::T("Aux retirement"), kStatsRate,
           i18n::F("stale {stale} · replaced {replaced} · cancelled {cancelled}", "stale",
                   s.AuxStale, "replaced", s.AuxReplaced, "cancelled", s.AuxCancelled));
  rows.Add(i18n::T("Geometry"), kStatsRate,
           i18n::F("window {window} · frame {frame} · {scaler}", "window",
                   size(in.WindowWidth, in.WindowHeight), "frame",
                   size(main.VisibleWidth, main.VisibleHeight), "scaler", scaler));
  rows.Add(i18n::T("Receive"), kStatsTiming,
           i18n::F("header-received → decode ready {ms} ms (payload read + decode)", "ms",
                   fixed(s.ReceiveDecodeMS, 2)));
  rows.Add(i18n::T("Latency"), kStatsTiming,
           i18n::F("capture→send {agent} ms · decode {decode} · decode-ready→swap {present} · "
                   "render/swap API {render} · pacing unavailable",
                   "agent", fixed(s.AgentMS, 2), "decode", fixed(s.DecodeMS, 2), "present",
                   fixed(s.PresentMS, 2), "render", fixed(s.RenderMS, 2)));
  // Half the round trip stands for the way from agent to viewer. With a ping of 20 ms, 5 ms at the
  // agent, 3 ms decoding and 4 ms until the swap, the sum is 10 + 5 + 3 + 4 = 22.00 ms. RenderMS
  // appears in the Latency row but is not part of this sum.
  double estimate = 0.5 * s.PingMS;
  estimate += s.AgentMS;
  estimate += s.DecodeMS;
  estimate += s.PresentMS;
  rows.Add(i18n::T("Estimate"), kStatsTiming,
           i18n::F("capture→send + RTT/2 + decode + ready→swap = {ms} ms; excludes unknown "
                   "scanout; not optical",
                   "ms", fixed(estimate, 2)));

  // Why something is not as asked.
  if (!main.HQReason.empty()) rows.Add(i18n::T("HQ unavailable"), kStatsWarning, main.HQReason);
  if (!s.Fallback.empty()) rows.Add(i18n::T("Fallback"), kStatsWarning, i18n::Known(s.Fallback));
  if (!s.AuxFallback.empty()) {
    rows.Add(i18n::T("Aux fallback"), kStatsWarning, i18n::Known(s.AuxFallback));
  }
  rows.Add(i18n::T("Renderer"), kStatsIdentity, in.RendererName);
  // These counters belong to the GPU path, so the row is left out when the picture is drawn in
  // software.
  if (!software) {
    rows.Add(
        i18n::T("Image handoff"), kStatsRate,
        i18n::F("DMA-BUF imports {imports} · NV12 uploads {uploads} · import fallbacks "
                "{fallbacks}",
                "imports", in.Imported, "uploads", in.Uploaded, "fallbacks", in.ImportFallbacks));
  }
  return rows.Take();
}

// One "Label: value" line per row, each ended by a newline. The kind is dropped, and no rows give
// an empty text.
std::string PlainStatistics(const std::vector<StatsRow>& rows) {
  std::string out;
  for (const StatsRow& row : rows) {
    out += row.Label;
    out += ": ";
    out += row.Value;
    out += '\n';
  }
  return out;
}

// Leaves a margin of 8 at the left, right and top and 16 at the bottom. For a 1000×700 window with
// `top` 40 and a scale of one, the panel is 984 wide and 636 high, from y 48 to 684. The limits
// scale with the metric but the margins do not. The outer max keeps both sides at least 1 in a
// tiny window.
StatsPlace StatisticsPlace(int window_width, int window_height, int top, const toolkit::Metric& m) {
  StatsPlace place;
  place.X = 8;
  place.Y = top + 8;
  place.Width = std::max(std::min(m.Dp(kStatisticsMaxWidthDp), window_width - 16), 1);
  place.Height = std::max(std::min(m.Dp(kMaxHeightDp), window_height - top - 24), 1);
  return place;
}

// Both pointers refer to shared objects that the panel does not own.
StatisticsPanel::StatisticsPanel() : clock_(&base::RealClock()), probe_(&RealProcessProbe()) {}

// Refreshes the CPU and memory figures when the last sample is at least a second old. A default
// `At` marks that there is none yet. A load needs two readings, so the first call just stores the
// starting count and CPUValid is not set by it.
void StatisticsPanel::sample() {
  const base::SteadyTime due_check = clock_->Now();
  const bool first = sample_.At == base::SteadyTime{};
  if (!first && due_check - sample_.At < kSampleEvery) return;
  if (const auto ticks = probe_->CPUTime()) {
    if (!first) {
      const double elapsed = static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - sample_.At).count());
      const int cpus = std::max(probe_->CPUs(), 1);
      if (elapsed > 0) {
        // The share of all usable CPUs: 500,000,000 ns of CPU time within 1,000,000,000 ns on 4
        // CPUs is 12.5 %.
        sample_.CPU = 100.0 * static_cast<double>(*ticks - sample_.Ticks) / elapsed /
                      static_cast<double>(cpus);
        sample_.CPUValid = true;
      }
    }
    sample_.Ticks = *ticks;
  }
  // When the text cannot be read or parsed, the previous RAM figure stays.
  if (const auto statm = probe_->Statm()) {
    if (const auto bytes = residentBytes(*statm, probe_->PageSize())) sample_.RAM = *bytes;
  }
  // Set even if a reading failed, so a failing probe is asked again after a second and not on each
  // update.
  sample_.At = clock_->Now();
}

// The rows are rebuilt on every call, while the process figures in them change at most once a
// second.
void StatisticsPanel::UpdateLinux(const StatisticsInputs& in) {
  sample();
  rows_ = StatisticsRows(in, sample_);
}

// Draws the rows in two columns and reports a click on the copy button; the copying itself is left
// to the caller. Each push of a style, font or wrap position needs its matching pop, because ImGui
// keeps these stacks across widgets.
StatisticsPanel::LayoutResult StatisticsPanel::Layout(const toolkit::Metric& metric, ImVec2 size) {
  LayoutResult result;
  result.Size = size;
  const float inset = static_cast<float>(metric.Dp(kInsetDp));
  const float label_width = static_cast<float>(metric.Dp(kLabelColumnDp));
  const float gap = static_cast<float>(metric.Dp(kRowGapDp));
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const bool dark = toolkit::PaletteDark();

  // ImGui ignores this padding for a child without a border unless AlwaysUseWindowPadding is set,
  // as it is below.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(inset, inset));
  // With no automatic spacing, the distance between rows comes from `gap` alone: once below a row
  // and once above the next.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // The list scrolls with the wheel and without a visible bar; the Copy
  // button is its first element and scrolls away with the rows.
  if (ImGui::BeginChild("##statistics", size, false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding)) {
    const toolkit::ButtonResult copy = toolkit::ActionButton(
        metric, "##copy-statistics",
        i18n::F("Copy stats · {keys} toggles panel", "keys", "Alt+Shift+F8"), false, true);
    result.CopyClicked = copy.Clicked;
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kCaption));
    // Both columns are measured from this position, so it is read once before the loop moves the
    // cursor.
    const float x0 = ImGui::GetCursorPosX();
    for (const StatsRow& row : rows_) {
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + gap);
      ImGui::SetCursorPosX(x0);
      const std::string label = row.Label + ":";
      // Wraps a long label inside its own column, so that it does not run under the value.
      ImGui::PushTextWrapPos(x0 + label_width);
      ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(palette.Text));
      ImGui::TextUnformatted(label.c_str());
      ImGui::PopStyleColor();
      ImGui::PopTextWrapPos();
      // Returns to the first line of the label even if that was wrapped; the next row then starts
      // below the taller of the two.
      ImGui::SameLine(x0 + label_width);
      // Zero wraps at the right edge of the content area, so long values continue within the value
      // column.
      ImGui::PushTextWrapPos(0);
      ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(StatsKindColor(row.Kind, dark)));
      ImGui::TextUnformatted(row.Value.c_str());
      ImGui::PopStyleColor();
      ImGui::PopTextWrapPos();
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + gap);
    }
    ImGui::PopFont();
  }
  // ImGui requires this call even when BeginChild returned false, so it stands outside the
  // condition.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  return result;
}

}  // namespace quarn::remote_client
