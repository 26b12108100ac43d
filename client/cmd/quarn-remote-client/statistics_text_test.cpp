/*
 * Pins, character for character, the strings the statistics panel shows: the lossless line, the
 * encoding, frame and aux budget lines, yes and no, and the colour mismatch verdict. The tests
 * build plain structs, call one formatter and compare the whole string, so a changed separator,
 * rounding or plural fails here. Except for the translation test, the expected texts are the
 * English originals.
 */
#include "client/cmd/quarn-remote-client/statistics_text.h"

#include <gtest/gtest.h>

#include <string>

#include "client/internal/i18n/i18n_test_util.h"

namespace quarn::remote_client {
namespace {

// The reason is settable although Exact is true, so that a case can show it is ignored: with 8 x 8
// and "no GPU" the line still says the picture is exact.
proto::VideoConfig exactConfig(std::uint16_t width, std::uint16_t height, std::string reason = "") {
  proto::VideoConfig c;
  c.VisibleWidth = width;
  c.VisibleHeight = height;
  c.Exact = true;
  c.ExactReason = std::move(reason);
  return c;
}

// Leaves Exact at its default, so the reason alone selects the "unavailable" text; with neither
// set, the table's last case reads "off".
proto::VideoConfig unavailable(std::string reason) {
  proto::VideoConfig c;
  c.ExactReason = std::move(reason);
  return c;
}

// The cell totals follow from 64-pixel cells rounded up per axis: 1920 x 1080 gives 30 x 17 = 510,
// 64 x 65 gives 1 x 2 = 2, and a single pixel still takes one cell. KB means 1000 bytes with one
// decimal, so 999 bytes read 1.0 KB and 50 bytes read 0.1 KB. Photos get their own bracket and
// change the final wording.
TEST(StatisticsTextTest, LosslessLine) {
  struct Case {
    const char* Name;
    proto::VideoConfig Config;
    viewer::Stats Snapshot;
    std::string Want;
  };
  const Case cases[] = {
      {"cells to come",
       exactConfig(1920, 1080),
       {.ExactTiles = 12, .ExactBytes = 1234, .ExactLeft = 3},
       "3 of 510 cells to come · 12 tiles, 1.2 KB in this generation"},
      {"one pixel is one cell",
       exactConfig(1, 1),
       {.ExactLeft = 1},
       "1 of 1 cells to come · 0 tiles, 0.0 KB in this generation"},
      {"cells to come with photos",
       exactConfig(64, 65),
       {.ExactTiles = 4,
        .ExactBytes = 999,
        .ExactPhotoTiles = 2,
        .ExactPhotoBytes = 45678,
        .ExactLeft = 2},
       "2 of 2 cells to come · 4 tiles, 1.0 KB in this generation (photos: 2 tiles, 45.7 KB)"},
      {"final with photos",
       exactConfig(1920, 1080),
       {.ExactTiles = 510, .ExactBytes = 0, .ExactPhotoTiles = 1, .ExactPhotoBytes = 50},
       "the picture is final, photos as JPEG · 510 tiles, 0.0 KB in this generation (photos: 1 "
       "tiles, 0.1 KB)"},
      {"exact",
       exactConfig(1920, 1080),
       {.ExactTiles = 510, .ExactBytes = 2000000},
       "the picture is exact · 510 tiles, 2000.0 KB in this generation"},
      {"exact wins over a reason",
       exactConfig(8, 8, "no GPU"),
       {},
       "the picture is exact · 0 tiles, 0.0 KB in this generation"},
      {"unavailable", unavailable("encoder busy"), {}, "unavailable: encoder busy"},
      {"off", {}, {}, "off"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExactLine(c.Config, c.Snapshot), c.Want) << c.Name;
}

TEST(StatisticsTextTest, Encoding) {
  proto::VideoTelemetry counts;
  counts.MainFrames = 900;
  counts.AuxFrames = 30;
  counts.MainKeyframes = 2;
  counts.AuxKeyframes = 1;
  proto::VideoConfig config;
  config.Codec = 7;
  config.BitrateKbps = 8000;
  // A codec number without a name is printed as unknown with the number, and 7989.6 kbit/s is
  // rounded to 7990.
  EXPECT_EQ(EncodingStatistics("Main", 7989.6, config, counts),
            "unknown(7) Main · Fast · preset 8000 kbit/s · main 7990 kbit/s, frames 900, "
            "keyframes 2 · aux frames 30, keyframes 1");

  config.Codec = 1;
  config.HQ = true;
  proto::VideoTelemetry applied = counts;
  applied.AppliedKbps = 8000;  // equal to the preset: the short text
  // An empty profile name leaves its two surrounding spaces in place, hence the double space after
  // "av1".
  EXPECT_EQ(EncodingStatistics("", 0, config, applied),
            "av1  · HQ · preset 8000 kbit/s · main 0 kbit/s, frames 900, keyframes 2 · aux "
            "frames 30, keyframes 1");
  // An applied rate that differs from the preset adds the "encoder given" part; the measured 0.4
  // kbit/s rounds down to 0.
  applied.AppliedKbps = 6000;
  EXPECT_EQ(
      EncodingStatistics("High", 0.4, config, applied),
      "av1 High · HQ · preset 8000 kbit/s, encoder given 6000 for the real frame rate · main 0 "
      "kbit/s, frames 900, keyframes 2 · aux frames 30, keyframes 1");
}

TEST(StatisticsTextTest, FramesAndAuxBudget) {
  proto::VideoTelemetry t;
  t.Merged = 4;
  t.Repeats = 5;
  t.White = 6;
  // Rates carry one decimal, so 59.94 reads 59.9 and 0.05 reads 0.1.
  EXPECT_EQ(FrameStatistics(59.94, 30, 0.05, t),
            "desktop · updates 59.9/s · changed 30.0/s · sent 0.1/s · merged 4 · repeats 5 · white "
            "agent 6, viewer unavailable");
  // Only the source name at the front changes; the counters set above stay in the text.
  t.TestPattern = true;
  EXPECT_EQ(FrameStatistics(0, 0, 0, t),
            "test pattern · updates 0.0/s · changed 0.0/s · sent 0.0/s · merged 4 · repeats 5 · "
            "white agent 6, viewer unavailable");

  proto::VideoTelemetry aux;
  aux.AuxEncoded = 7;
  aux.AuxCapDrops = 1;
  aux.AuxBytes = 123456789;
  aux.AuxLastBytes = 100;
  aux.AuxMaxBytes = 4000;
  aux.AuxCapBytes = 65536;
  // Byte counts are printed in full here, not scaled to KB as in the lossless line.
  EXPECT_EQ(AuxBudgetStatistics(aux),
            "last 100, max 4000, cap 65536 bytes; total 123456789 bytes; encoded 7, cap drops 1");
}

TEST(StatisticsTextTest, TextsAreTranslated) {
  // The state is looked up on its own and then put into the translated frame by placeholder name.
  // The German frame drops "in this generation", which proves that the frame comes from the
  // catalogue too.
  i18n::testing::ScopedCatalog catalog("de", R"({"yes": "ja", "no": "nein",
      "the picture is exact": "das Bild ist exakt",
      "{state} · {tiles} tiles, {kb} KB in this generation": "{state} · {tiles} Kacheln, {kb} KB"})");
  EXPECT_EQ(YesNo(true), "ja");
  EXPECT_EQ(YesNo(false), "nein");
  EXPECT_EQ(ExactLine(exactConfig(64, 64), {.ExactTiles = 1, .ExactBytes = 100}),
            "das Bild ist exakt · 1 Kacheln, 0.1 KB");
}

TEST(StatisticsTextTest, ColourMismatch) {
  struct Case {
    const char* Description;
    bool Want;
  };
  // Only a stated value that differs from bt709, or from the range tv, is a mismatch. Unknown,
  // unspecified, empty and absent values do not count, so "range=tv" alone passes while
  // "matrix=bt470bg" alone fails.
  const Case cases[] = {
      {"", false},
      {"primaries=bt709 transfer=bt709 matrix=bt709 range=tv", false},
      {"primaries=bt2020 transfer=bt709 matrix=bt709 range=tv", true},
      {"primaries=unknown transfer=unknown matrix=unknown range=unknown", false},
      {"primaries=unspecified transfer=bt709 matrix=unspecified range=tv", false},
      {"primaries=bt709 transfer=bt709 matrix=bt709 range=pc", true},
      {"primaries=bt709 transfer=bt709 matrix=bt709 range=jpeg", true},
      {"primaries= transfer= matrix=bt709 range=tv", false},  // empty values
      {"primaries=bt709 transfer=smpte2084 matrix=bt709 range=tv", true},
      {"matrix=bt470bg", true},
      {"range=tv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ColourMismatch(c.Description), c.Want) << c.Description;
}

}  // namespace
}  // namespace quarn::remote_client
