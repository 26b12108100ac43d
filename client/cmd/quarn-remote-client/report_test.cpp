/*
 * Checks the report's text, by its exact beginning and by parsing it back, and then the rules by
 * which a diagnostic window ends. The second test runs DestroyResult against real files in a
 * temporary directory and removes the report between cases, so that a file left by an earlier call
 * cannot pass for a new one.
 */
#include "client/cmd/quarn-remote-client/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

// The values mostly differ from the defaults, so a field that is not copied shows up. Fullscreen
// and the cursor shape stay unset, which the test expects to see as false and null.
DiagnosticReport sample() {
  DiagnosticReport r;
  r.Seconds = 3.25;
  r.Stats.Decoded = 90;
  r.Stats.DecoderName = "h264";
  r.Stats.Config.Width = 640;
  r.Peer = "key:abcd";
  r.Address = "127.0.0.1:4771";
  r.Status = "Connected";
  r.Renderer = "Mesa / llvmpipe";
  r.Imported = 1;
  r.Uploaded = 2;
  r.ImportFallbacks = 3;
  r.GraphicsRecreations = 1;
  r.FullscreenCycles = 2;
  return r;
}

// Read in binary mode so the bytes compare one to one with the text of ReportJSON.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReportTest, KeysInOrderIndentedWithTwoSpacesAndAFinalNewline) {
  const std::string text = ReportJSON(sample());
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  // 3.25 has an exact binary form and so prints without stray digits. The beginning also fixes the
  // first key of the statistics table and its indent of four spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"Seconds\": 3.25,\n  \"Stats\": {\n    \"AuxConfig\""))
      << text;
  auto v = base::json::Parse(text);
  ASSERT_TRUE(v) << v.error().Message();
  std::vector<std::string> keys;
  // Walks the parsed object, so the check of the order relies on the parser keeping keys as they
  // stand in the text.
  for (const auto& [key, value] : v->items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ::testing::ElementsAre("Seconds", "Stats", "Peer", "Address", "Status", "Renderer",
                                   "Imported", "Uploaded", "ImportFallbacks", "GraphicsRecreations",
                                   "FullscreenCycles", "Fullscreen"));
  EXPECT_EQ((*v)["Stats"]["Decoded"], 90);
  EXPECT_EQ((*v)["Stats"]["Config"]["Width"], 640);
  EXPECT_EQ((*v)["Stats"]["Shape"], nullptr);
  EXPECT_EQ((*v)["FullscreenCycles"], 2);
  EXPECT_EQ((*v)["Fullscreen"], false);
}

TEST(ReportTest, TheDestroyRules) {
  testkit::TempDir dir;
  const auto path = dir.Path() / "r.json";
  DiagnosticReport r = sample();

  // A diagnostic window that decoded frames writes the report at 0600 and
  // ends with the destroy event's own result.
  ASSERT_TRUE(DestroyResult(true, path.string(), r, true, base::Ok()));
  EXPECT_EQ(readFile(path), ReportJSON(r));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No frame: written, then "no video decoded: " and the status line.
  std::filesystem::remove(path);
  r.Status = "Could not connect to the agent.";
  auto st2 = DestroyResult(true, path.string(), r, false, base::Ok());
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "no video decoded: Could not connect to the agent.");
  // The call failed and still left the file: writing comes before the video rule.
  EXPECT_TRUE(std::filesystem::exists(path));

  // Without a report path the same rule holds.
  EXPECT_FALSE(DestroyResult(true, "", r, false, base::Ok()));

  // A report that cannot be written is the window's error.
  auto st3 =
      DestroyResult(true, (dir.Path() / "missing" / "r.json").string(), r, false, base::Ok());
  // The folder "missing" does not exist, so the write fails. No frame was decoded either, so this
  // also shows which of the two errors wins.
  ASSERT_FALSE(st3);
  EXPECT_THAT(st3.error().Message(), ::testing::Not(::testing::HasSubstr("no video decoded")));

  // Other windows: neither a report nor the video rule.
  std::filesystem::remove(path);
  // The path is given and no frame was decoded, yet the window is not diagnostic, so neither
  // counts.
  EXPECT_TRUE(DestroyResult(false, path.string(), r, false, base::Ok()));
  EXPECT_FALSE(std::filesystem::exists(path));
  auto own = DestroyResult(false, "", r, true, base::Fail("destroyed"));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "destroyed");
}

}  // namespace
}  // namespace quarn::remote_client
