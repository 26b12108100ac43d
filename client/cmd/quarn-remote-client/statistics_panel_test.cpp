/*
 * Checks the statistics panel at three levels: the timed process sample, the rows and plain text
 * built from plain inputs, and the drawn panel with its Copy button and scrolling. The sampling
 * tests drive a panel through a fake clock and a fake probe, so each second and each reading is
 * set by hand. The row tests call StatisticsRows directly with a filled StatisticsInputs and look
 * rows up by label, since conditional rows shift positions. The layout tests run real ImGui frames
 * without a window, and there a click or a scroll takes several frames in sequence. Rows change
 * only on UpdateLinux, so a test that edits its inputs must call it again before it looks.
 */
#include "client/cmd/quarn-remote-client/statistics_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/i18n/i18n_test_util.h"
#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Stands in for the operating system with values a test can change between updates. An empty
// optional plays a failed reading.
class FakeProbe final : public ProcessProbe {
 public:
  std::optional<std::int64_t> CPUTime() override {
    // Counts CPU readings only, which is enough to tell whether a sample was taken; the memory
    // text is handed out without counting.
    ++Reads;
    return Ticks;
  }
  std::optional<std::string> Statm() override { return StatmText; }
  std::uint64_t PageSize() override { return 4096; }
  int CPUs() override { return Count; }

  std::optional<std::int64_t> Ticks = 0;
  // The second number is the one that counts: 256 resident pages of 4096 bytes make 1,048,576
  // bytes, the "1.0 MiB" expected below.
  std::optional<std::string> StatmText = "900 256 100 1 0 300 0\n";
  // CPU load is a share of all logical CPUs, so with 8 of them one fully busy second counts as
  // 12.5 %.
  int Count = 8;
  int Reads = 0;
};

// The panel keeps bare pointers to the clock and the probe. Both are declared before it, so they
// are built first and destroyed after it.
struct PanelFixture {
  PanelFixture() {
    Panel.SetClock(Clock);
    Panel.SetProbe(Probe);
  }
  // The value of the row labelled `label`; empty when there is none.
  std::string Value(std::string_view label) const {
    // Compares with the translated label, so it finds English names only while no catalogue
    // translates them. The first match wins.
    for (const StatsRow& row : Panel.Rows()) {
      if (row.Label == label) return row.Value;
    }
    return {};
  }
  base::FakeClock Clock;
  FakeProbe Probe;
  StatisticsPanel Panel;
  StatisticsInputs In;
};

// Moves the clock to just under and then exactly one second after the first sample, to pin down
// both sides of the limit.
TEST(StatisticsPanelTest, SamplesTheProcessAtMostOnceASecond) {
  PanelFixture p;
  p.Probe.Ticks = 5'000'000'000;
  p.Panel.UpdateLinux(p.In);
  // The first sample has memory, no CPU load yet.
  EXPECT_FALSE(p.Panel.Sample().CPUValid);
  // RAM needs a single reading, while CPU load needs the difference between two, so only RAM is
  // valid after the first update.
  EXPECT_EQ(p.Panel.Sample().RAM, 256u * 4096);
  EXPECT_THAT(p.Value("Load"), HasSubstr("viewer CPU unavailable, GPU unavailable"));
  EXPECT_THAT(p.Value("Memory"), HasSubstr("RAM 1.0 MiB"));

  // 0.4 s later: no new sample, yet the rows are built again.
  p.Clock.Advance(milliseconds(400));
  // This value must not be picked up: the read counter below stays at 1, and the later 25 % is
  // measured from the 5 s reading, not from this one.
  p.Probe.Ticks = 5'800'000'000;
  p.In.Computer = "later";
  p.Panel.UpdateLinux(p.In);
  EXPECT_EQ(p.Probe.Reads, 1);
  EXPECT_EQ(p.Value("Computer"), "later");

  // One second after the first: 2 s of CPU over 8 CPUs in 1 s is 25 %.
  p.Clock.Advance(milliseconds(600));
  // 7 s minus 5 s is 2 s of CPU time; divided by 1 s on 8 CPUs this gives 0.25. The two advances,
  // 400 and 600 ms, add up to exactly the one second that makes a sample due.
  p.Probe.Ticks = 7'000'000'000;
  p.Panel.UpdateLinux(p.In);
  EXPECT_EQ(p.Probe.Reads, 2);
  EXPECT_TRUE(p.Panel.Sample().CPUValid);
  EXPECT_DOUBLE_EQ(p.Panel.Sample().CPU, 25.0);
  EXPECT_THAT(p.Value("Load"), HasSubstr("viewer CPU 25.0% process, GPU unavailable"));
}

TEST(StatisticsPanelTest, FailedReadingsKeepTheLastValues) {
  PanelFixture p;
  p.Probe.Ticks = 1'000'000'000;
  p.Panel.UpdateLinux(p.In);
  p.Clock.Advance(seconds(1));
  p.Probe.Ticks = 1'500'000'000;
  p.Panel.UpdateLinux(p.In);
  // 0.5 s of CPU time in 1 s over 8 CPUs is 6.25 %. The assertion is fatal because the checks
  // below compare against this starting value.
  ASSERT_DOUBLE_EQ(p.Panel.Sample().CPU, 6.25);
  const std::uint64_t ram = p.Panel.Sample().RAM;

  // The resource-usage call fails: CPU and ticks stay, the time moves on.
  p.Clock.Advance(seconds(1));
  p.Probe.Ticks = std::nullopt;
  p.Panel.UpdateLinux(p.In);
  EXPECT_DOUBLE_EQ(p.Panel.Sample().CPU, 6.25);
  EXPECT_EQ(p.Panel.Sample().Ticks, 1'500'000'000);
  EXPECT_EQ(p.Panel.Sample().At, p.Clock.Now());

  // The next good reading measures over the two seconds since the ticks.
  p.Clock.Advance(seconds(1));
  p.Probe.Ticks = 2'300'000'000;
  p.Panel.UpdateLinux(p.In);
  EXPECT_DOUBLE_EQ(p.Panel.Sample().CPU, 10.0);

  // Unreadable, short, non-numeric or overflowing statm texts keep RAM.
  for (const std::optional<std::string>& statm :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"12"}, std::optional<std::string>{"12 x"},
        std::optional<std::string>{"12 34x 5"}, std::optional<std::string>{"12 -3"},
        std::optional<std::string>{"1 18446744073709551615"}}) {
    // The texts fail in different ways: nothing to read, no second field, letters alone, letters
    // after digits, a sign, and a page count that fits in 64 bits but overflows once multiplied by
    // the page size of 4096.
    SCOPED_TRACE(statm.value_or("(unreadable)"));
    p.Probe.StatmText = statm;
    // Without a full second between rounds no sample would be due, the bad text would never be
    // read, and the RAM check would pass without testing anything.
    p.Clock.Advance(seconds(1));
    p.Panel.UpdateLinux(p.In);
    EXPECT_EQ(p.Panel.Sample().RAM, ram);
  }
}

// Every row ends with a newline, the last one included, and the colour class leaves no trace in
// the text.
TEST(StatisticsPanelTest, PlainTextIsOneLinePerRow) {
  EXPECT_EQ(PlainStatistics({}), "");
  EXPECT_EQ(PlainStatistics({{"Computer", "alpha", 1}, {"Agent key", "ab:cd", 4}}),
            "Computer: alpha\nAgent key: ab:cd\n");
}

// Returns a pointer into `rows`, or null when no row has the label. The pointer is good only until
// that vector is assigned again, so the tests look rows up afresh after each rebuild.
const StatsRow* find(const std::vector<StatsRow>& rows, std::string_view label) {
  const auto it =
      std::find_if(rows.begin(), rows.end(), [&](const StatsRow& r) { return r.Label == label; });
  return it == rows.end() ? nullptr : &*it;
}

TEST(StatisticsRowsTest, TheOrderFollowsTheSessionAndThePicturePath) {
  StatisticsInputs in;
  std::vector<StatsRow> rows = StatisticsRows(in, {});
  // Fatal, because the lines below index the vector directly and would read past its end if it
  // were too short.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[2].Label, "Time");
  // The count for default inputs. A new unconditional row changes this number and the 46 further
  // down.
  EXPECT_EQ(rows.size(), 39u);
  EXPECT_EQ(rows.back().Label, "Image handoff");
  EXPECT_EQ(rows[0].Value, "unknown");  // no host name, no Quarn ID
  // No pipeline description: "unknown", not a lone separator.
  EXPECT_EQ(find(rows, "Build agent")->Value, "unknown");
  EXPECT_EQ(find(rows, "Requested")->Value, "unknown");

  // A Helvo window names its session third; the conditional rows appear
  // with their conditions.
  in.HelvoID = "123 456 789";
  in.Snapshot.Config.HQ = true;
  in.Snapshot.Config.HQReason = "the encoder is busy";
  in.Snapshot.Fallback = "Hardware decoder failed; using software.";
  in.Snapshot.AuxFallback = "no aux";
  in.Snapshot.Telemetry.EncoderRecovery = "encoder restarted";
  // One differing key is enough for the mismatch row: the primaries are bt2020, while transfer,
  // matrix and range agree with the requested picture.
  in.Snapshot.SignalledColour = "primaries=bt2020 transfer=bt709 matrix=bt709 range=tv";
  rows = StatisticsRows(in, {});
  EXPECT_EQ(rows[2].Label, "Session");
  EXPECT_EQ(rows[2].Value,
            "Helvo 123 456 789 · through the relay, allowed by the person at the computer");
  // Seven more than the 39 above: the Session row and the six labels listed in the loop.
  EXPECT_EQ(rows.size(), 46u);
  for (const char* label : {"Decoder aux", "Colour mismatch", "Encoder recovery", "HQ unavailable",
                            "Fallback", "Aux fallback"}) {
    const StatsRow* row = find(rows, label);
    // Stops the test here, since the next lines follow the pointer.
    ASSERT_NE(row, nullptr) << label;
    // The second decoder's row is conditional like the others, but it describes the pipeline and
    // is no warning.
    if (std::string_view(label) != "Decoder aux") {
      EXPECT_EQ(row->Kind, kStatsWarning) << label;
    }
  }
  // Without a translation the fallback shows in the engine's own words.
  EXPECT_EQ(find(rows, "Fallback")->Value, "Hardware decoder failed; using software.");

  // The software picture path ends with the renderer and merges on the CPU.
  in.SoftwarePicture = true;
  in.RendererName = "";
  rows = StatisticsRows(in, {});
  EXPECT_EQ(rows.back().Label, "Renderer");
  // The hand-off counters belong to the GPU path, so the row has to vanish, not show zeros.
  EXPECT_EQ(find(rows, "Image handoff"), nullptr);
  EXPECT_EQ(find(rows, "Merge")->Value, "CPU · active no");
  EXPECT_EQ(find(rows, "Decoder main")->Value, " software / CPU");
}

TEST(StatisticsRowsTest, GPUPathCountsImagesAndNamesTheShader) {
  StatisticsInputs in;
  in.RendererName = "llvmpipe";
  in.Imported = 3;
  in.Uploaded = 40;
  in.ImportFallbacks = 1;
  in.Snapshot.MergeActive = true;
  // With a hardware decoder the row names the renderer after the decoder, where the software path
  // above says "software / CPU".
  in.Snapshot.Hardware = true;
  in.Snapshot.DecoderName = "h264_vaapi";
  const std::vector<StatsRow> rows = StatisticsRows(in, {});
  EXPECT_EQ(find(rows, "Merge")->Value, "OpenGL ES shader · llvmpipe · active yes");
  EXPECT_EQ(find(rows, "Decoder main")->Value, "h264_vaapi · llvmpipe");
  EXPECT_EQ(rows.back().Value, "DMA-BUF imports 3 · NV12 uploads 40 · import fallbacks 1");
  EXPECT_THAT(find(rows, "Format chain")->Value,
              HasSubstr("→ YUV 4:4:4 merged → RGBA8 EGL surface;"));
}

// Equal sizes come first and win over the forced bilinear fit. Otherwise a picture smaller on
// either axis gets the area reduction unless bilinear is forced, and one that is only enlarged
// gets the bilinear fit. The 700×900 case shows that one axis suffices: 700 is below 800 although
// 900 is above 600.
TEST(StatisticsRowsTest, Scaler) {
  struct Case {
    const char* Name;
    int SourceW, SourceH, DisplayW, DisplayH;
    bool Bilinear;
    bool Software;
    // Zero means that no reduction has run yet, and the text then carries no time; 12,345 µs shows
    // as "last 12.3 ms".
    std::chrono::nanoseconds Took;
    std::string Want;
  };
  const std::string gpu =
      "Catmull-Rom area reduction, two passes on the GPU once the picture stands still; bilinear "
      "while it moves";
  const std::string cpu =
      "Catmull-Rom area reduction, two passes on the CPU once the picture stands still; the "
      "toolkit's bilinear scaling while it moves";
  const std::vector<Case> cases = {
      {"same size with bilinear fit",
       800,
       600,
       800,
       600,
       true,
       false,
       {},
       "integer texel loads, 1:1"},
      {"enlarged", 800, 600, 1600, 1200, false, false, {}, "RGB bilinear fit"},
      {"narrower but taller", 800, 600, 700, 900, false, false, {}, gpu},
      {"reduced, bilinear forced", 1920, 1080, 960, 540, true, false, {}, "RGB bilinear fit"},
      {"reduced on the CPU, none yet", 1920, 1080, 960, 540, false, true, {}, cpu},
      {"reduced on the CPU", 1920, 1080, 960, 540, false, true, std::chrono::microseconds(12'345),
       cpu + " · last 12.3 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StatisticsInputs in;
    in.SourceWidth = c.SourceW;
    in.SourceHeight = c.SourceH;
    in.DisplayWidth = c.DisplayW;
    in.DisplayHeight = c.DisplayH;
    in.BilinearFit = c.Bilinear;
    in.SoftwarePicture = c.Software;
    in.ReductionTook = c.Took;
    in.WindowWidth = 1280;
    in.WindowHeight = 800;
    // The frame size in the Geometry row comes from the agent's configuration, not from
    // SourceWidth, so it reads 1920×1080 even in the 800×600 cases.
    in.Snapshot.Config.VisibleWidth = 1920;
    in.Snapshot.Config.VisibleHeight = 1080;
    const std::vector<StatsRow> rows = StatisticsRows(in, {});
    EXPECT_EQ(find(rows, "Scaler")->Value, c.Want);
    // The Geometry row repeats the scaler text, so the same expectation covers both rows.
    EXPECT_EQ(find(rows, "Geometry")->Value, "window 1280×800 · frame 1920×1080 · " + c.Want);
  }
}

// Builds the rows twice from one set of inputs, the second time with the opposite conditions, to
// show which values add a text or a warning colour.
TEST(StatisticsRowsTest, ValuesFromTheAgent) {
  StatisticsInputs in;
  in.Computer = "studio · Quarn 123456789";
  in.Transport = "TLS 1.3";
  // A reference into `in`: the later changes through `main` take effect in the second build
  // without being copied back.
  proto::VideoConfig& main = in.Snapshot.Config;
  main.Pipeline.OS = "Microsoft Windows 11";
  main.Pipeline.CaptureAdapter = "Intel UHD";
  main.Pipeline.Output = "DISPLAY1";
  main.Pipeline.RefreshNum = 60000;
  main.Pipeline.RefreshDen = 1001;
  main.Width = 1920;
  // Coded and visible height differ on purpose (1088 and 1080), so that the Source row shows
  // whether each number comes from its own field.
  main.Height = 1088;
  main.VisibleWidth = 1920;
  main.VisibleHeight = 1080;
  main.FPS = 60;
  main.Conversion = "cpu-bgra";
  in.Snapshot.CaptureFPS = 12.34;
  in.Snapshot.AgentMS = 1.5;
  in.Snapshot.DecodeMS = 2.25;
  in.Snapshot.PresentMS = 4;
  in.Snapshot.Telemetry.White = 2;
  // 61.25 s lies halfway between two tenths and is exact in binary; formatting rounds it to the
  // even digit, 61.2.
  in.Snapshot.Telemetry.ElapsedUS = 61'250'000;
  in.Snapshot.Telemetry.CPUValid = true;
  in.Snapshot.Telemetry.ProcessCPU = 3.14;
  in.Wall = base::WallTime{};
  PlatformStatistics sample;
  // 3.5 MiB, a value whose fraction shows that the row divides by 1024 twice and keeps one
  // decimal.
  sample.RAM = 3 * 1024 * 1024 + 512 * 1024;

  std::vector<StatsRow> rows = StatisticsRows(in, sample);
  EXPECT_EQ(rows[0].Value, "studio · Quarn 123456789");
  EXPECT_EQ(find(rows, "Capture")->Value, "DXGI Desktop Duplication · Intel UHD · DISPLAY1");
  EXPECT_EQ(find(rows, "Conversion")->Kind, kStatsWarning);
  EXPECT_EQ(find(rows, "Frames")->Kind, kStatsWarning);
  EXPECT_EQ(find(rows, "Source")->Value,
            "coded 1920×1088, visible 1920×1080 · refresh 60000/1001 Hz · FPS 60 (12.3 changed) · "
            "moving");
  // Only the end is compared, because the clock part in front is local time and depends on the
  // machine's time zone.
  EXPECT_THAT(find(rows, "Time")->Value, ::testing::EndsWith(" · session 61.2 s"));
  EXPECT_THAT(find(rows, "Load")->Value, HasSubstr("agent CPU 3.1% process, GPU unavailable"));
  EXPECT_THAT(find(rows, "Memory")->Value,
              HasSubstr("RAM 3.5 MiB · agent RAM 0.0 MiB; VRAM unavailable"));
  // Before the first pong: waiting, and the estimate adds nothing for it.
  EXPECT_THAT(find(rows, "Transport")->Value, ::testing::EndsWith(" · RTT waiting"));
  // Capture side, decoding and presentation add up: 1.5 + 2.25 + 4 = 7.75 ms.
  EXPECT_THAT(find(rows, "Estimate")->Value, HasSubstr("= 7.75 ms;"));

  in.Snapshot.PingMS = 10.5;
  main.Pipeline.OS = "Linux";
  // A zero denominator must give "unknown", not a fraction with zero below the line.
  main.Pipeline.RefreshDen = 0;
  // One letter short of "cpu", so it must not count as a conversion on the CPU, and a text this
  // short must be handled too.
  main.Conversion = "cp";
  in.Snapshot.Telemetry.White = 0;
  rows = StatisticsRows(in, sample);
  EXPECT_EQ(find(rows, "Capture")->Value, "Intel UHD · DISPLAY1");
  EXPECT_EQ(find(rows, "Conversion")->Kind, kStatsIdentity);
  EXPECT_EQ(find(rows, "Frames")->Kind, kStatsRate);
  EXPECT_THAT(find(rows, "Source")->Value, HasSubstr("refresh unknown ·"));
  EXPECT_THAT(find(rows, "Transport")->Value, ::testing::EndsWith(" · RTT 10.50 ms"));
  // Half the round trip is added to the earlier sum: 7.75 + 10.5 / 2 = 13.00 ms.
  EXPECT_THAT(find(rows, "Estimate")->Value, HasSubstr("= 13.00 ms;"));
}

// Each case changes a few fields of fresh default inputs, then compares one row's whole value. A
// case therefore also depends on the defaults of the fields it leaves alone.
TEST(StatisticsRowsTest, ValuesThatFollowTheWindowAndTheSession) {
  const std::string remote_pointer = "remote: drawn where the agent reports it · moves ≤100/s";
  struct Case {
    const char* Name;
    std::function<void(StatisticsInputs&, PlatformStatistics&)> Set;
    const char* Label;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"a local pointer needs captured input",
       [](StatisticsInputs& in, PlatformStatistics&) { in.LocalPointer = true; }, "Pointer",
       remote_pointer},
      {"the remote pointer mode while captured",
       [](StatisticsInputs& in, PlatformStatistics&) {
         // Together with the case before it this shows that either condition alone is not enough:
         // the local text needs both the local mode and captured input.
         in.LocalPointer = false;
         in.Captured = true;
       },
       "Pointer", remote_pointer},
      {"local pointer and captured input",
       [](StatisticsInputs& in, PlatformStatistics&) { in.LocalPointer = in.Captured = true; },
       "Pointer", "local: immediate local overlay with the remote shape · moves ≤100/s"},
      {"nothing measured", [](StatisticsInputs&, PlatformStatistics&) {}, "Input",
       "no click or key measured yet (needs an agent that reports input timing)"},
      {"a measurement",
       [](StatisticsInputs& in, PlatformStatistics&) { in.InputTiming = "click 12 ms"; }, "Input",
       "click 12 ms"},
      {"software encoder",
       [](StatisticsInputs& in, PlatformStatistics&) {
         in.Snapshot.Config.EncoderName = "libx264";
         // Must not appear in the result: a software encoder reads "software / CPU" whatever
         // device is reported.
         in.Snapshot.Config.Pipeline.EncoderDevice = "unused";
         in.Snapshot.Config.Pipeline.RateControl = "CRF";
       },
       "Encoder main", "libx264 · software / CPU · CRF"},
      {"hardware encoder",
       [](StatisticsInputs& in, PlatformStatistics&) {
         in.Snapshot.Config.EncoderName = "h264_nvenc";
         in.Snapshot.Config.Hardware = true;
         in.Snapshot.Config.Pipeline.EncoderDevice = "RTX 4060";
         in.Snapshot.Config.Pipeline.RateControl = "CBR";
       },
       "Encoder main", "h264_nvenc · hardware · RTX 4060 · CBR"},
      {"no aux stream", [](StatisticsInputs&, PlatformStatistics&) {}, "Encoder aux", "inactive"},
      {"an aux stream",
       [](StatisticsInputs& in, PlatformStatistics&) {
         in.Snapshot.AuxConfig.Width = 640;
         in.Snapshot.AuxConfig.EncoderName = "libx264";
         in.Snapshot.AuxConfig.Pipeline.EncoderDevice = "CPU";
         in.Snapshot.AuxConfig.Pipeline.RateControl = "CQP";
       },
       "Encoder aux", "libx264 · CPU · CQP"},
      {"aux decoded on the GPU",
       [](StatisticsInputs& in, PlatformStatistics&) {
         // The default list has no "Decoder aux" row, so the case has to bring it in before its
         // value can be checked.
         in.Snapshot.Config.HQ = true;
         in.Snapshot.AuxDecoderName = "hevc";
         in.Snapshot.AuxHardware = true;
         in.RendererName = "llvmpipe";
       },
       "Decoder aux", "hevc · llvmpipe"},
      {"aux decoded on the CPU",
       [](StatisticsInputs& in, PlatformStatistics&) {
         in.Snapshot.Config.HQ = true;
         in.Snapshot.AuxDecoderName = "hevc";
         // The renderer is named here as well, yet the row must say "CPU", because the aux stream
         // was not decoded in hardware.
         in.RendererName = "llvmpipe";
       },
       "Decoder aux", "hevc · CPU"},
      {"a two-line build summary ends with the platform",
       [](StatisticsInputs& in, PlatformStatistics&) { in.Summary = "quarn 1.2.3\nbuilt today"; },
       "Build viewer", "quarn 1.2.3\nbuilt today · Linux amd64"},
      {"measured viewer CPU",
       [](StatisticsInputs&, PlatformStatistics& s) {
         s.CPU = 12.345;
         s.CPUValid = true;
       },
       "Load",
       "viewer CPU 12.3% process, GPU unavailable · agent CPU unavailable, GPU unavailable"},
      {"known agent VRAM",
       [](StatisticsInputs& in, PlatformStatistics&) {
         in.Snapshot.Telemetry.VRAMKnown = true;
         // 256 shifted left by 20 bits is 256 MiB in bytes. VRAM goes with VRAMKnown; without the
         // flag the row says "unavailable".
         in.Snapshot.Telemetry.VRAM = 256ull << 20;
       },
       "Memory", "viewer VRAM unavailable, RAM 0.0 MiB · agent RAM 0.0 MiB; VRAM 256.0 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // New objects for each case keep one case's settings from leaking into the next.
    StatisticsInputs in;
    PlatformStatistics sample;
    c.Set(in, sample);
    const std::vector<StatsRow> rows = StatisticsRows(in, sample);
    const StatsRow* row = find(rows, c.Label);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Value, c.Want);
  }
}

// The whole English text is the catalogue key, even for the fallback sentence that arrives in the
// snapshot. "Fallback" has no entry here, so that label stays English and the lookup by it still
// works.
TEST(StatisticsRowsTest, LabelsAndTextsAreTranslated) {
  i18n::testing::ScopedCatalog german("de", R"({"Computer": "Rechner", "unknown": "unbekannt",
               "Hardware decoder failed; using software.": "Hardwaredecoder fehlgeschlagen."})");
  StatisticsInputs in;
  in.Snapshot.Fallback = "Hardware decoder failed; using software.";
  const std::vector<StatsRow> rows = StatisticsRows(in, {});
  EXPECT_EQ(rows[0], (StatsRow{"Rechner", "unbekannt", kStatsIdentity}));
  EXPECT_EQ(find(rows, "Fallback")->Value, "Hardwaredecoder fehlgeschlagen.");
}

// The margins stay in plain pixels while the limits scale. At scale 2 the height is the smaller of
// 1600 and 2000 - 216 - 24 = 1760, and Y is 216 + 8 = 224. For the 10×20 window both differences
// are negative (-6 and -112) and become 1.
TEST(StatisticsPanelTest, Place) {
  struct Case {
    int Width, Height, Top;
    float Scale;
    StatsPlace Want;
  };
  for (const Case& c : std::vector<Case>{
           {1280, 800, 108, 1, {8, 116, 1100, 668}},
           {1000, 2000, 0, 1, {8, 8, 984, 800}},
           {3000, 2000, 216, 2, {8, 224, 2200, 1600}},
           {10, 20, 108, 1, {8, 116, 1, 1}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.Width << "x" << c.Height << " top " << c.Top);
    EXPECT_EQ(StatisticsPlace(c.Width, c.Height, c.Top, toolkit::Metric{c.Scale, c.Scale}), c.Want);
  }
}

// The panel drawn in a bare ImGui context: the Copy button's click, the
// value column, and the list scrolling with the Copy button.
class StatisticsLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Text cannot be laid out without fonts, so the tests are skipped instead of failing on such a
    // machine.
    if (!ui_.Ready()) GTEST_SKIP() << "no fonts";
    p_.Panel.UpdateLinux(p_.In);
  }
  // Runs one complete ImGui frame with the panel at (10, 10), 500 px wide. Input set before the
  // call takes effect in this frame, and the result is the one of this frame alone.
  StatisticsPanel::LayoutResult frame(float height = 300) {
    StatisticsPanel::LayoutResult result;
    ui_.Frame([&] {
      ImGui::SetCursorPos(ImVec2(10, 10));
      result = p_.Panel.Layout(ui_.Scale(), ImVec2(500, height));
    });
    return result;
  }
  // Tall enough for the 1300 px panel that shows all rows at once.
  toolkit::testing::HeadlessImGui ui_{ImVec2(600, 1400)};
  PanelFixture p_;
};

// A click needs three steps, each in its own frame: hover, press, release. Only the frame of the
// release reports it, and the frame after that must not report it again.
TEST_F(StatisticsLayoutTest, CopyButtonIsTheFirstElement) {
  // ImGui finds the window under the pointer from the layout of the previous frame, so the panel
  // has to be drawn once before the pointer can hit it.
  frame();
  // The button is at the top left, inside the 8 px inset.
  ui_.Pointer(30, 30, false);
  EXPECT_FALSE(frame().CopyClicked);
  ui_.Pointer(30, 30, true);
  EXPECT_FALSE(frame().CopyClicked);
  ui_.Pointer(30, 30, false);
  EXPECT_TRUE(frame().CopyClicked);
  EXPECT_FALSE(frame().CopyClicked);
}

TEST_F(StatisticsLayoutTest, ValuesWrapInTheirColumnAndTheListScrolls) {
  // The only warning row: a long "Encoder recovery" value.
  p_.In.Snapshot.Telemetry.EncoderRecovery = "restarted";
  // Gives a value of 489 characters, far too long for one line of a column about 350 px wide.
  for (int i = 0; i < 30; ++i) p_.In.Snapshot.Telemetry.EncoderRecovery += " after a failure";
  // Layout draws the stored rows, so the new text shows only after they are rebuilt.
  p_.Panel.UpdateLinux(p_.In);
  // The row is located by its colour in the drawn frame, which works because no other row is a
  // warning with these inputs.
  const toolkit::Color warning = StatsKindColor(kStatsWarning, toolkit::PaletteDark());

  // Tall enough for every row: the value stays in its column, 10 + 8 + 132
  // px from the left up to the right inset, and wraps.
  frame(1300);
  const auto tall = ui_.Find(warning);
  ASSERT_TRUE(tall);
  // The column starts at 10 + 8 + 132 = 150 px and ends at 10 + 500 - 8 = 502 px; both checks
  // allow one pixel of tolerance.
  EXPECT_GE(tall->X0, 149);
  EXPECT_LE(tall->X1, 10 + 500 - 8 + 1);
  EXPECT_GT(tall->Y1 - tall->Y0, 30) << "the long value wraps";

  // 300 px high: the row is out of sight until the wheel scrolls the list,
  // and the Copy button scrolls away with the rows.
  frame();
  EXPECT_FALSE(ui_.Find(warning));
  // ImGui sends the wheel to the window under the pointer, so the pointer must rest over the list
  // first.
  ui_.Pointer(200, 200, false);
  std::optional<toolkit::testing::Box> scrolled;
  for (int i = 0; i < 40 && !scrolled; ++i) {
    // Set again in each round because ImGui clears the wheel value at the end of a frame. The
    // loop's limit of 40 notches keeps a list that doesn't scroll from hanging the test.
    ImGui::GetIO().MouseWheel = -1;
    frame();
    scrolled = ui_.Find(warning);
  }
  ASSERT_TRUE(scrolled) << "the wheel did not bring the row into sight";
  // The row's top must lie above the panel's lower edge at 310 px.
  EXPECT_LT(scrolled->Y0, 10 + 300);
  // Repeats the full press and release at the button's old place. With the list scrolled down,
  // another part of it lies there, so no click may be reported.
  ui_.Pointer(30, 30, true);
  frame();
  ui_.Pointer(30, 30, false);
  EXPECT_FALSE(frame().CopyClicked);
}

}  // namespace
}  // namespace quarn::remote_client
