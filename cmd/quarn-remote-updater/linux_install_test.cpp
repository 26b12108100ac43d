/*
 * Exercises the version probe with small shell scripts, then LinuxInstall on a temporary folder,
 * both directly and through whole status runs against a test feed. The fixture points
 * $XDG_CONFIG_HOME into its temporary folder, so the history of a run lands there, and its run
 * method hands the updater an installation on bin_ instead of the one under $HOME. Tests with a
 * table of cases empty that folder before each case, and some then go on with what the last case
 * left installed. The environment belongs to the whole process, so a test that changes it further
 * puts it back before it ends.
 */
#include "cmd/quarn-remote-updater/linux_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "cmd/quarn-remote-updater/report.h"
#include "cmd/quarn-remote-updater/updater_test_util.h"
#include "cmd/quarn-remote-updater/version_probe.h"
#include "internal/base/text.h"

namespace quarn::remote_updater {
namespace {

namespace fs = std::filesystem;
using testing::WriteScript;
using testing::WriteVersionProgram;

// Want holds either the version or the error text. The cases show that leading white space is
// skipped, that a suffix from "+" on is dropped, so "+dev" alone leaves an empty version, and that
// an error message carries at most 64 KiB of what the program wrote to its error output.
TEST(VersionProbeTest, ReadsTheFirstWordOfWhatTheProgramPrints) {
  testkit::TempDir dir;
  struct Case {
    const char* Name;
    std::string Script;
    std::string Want;  // the version, or the error
    std::chrono::milliseconds Limit = kVersionProbeLimit;
  } cases[] = {
      {"release", "echo '0.70.1 (abc1234) \u00b7 protocol 48'", "0.70.1"},
      {"modified build", "echo '0.70.1+dev (abc1234)'", "0.70.1"},
      {"leading blank lines", "printf '\\n\\t 0.71.0\\n'", "0.71.0"},
      {"only +dev", "echo '+dev'", R"(invalid version "")"},
      {"name first", "echo 'quarn-remote-shell 0.70.1'", R"(invalid version "quarn-remote-shell")"},
      {"nothing", "true", "The program did not report a version."},
      {"fails and says why", "echo 'partial' ; echo boom >&2; exit 1",
       "quarn-remote-shell could not start: boom"},
      {"fails and says far too much", "head -c 200000 /dev/zero | tr '\\0' x >&2; exit 1",
       "quarn-remote-shell could not start: " + std::string(64 * 1024, 'x')},
      {"fails silently", "exit 3", "quarn-remote-shell could not start: exit status 3"},
      {"killed", "kill -9 $$", "quarn-remote-shell could not start: signal: killed"},
      // What it leaves running does not hold the answer back.
      {"leaves a child behind", "sleep 100 & echo 0.70.1", "0.70.1"},
      // A daemon outside its group keeps the output open past the limit:
      // the program itself answered and ended well. The limit leaves a busy
      // machine time to start the script and its daemon.
      {"a daemon keeps its output open",
       "f=$(mktemp -u); mkfifo \"$f\"\n"
       "setsid sh -c 'echo > \"$1\"; exec sleep 5' daemon \"$f\" &\n"
       "read ready < \"$f\"; rm \"$f\"; echo 0.70.1",
       "0.70.1", std::chrono::milliseconds(4000)},
  };
  for (const auto& c : cases) {
    fs::path program = dir / "quarn-remote-shell";
    fs::remove(program);
    WriteScript(program, c.Script);
    auto start = std::chrono::steady_clock::now();
    auto v = ExecutableVersion(base::Context::Background(), program, c.Limit);
    // One comparison serves both outcomes, so a case that succeeds where it should fail shows the
    // version it got.
    EXPECT_EQ(v ? *v : v.error().Message(), c.Want) << c.Name;
    // Five seconds lies above the daemon case's limit of four, yet waiting for the daemon's own
    // five-second sleep, or for the child that sleeps 100, would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.Name;
  }
  auto missing = ExecutableVersion(base::Context::Background(), dir / "absent");
  ASSERT_FALSE(missing);
  // The message starts with the file name alone and gives the full path in the reason.
  EXPECT_EQ(missing.error().Message(), "absent could not start: fork/exec " +
                                           (dir / "absent").string() +
                                           ": no such file or directory");
}

// Two ways to end a program that sleeps for 100 seconds: its time limit, here 300 ms, and a
// cancelled context.
TEST(VersionProbeTest, StopsAProgramThatNeverAnswers) {
  testkit::TempDir dir;
  WriteScript(dir / "quarn-remote-client", "sleep 100");
  auto start = std::chrono::steady_clock::now();
  auto v = ExecutableVersion(base::Context::Background(), dir / "quarn-remote-client",
                             std::chrono::milliseconds(300));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "quarn-remote-client could not start: signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(kVersionProbeLimit, std::chrono::seconds(12));

  // The caller's context ends it as well.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The jthread joins when it goes out of scope, so the test cannot end before cancel has been
  // called.
  std::jthread interrupter([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  // Without an explicit limit the default of 12 seconds applies. The cancellation after 200 ms
  // comes well before it, but the test asserts the failure and not how soon it came.
  EXPECT_FALSE(ExecutableVersion(ctx, dir / "quarn-remote-client"));
}

// The link points to a good program and is still refused, which shows that RegularFile judges the
// link itself and not its target.
TEST(VersionProbeTest, RegularFilesOnly) {
  testkit::TempDir dir;
  WriteVersionProgram(dir / "real", "0.70.1");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "folder");
  EXPECT_TRUE(RegularFile(dir / "real"));
  EXPECT_EQ(RegularFile(dir / "link").error().Message(),
            (dir / "link").string() + " must be a regular file.");
  EXPECT_EQ(RegularFile(dir / "folder").error().Message(),
            (dir / "folder").string() + " must be a regular file.");
}

class InstallationTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so dir_ already exists. The value outlives the
  // fixture, and the next one replaces it with its own folder.
  InstallationTest() { ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1); }

  void install(const std::string& program, const std::string& version_line) {
    WriteVersionProgram(bin_ / program, version_line);
  }

  // status (or now) in this process, on the installation in bin_.
  std::pair<int, std::string> run(bool json,
                                  const base::Context& ctx = base::Context::Background()) {
    RunOptions options = feed_.Options();
    options.StatusOnly = true;
    std::string fingerprint = feed_.Keys.Fingerprint();
    fs::path bin = bin_;
    // Takes the place of the lookup through $HOME. The path and the fingerprint are captured by
    // value, so the function does not depend on the locals of this method.
    options.Installed = [bin, fingerprint]() -> base::Result<std::unique_ptr<Installation>> {
      return std::unique_ptr<Installation>(std::make_unique<LinuxInstall>(bin, fingerprint));
    };
    std::ostringstream out, err;
    int code = PrintReport(json, remote_updater::Run(ctx, options), out, err);
    // Joining both streams lets one comparison also show that nothing unexpected was printed on
    // either.
    return {code, out.str() + err.str()};
  }

  // Declared before bin_, whose initialiser uses it; members are initialised in order of
  // declaration.
  testkit::TempDir dir_;
  fs::path bin_ = dir_ / "home" / ".local" / "bin";
  testing::TestFeed feed_;
};

// The 0.9.0 and 0.10.0 case needs a comparison by number, since as text "0.9.0" would be the
// higher. The "+dev" cases show that a suffix alone does not make an installation mixed.
TEST_F(InstallationTest, FindsTheHighestVersionAndWhetherItIsMixed) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Programs;
    std::string Version;
    bool Mixed;
  } cases[] = {
      {"nothing installed", {}, "none", false},
      {"all four alike",
       {{"quarn-remote-client", "0.70.1"},
        {"quarn-remote-shell", "0.70.1"},
        {"quarn-remote-client-ai", "0.70.1+dev (1234567)"},
        {"quarn-remote-updater", "0.70.1"}},
       "0.70.1",
       false},
      {"viewer and an older shell program",
       {{"quarn-remote-client", "0.70.1"}, {"quarn-remote-shell", "0.69.0"}},
       "0.70.1",
       true},
      {"updater alone", {{"quarn-remote-updater", "0.71.0"}}, "0.71.0", true},
      {"AI client and updater",
       {{"quarn-remote-client-ai", "0.9.0"}, {"quarn-remote-updater", "0.10.0"}},
       "0.10.0",
       true},
      {"AI client and updater alike",
       {{"quarn-remote-client-ai", "0.70.1"}, {"quarn-remote-updater", "0.70.1+dev"}},
       "0.70.1",
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    for (const auto& [program, line] : c.Programs) install(program, line);
    // The fingerprint names the history file and plays no part in Version, so any text will do.
    auto local = LinuxInstall(bin_, "AB").Version();
    ASSERT_TRUE(local) << c.Name << ": " << local.error().Message();
    EXPECT_EQ(local->Version, c.Version) << c.Name;
    EXPECT_EQ(local->Mixed, c.Mixed) << c.Name;
  }
}

// A program that is present but cannot tell its version is an error and does not count as absent.
TEST_F(InstallationTest, AProgramThatCannotAnswerStopsTheProbe) {
  const std::string shell = (bin_ / "quarn-remote-shell").string();
  struct Case {
    const char* Name;
    std::function<void()> Make;
    std::string Want;
  } cases[] = {
      {"name first", [&] { install("quarn-remote-shell", "quarn-remote-shell 0.70.1"); },
       R"(Could not determine the installed version of quarn-remote-shell: invalid version "quarn-remote-shell")"},
      {"symbolic link",
       [&] {
         // The target is a working program, so the link itself is the one reason left to fail.
         install("elsewhere", "0.70.1");
         fs::create_symlink(bin_ / "elsewhere", bin_ / "quarn-remote-shell");
       },
       shell + " must be a regular file."},
      {"directory", [&] { fs::create_directory(bin_ / "quarn-remote-shell"); },
       shell + " must be a regular file."},
      {"fails with a message",
       [&] { WriteScript(bin_ / "quarn-remote-shell", "echo boom >&2; exit 1"); },
       "Could not determine the installed version of quarn-remote-shell: quarn-remote-shell "
       "could not start: boom"},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin_);
    // The client comes first in kPrograms and answers well, so a failure shows that one good
    // answer does not cover for a later program.
    install("quarn-remote-client", "0.70.1");
    c.Make();
    auto local = LinuxInstall(bin_, "AB").Version();
    ASSERT_FALSE(local) << c.Name;
    EXPECT_EQ(local.error().Message(), c.Want) << c.Name;
  }

  // Through a run the failure is at the first step.
  auto [code, out] = run(true);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, R"({"installed":"","state":"failed","step":"Finding the update","error":")"
                 R"(Could not determine the installed version of quarn-remote-shell: )"
                 R"(quarn-remote-shell could not start: boom"})"
                 "\n");
}

// Equal version numbers are not enough for "current": a mixed installation, or the updater alone,
// at the release's version is still offered the update.
TEST_F(InstallationTest, StatusComparesTheInstallationWithTheSignedRelease) {
  // Matches the one field that changes from run to run. Its neighbouring commas stay, which is why
  // the expected texts contain ",,".
  std::regex utc(R"("last_check":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")");
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Programs;
    std::string Release;
    std::string WantJSON;  // with the time taken out
  } cases[] = {
      {"mixed at the release's version",
       {{"quarn-remote-client", "0.70.1"}, {"quarn-remote-shell", "0.69.0"}},
       "0.70.1",
       R"({"installed":"0.70.1","latest":"0.70.1",,"state":"available"})"},
      {"nothing installed",
       {},
       "0.70.1",
       R"({"installed":"none","latest":"0.70.1",,"state":"available"})"},
      {"the updater alone",
       {{"quarn-remote-updater", "0.70.1"}},
       "0.70.1",
       R"({"installed":"0.70.1","latest":"0.70.1",,"state":"available"})"},
      {"release older",
       {{"quarn-remote-client-ai", "0.71.0"}, {"quarn-remote-updater", "0.71.0"}},
       "0.70.1",
       R"({"installed":"0.71.0","latest":"0.70.1",,"state":"older"})"},
      {"current",
       {{"quarn-remote-client-ai", "0.70.1"}, {"quarn-remote-updater", "0.70.1"}},
       "0.70.1",
       R"({"installed":"0.70.1","latest":"0.70.1",,"state":"current"})"},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    // Gives each case an empty history, so that what an earlier run recorded cannot influence this
    // one.
    fs::remove_all(dir_ / "config");
    for (const auto& [program, line] : c.Programs) install(program, line);
    // The package is just a word, no archive: a status run succeeds without a real one.
    feed_.Publish(c.Release, "package");
    auto [code, out] = run(true);
    EXPECT_EQ(code, 0) << c.Name;
    EXPECT_EQ(std::regex_replace(out, utc, ""), c.WantJSON + "\n") << c.Name;
  }

  // The text form, with the local time in whole seconds.
  auto [code, out] = run(false);
  EXPECT_EQ(code, 0);
  std::regex text(
      "Installed 0\\.70\\.1 \u00b7 latest 0\\.70\\.1 \u00b7 checked "
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n");
  EXPECT_TRUE(std::regex_match(out, text)) << out;

  // The history of this release key, in the configuration directory.
  fs::path history = dir_ / "config" / "QuarnRemote" /
                     ("updater-feed-" + base::text::ToLower(feed_.Keys.Fingerprint()) + ".json");
  EXPECT_TRUE(fs::exists(history));
}

// The context is cancelled before the run starts. The version is reported all the same, because
// Version probes with a background context; the request to the feed is what fails.
TEST_F(InstallationTest, TheFirstProbeIsNotCutShortByAnInterrupt) {
  install("quarn-remote-client", "0.70.1");
  install("quarn-remote-updater", "0.70.1");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [code, out] = run(true, ctx);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, R"({"installed":"0.70.1","state":"failed","step":"Finding the update","error":)"
                 R"("Could not reach the update server. Check the internet connection."})"
                 "\n");
}

TEST_F(InstallationTest, StagingDirectoriesAndTheHistoryFile) {
  LinuxInstall inst(bin_, "0123ABCDEF");
  // StagingDirectory makes one level only, so its parent has to exist beforehand.
  fs::create_directories(bin_);
  auto a = inst.StagingDirectory();
  auto b = inst.StagingDirectory();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& dir : {*a, *b}) {
    EXPECT_EQ(dir.parent_path(), bin_);
    EXPECT_TRUE(
        std::regex_match(dir.filename().string(), std::regex(R"(\.quarn-remote-update-\d+)")));
    // Nobody but the owner may look into a staging directory.
    EXPECT_EQ(*base::files::Mode(dir), 0700u);
  }

  // The fingerprint was given in upper case and appears in lower case in the file name.
  EXPECT_EQ(inst.History()->Path,
            (dir_ / "config" / "QuarnRemote" / "updater-feed-0123abcdef.json").string());
  ::unsetenv("XDG_CONFIG_HOME");
  // Remembered so that the process's own HOME can be put back for the tests that follow.
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  EXPECT_EQ(*HistoryPath("AB"), dir_ / "home" / ".config" / "QuarnRemote" / "updater-feed-ab.json");
  ::setenv("HOME", home.c_str(), 1);

  // A relative configuration directory would follow the working directory:
  // the run fails at its first step and writes no history anywhere.
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  // The error comes even though HOME is set: a relative $XDG_CONFIG_HOME is refused and not
  // skipped in favour of the fallback.
  EXPECT_EQ(inst.History().error().Message(), "path in $XDG_CONFIG_HOME is relative");
  auto [code, out] = run(true);
  EXPECT_EQ(code, 1);
  EXPECT_NE(
      out.find(R"("step":"Finding the update","error":"path in $XDG_CONFIG_HOME is relative")"),
      std::string::npos)
      << out;
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
}

TEST_F(InstallationTest, RootIsRefusedTheLock) {
  // Lock refuses on the effective user, so the refusal can be seen only when the test itself runs
  // as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto lock = LinuxInstall(bin_, "AB").Lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(), "Run the updater as the user who owns ~/.local/bin.");
  // The refusal has to come before the folder is created, or root would own it.
  EXPECT_FALSE(fs::exists(bin_));
}

}  // namespace
}  // namespace quarn::remote_updater
