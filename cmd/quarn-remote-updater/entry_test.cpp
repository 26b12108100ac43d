/*
 * Drives Entry with real argument words against a fake installation and a loopback release feed,
 * and judges it by exit code, both output streams and the list of calls the installation recorded.
 * A run that needs the installation gets a new FakeInstallation, but they all share state_, so
 * tests arrange the installed version or a failing Apply there beforehand and read Calls
 * afterwards. Calls accumulate over runs until a test clears them.
 */
#include "cmd/quarn-remote-updater/entry.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cmd/quarn-remote-updater/updater_test_util.h"
#include "internal/base/json.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeInstallation;
using testing::FakeInstallState;

struct EntryOutput {
  int Code = -1;
  std::string Out;
  std::string Err;
};

// The command line with a fake installation on the loopback feed.
class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    state_->Root = dir_.Path();
    state_->HistoryFile = (dir_ / "history.json").string();
  }

  EntryOutput entry(std::vector<std::string> args) {
    std::ostringstream out, err;
    RunOptions options = feed_.Options();
    auto state = state_;
    // The factory holds its own shared pointer, so what the installation records outlives the
    // installation and stays readable after Entry returns.
    options.Installed = [state]() -> base::Result<std::unique_ptr<Installation>> {
      return std::unique_ptr<Installation>(std::make_unique<FakeInstallation>(state));
    };
    int code = Entry(args, {out, err, options});
    return {code, out.str(), err.str()};
  }

  testkit::TempDir dir_;
  testing::TestFeed feed_;
  std::shared_ptr<FakeInstallState> state_ = std::make_shared<FakeInstallState>();
};

TEST_F(EntryTest, CommandWordsUsageAndVersion) {
  const std::string usage = std::string(kUsage);
  struct Case {
    std::vector<std::string> Args;
    int Code;
  } cases[] = {
      {{}, 0},
      {{"-h"}, 0},
      {{"help"}, 0},
      {{"--help"}, 0},
      {{"--json"}, 0},
      {{"now", "now"}, 2},
      {{"status", "--json", "--json"}, 2},
      {{"bogus"}, 2},
      {{"--json", "bogus"}, 2},
  };
  for (const auto& c : cases) {
    auto r = entry(c.Args);
    std::string shown = ::testing::PrintToString(c.Args);
    EXPECT_EQ(r.Code, c.Code) << shown;
    EXPECT_EQ(r.Err, usage) << shown;
    EXPECT_EQ(r.Out, "") << shown;
  }
  // Each case above ends before Run, so the installation has recorded no call, not even a lock.
  EXPECT_TRUE(state_->Calls.empty());

  auto version = entry({"--version", "--json"});
  EXPECT_EQ(version.Code, 0);
  EXPECT_EQ(version.Out, buildinfo::Display() + "\n");
  EXPECT_EQ(version.Err, "");
}

TEST_F(EntryTest, NowInstallsTheNewerReleaseStepByStep) {
  auto r = entry({"now"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Finding the update\n"
            "Checking the signature\n"
            "Downloading and checking the package \u00b7 0.70.1 \u2192 0.71.0\n"
            "Installing\n"
            "Checking that the new version runs\n"
            "Installed Quarn Zirare 0.71.0\n");
  EXPECT_EQ(r.Err, "");
  // The whole list is compared, so order counts: the lock is taken before the recovery and the
  // version read, and Unlock comes last.
  EXPECT_EQ(state_->Calls,
            (std::vector<std::string>{"Lock", "RecoverUpdate", "Version", "History",
                                      "StagingDirectory", "Apply 0.70.1 0.71.0", "Unlock"}));
  // The package lay in the private staging directory, which went before
  // the lock.
  EXPECT_EQ(state_->Package.parent_path(), state_->Staging);
  // Recorded while Apply ran, since the directory no longer exists by now.
  EXPECT_TRUE(state_->StagingPrivateDuringApply);
  EXPECT_EQ(state_->PackageContent, "the linux package");
  EXPECT_TRUE(state_->StagingGoneAtUnlock);
  EXPECT_FALSE(fs::exists(state_->Staging));
  // The run kept its history.
  EXPECT_NE(base::files::ReadFile(state_->HistoryFile).value_or("").find("\"0.71.0\""),
            std::string::npos);
}

TEST_F(EntryTest, NowWithJSONPrintsOnlyTheReport) {
  auto r = entry({"--json", "now"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Err, "");
  // Pins the field order and the final line feed; the check time varies, so only its shape is
  // matched: UTC with an optional fraction.
  std::regex want(
      R"(\{"installed":"0\.71\.0","previous":"0\.70\.1","latest":"0\.71\.0","last_check":")"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z","state":"installed"\}\n)");
  EXPECT_TRUE(std::regex_match(r.Out, want)) << r.Out;
}

TEST_F(EntryTest, AnUpToDateInstallationStopsAfterTheSignature) {
  state_->Local = {"0.71.0", false};
  auto r = entry({"now"});
  EXPECT_EQ(r.Code, 0);
  // Three lines and no download step. The text report may show the time with a zone offset, where
  // the JSON report ends it in Z.
  std::regex want(
      "Finding the update\nChecking the signature\nInstalled 0\\.71\\.0 \u00b7 latest 0\\.71\\.0 "
      "\u00b7 checked \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n");
  EXPECT_TRUE(std::regex_match(r.Out, want)) << r.Out;
  EXPECT_EQ(state_->Calls.back(), "Unlock");

  // The same version, but the installation needs a repair.
  state_->Local = {"0.71.0", true};
  // Drops the first run's calls so that index 5 counts from this run: Lock, RecoverUpdate,
  // Version, History, StagingDirectory, then Apply.
  state_->Calls.clear();
  EXPECT_EQ(entry({"now"}).Code, 0);
  EXPECT_EQ(state_->Calls[5], "Apply 0.71.0 0.71.0");
}

TEST_F(EntryTest, StatusTakesNoLockAndPrintsNoProgress) {
  auto r = entry({"status"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Out.starts_with("Installed 0.70.1 \u00b7 latest 0.71.0 \u00b7 checked ")) << r.Out;
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1);
  // Status reads without Lock, RecoverUpdate or a staging directory.
  EXPECT_EQ(state_->Calls, (std::vector<std::string>{"Version", "History"}));
}

TEST_F(EntryTest, FailuresNameTheirStep) {
  struct Case {
    const char* Name;
    std::function<void()> Setup;
    std::string Step;
    std::string Error;
  } cases[] = {
      {"manifest not served",
       [this] {
         feed_.Server.Answer("manifest.json", {404, "", {}, false});
       },
       "Finding the update", "The update server returned HTTP 404 for manifest.json."},
      {"release older than the installation", [this] { feed_.Publish("0.70.0", "old"); },
       "Checking the signature",
       "The signed release 0.70.0 is older than the installed version 0.70.1."},
      {"tampered signature",
       [this] {
         // A well-formed signature by the feed's own key over other bytes, so only the match with
         // the manifest's content can fail.
         base::Bytes sig = feed_.Keys.Sign(base::AsBytes("another manifest"));
         feed_.Server.Serve("manifest.json.sig", std::string(sig.begin(), sig.end()));
       },
       "Checking the signature",
       "The update manifest signature could not be verified with the release key."},
      {"package that does not match",
       [this] {
         // Same length as the published content, 17 bytes, with the last letter changed, so the
         // size matches and only the hash can reveal it.
         feed_.Server.Serve("quarn-remote-v0.71.0-linux-amd64.tar.gz", "the linux packagf");
       },
       "Downloading and checking the package",
       "The downloaded file failed its signed size or SHA-256 check."},
      {"installation refused", [this] { state_->ApplyResult = base::Fail("The disk is full."); },
       "Checking that the new version runs", "The disk is full."},
  };
  for (const auto& c : cases) {
    // Each case starts from a good release and a working Apply, because the previous Setup changed
    // one of them. Setup comes after these resets so that they don't undo its fault.
    feed_.Publish("0.71.0", "the linux package");
    state_->Calls.clear();
    state_->Staging.clear();
    state_->ApplyResult = base::Ok();
    c.Setup();
    auto r = entry({"now", "--json"});
    EXPECT_EQ(r.Code, 1) << c.Name;
    EXPECT_EQ(r.Err, "") << c.Name;
    auto j = base::json::Parse(r.Out);
    ASSERT_TRUE(j) << c.Name;
    EXPECT_EQ((*j)["state"], "failed") << c.Name;
    EXPECT_EQ((*j)["step"], c.Step) << c.Name;
    EXPECT_EQ((*j)["error"], c.Error) << c.Name;
    EXPECT_EQ(state_->Calls.back(), "Unlock") << c.Name;
    EXPECT_TRUE(state_->StagingGoneAtUnlock) << c.Name;

    // The same fault again without --json: now the bare error goes to the error stream, which the
    // JSON run above left empty.
    auto text = entry({"now"});
    EXPECT_EQ(text.Err, c.Error + "\n") << c.Name;
  }
}

}  // namespace
}  // namespace quarn::remote_updater
