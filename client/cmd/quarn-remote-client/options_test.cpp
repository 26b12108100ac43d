/*
 * Exercises each step an option goes through: parsing into its field, validation, the diagnostic
 * test and the state directory. Tables of inputs cover the first two value checks and the
 * diagnostic rule, while parsing is compared against one whole record. Nothing here opens a window
 * or writes to disk.
 */
#include "client/cmd/quarn-remote-client/options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/preferences/preferences.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;

// The row with three bad values must report the codec, and the next one, with two, the bitrate,
// which pins the order. "H264", "High" and " hq" show that neither case nor spaces are forgiven.
TEST(OptionsTest, ValidationOrderAndExactValues) {
  struct Case {
    std::string Codec, Bitrate, Quality, Error;
  } cases[] = {
      {"", "", "", ""},
      {"h264", "high", "fast", ""},
      {"hevc", "medium", "hq", ""},
      {"av1", "low", "", ""},
      {"H264", "", "", "--codec must be h264, hevc or av1"},
      {"x", "max", "best", "--codec must be h264, hevc or av1"},
      {"", "max", "best", "--bitrate must be high, medium or low"},
      {"", "High", "", "--bitrate must be high, medium or low"},
      {"", "", "best", "--quality must be fast or hq"},
      {"", "", " hq", "--quality must be fast or hq"},
  };
  for (const auto& c : cases) {
    LinuxOptions o;
    o.Codec = c.Codec;
    o.Bitrate = c.Bitrate;
    o.Quality = c.Quality;
    auto st = ValidateLinuxOptions(o);
    // Success is turned into an empty string, so one comparison covers both accepted and refused
    // rows.
    EXPECT_EQ(st ? "" : st.error().Message(), c.Error) << c.Codec << c.Bitrate << c.Quality;
  }
}

TEST(OptionsTest, EveryOptionReachesItsField) {
  // Text the flag set would print is discarded.
  base::FlagSet flags("t", [](std::string_view) {});
  LinuxOptions o;
  bool version = false;
  RegisterOptions(flags, o, version);
  std::vector<std::string> args = {"--debug-device-loss=5",
                                   "--debug-fullscreen-cycle",
                                   "--debug-software-decode",
                                   "--debug-software-picture",
                                   "--debug-no-exact",
                                   "--debug-bilinear-fit",
                                   "--debug-no-tls",
                                   "--fingerprint",
                                   "--admin",
                                   "--quality=hq",
                                   "--address=h",
                                   "--state-dir=/s",
                                   "--codec=av1",
                                   "--bitrate=low",
                                   "--report=r.json",
                                   "--view-only",
                                   "--fullscreen",
                                   "--seconds=9",
                                   "--version"};
  ASSERT_TRUE(flags.Parse(args));
  // The values are positional and must follow the order of the fields in LinuxOptions. Each
  // differs from its field's default, so a flag that failed to reach its field makes the
  // comparison fail. A new field needs a value here and an argument above.
  LinuxOptions want{5,    true, true, true,  true,  true,     true, true, true,
                    "hq", "h",  "/s", "av1", "low", "r.json", true, true, 9};
  EXPECT_EQ(o, want);
  EXPECT_TRUE(version);
}

// Covers both ways to qualify, a positive time or a report, and shows that -1 seconds does not,
// nor does a report with 5 seconds when the address is empty.
TEST(OptionsTest, DiagnosticRuns) {
  struct Case {
    std::string Address, Report;
    int Seconds;
    bool Diagnostic;
  } cases[] = {
      {"h", "", 1, true},   {"h", "r.json", 0, true}, {"h", "", 0, false},
      {"h", "", -1, false}, {"", "r.json", 5, false},
  };
  for (const auto& c : cases) {
    LinuxOptions o;
    o.Address = c.Address;
    o.Report = c.Report;
    o.Seconds = c.Seconds;
    EXPECT_EQ(Diagnostic(o), c.Diagnostic) << c.Address << c.Report << c.Seconds;
  }
}

TEST(OptionsTest, StateDirectory) {
  LinuxOptions o;
  EXPECT_EQ(ViewerDirectory(o).value(), preferences::Directory().value());
  // Both the relative start and the trailing slash matter: the result must be absolute and end in
  // "dir", not in an empty component.
  o.StateDir = "rel/dir/";
  EXPECT_EQ(ViewerDirectory(o).value(), fs::current_path() / "rel" / "dir");
  o.StateDir = "/a/./b/../c";
  EXPECT_EQ(ViewerDirectory(o).value(), fs::path("/a/c"));
  // The root must survive the removal of trailing separators.
  o.StateDir = "/";
  EXPECT_EQ(ViewerDirectory(o).value(), fs::path("/"));
}

}  // namespace
}  // namespace quarn::remote_client
