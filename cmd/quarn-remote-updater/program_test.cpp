// The built updater, run as a user runs it, against the loopback feed. The
// build must read the feed from the environment (QUARN_TEST_FEED). "now"
// refuses root, so those runs switch to the user nobody, which needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "cmd/quarn-remote-updater/package_test_util.h"
#include "cmd/quarn-remote-updater/updater_test_util.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quarn::remote_updater {
namespace {

namespace fs = std::filesystem;

// start switches user by the names nobody and nogroup, so these numbers have to be theirs on the
// test machine; otherwise the updater would not own the home folder given to it.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Code stays -1 when the program did not exit by itself, for example when a signal killed it.
struct ProgramResult {
  int Code = -1;
  std::string Out;
  std::string Err;
};

// A temporary HOME that the user nobody may own, with the feed's settings
// in the environment.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QUARN_UPDATER_TEST_FEED) GTEST_SKIP() << "built without QUARN_TEST_FEED";
    // The user nobody has to pass through this folder to reach its home and read ca.pem, so others
    // get read and search permission.
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directories(bin_);
    ASSERT_TRUE(base::files::WriteAtomic(dir_ / "ca.pem", feed_.Server.CAPEM(), 0644));
  }

  static bool root() { return ::geteuid() == 0; }

  // Gives the home folder and everything in it to nobody.
  void giveHomeToNobody() {
    // lchown changes a link itself and not its target. Call this method after the last file has
    // been installed, since a file added later by root would stay root's.
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNogroup), 0) << e.path();
    }
    // The iterator yields what is inside the folder but not the folder itself.
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNogroup), 0);
  }

  // A built program installed under its own name: a hard link where the
  // file system allows one, else a copy.
  void installBuilt(const std::string& name, const fs::path& built) {
    std::error_code ec;
    // A hard link shares owner and mode with the built file, so changing them in bin_ would change
    // the build's program too. Do not combine this with giveHomeToNobody.
    fs::create_hard_link(built, bin_ / name, ec);
    if (ec) fs::copy_file(built, bin_ / name);
  }

  // Inherited settings are dropped before the test's own are added, because with two entries of
  // one name a lookup may find the old one. XDG_CONFIG_HOME is not set again, so the history goes
  // to .config in the temporary home.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
          v.starts_with("QUARN_TEST_FEED_") || v.starts_with("SSL_CERT_")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("QUARN_TEST_FEED_URL=" + feed_.Server.BaseURL());
    env.push_back("QUARN_TEST_FEED_FINGERPRINT=" + feed_.Keys.Fingerprint());
    env.push_back("SSL_CERT_FILE=" + (dir_ / "ca.pem").string());
    return env;
  }

  // Starts the updater (as nobody when asked) with its output in files.
  pid_t start(const std::vector<std::string>& args, bool as_nobody) {
    std::vector<std::string> argv_s;
    if (as_nobody) {
      // setpriv replaces itself with the updater, so the process id that start returns is the
      // updater's in this case too.
      argv_s = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    argv_s.push_back(QUARN_REMOTE_UPDATER_BIN);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken once argv_s is complete; adding to it afterwards could move the
    // strings and leave them dangling.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = environment();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Opened before the exec, thus still with the test's own rights, so the output can go to a
    // folder in which nobody may not create files.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.Path().c_str());
    pid_t pid = -1;
    // posix_spawn does not search the PATH, so argv[0] has to be a path. It returns the error
    // number itself instead of setting errno, which is why r goes to strerror.
    int r = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(r, 0) << std::strerror(r);
    return pid;
  }

  // Waits first, so both files hold the complete output when they are read. Every start truncates
  // the same two files, so a run has to be finished before the next one starts.
  ProgramResult finish(pid_t pid) {
    ProgramResult result;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.Code = WEXITSTATUS(status);
    result.Out = base::files::ReadFile(dir_ / "out").value_or("");
    result.Err = base::files::ReadFile(dir_ / "err").value_or("");
    return result;
  }

  ProgramResult run(const std::vector<std::string>& args, bool as_nobody = false) {
    return finish(start(args, as_nobody));
  }

  std::vector<std::string> stagingLeft() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(bin_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".quarn-remote-update-")) left.push_back(name);
    }
    return left;
  }

  testkit::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path bin_ = home_ / ".local" / "bin";
  testing::TestFeed feed_;
  // The version of the test's own build, which the built programs are expected to print as well.
  std::string built_ = buildinfo::Current().Version;
};

// Matches the text form of a status, with "none" allowed for the installed version, and a time
// zone of Z or an offset such as +02:00.
const std::regex kLocalTimeLine(
    "Installed ([0-9.]+|none) \u00b7 latest [0-9.]+ \u00b7 checked "
    "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n");

// Runs the real built programs and not scripts, so the version in the output is the one they
// report themselves. Nothing is published here, so 0.71.0 is what the test feed offers from the
// start.
TEST_F(ProgramTest, StatusReadsTheInstalledProgramsThemselves) {
  installBuilt("quarn-remote-client", QUARN_REMOTE_CLIENT_BIN);
  installBuilt("quarn-remote-updater", QUARN_REMOTE_UPDATER_BIN);
  auto r = run({"status"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(r.Out.starts_with("Installed " + built_ + " \u00b7 latest 0.71.0 \u00b7 checked "))
      << r.Out;
  EXPECT_TRUE(std::regex_match(r.Out, kLocalTimeLine)) << r.Out;
}

TEST_F(ProgramTest, NowRefusesRoot) {
  if (!root()) GTEST_SKIP() << "runs as root";
  auto r = run({"now"});
  EXPECT_EQ(r.Code, 1);
  // In text form the step goes to standard output and the error to standard error; with --json
  // both are in the one object on standard output.
  EXPECT_EQ(r.Out, "Finding the update\n");
  EXPECT_EQ(r.Err, "Run the updater as the user who owns ~/.local/bin.\n");

  r = run({"now", "--json"});
  EXPECT_EQ(r.Code, 1);
  // The installed version is empty, since the run ended before one was determined.
  EXPECT_EQ(r.Out, R"({"installed":"","state":"failed","step":"Finding the update","error":)"
                   R"("Run the updater as the user who owns ~/.local/bin."})"
                   "\n");
  EXPECT_EQ(r.Err, "");
}

unsigned programModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
  // file type.
  return st.st_mode & 07777;
}

unsigned programUmasked(unsigned mode) {
  // The umask can be read only by setting it, so it is put back at once. With a umask of 022 a
  // mode of 0755 stays as it is; with 077 it becomes 0700. The spawned updater inherits the same
  // umask, so its files should show the same result.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// The package holds all the programs and libraries, yet an empty folder receives just the AI
// client and the updater.
TEST_F(ProgramTest, NowInstallsTheAIClientAndTheUpdaterIntoAnEmptyFolder) {
  if (!root()) GTEST_SKIP() << "switches to the user nobody";
  testing::WriteTarGz(dir_ / "package.tar.gz", testing::ReleaseEntries("0.71.0"));
  feed_.Publish("0.71.0", testing::ReadPackage(dir_ / "package.tar.gz"));
  giveHomeToNobody();
  auto r = run({"now"}, true);
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Finding the update\nChecking the signature\n"
            "Downloading and checking the package \u00b7 none \u2192 0.71.0\nInstalling\n"
            "Checking that the new version runs\nInstalled Quarn Zirare 0.71.0\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bin_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact list also shows that no staging directory and no library folder was left in bin_.
  EXPECT_EQ(names, (std::vector<std::string>{"quarn-remote-client-ai", "quarn-remote-updater"}));
  for (const auto& name : names) {
    EXPECT_EQ(programModeOf(bin_ / name), programUmasked(0755)) << name;
  }
  // The history is the user's.
  fs::path history = home_ / ".config" / "QuarnRemote" /
                     ("updater-feed-" + base::text::ToLower(feed_.Keys.Fingerprint()) + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(history.c_str(), &st), 0);
  // The updater wrote the file after the switch of user, so it belongs to nobody and later runs of
  // that user can replace it.
  EXPECT_EQ(st.st_uid, kNobody);
}

TEST_F(ProgramTest, NowUpdatesEveryProgramAndTheViewersLibraries) {
  if (!root()) GTEST_SKIP() << "switches to the user nobody";
  for (std::string_view program : kPrograms) {
    // Every program is present at the same version, so this is a whole installation and the report
    // names 0.70.1 as the previous version.
    testing::WriteVersionProgram(bin_ / program, "0.70.1 (installed)");
  }
  testing::WriteTarGz(dir_ / "package.tar.gz", testing::ReleaseEntries("0.71.0"));
  feed_.Publish("0.71.0", testing::ReadPackage(dir_ / "package.tar.gz"));
  giveHomeToNobody();
  auto r = run({"now", "--json"}, true);
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find(R"("installed":"0.71.0","previous":"0.70.1")"), std::string::npos) << r.Out;
  for (std::string_view program : kPrograms) {
    // Compares with the very script that ReleaseEntries packs, so a program left at the old
    // version would show.
    EXPECT_EQ(*base::files::ReadFile(bin_ / program), "#!/bin/sh\necho '0.71.0 (test build)'\n");
    EXPECT_EQ(programModeOf(bin_ / program), programUmasked(0755)) << program;
  }
  for (std::string_view lib : internal::kLibraries) {
    EXPECT_EQ(programModeOf(bin_ / lib), programUmasked(0644)) << lib;
  }
  // The folders above the libraries need the execute bit to be entered, unlike the libraries
  // themselves.
  EXPECT_EQ(programModeOf(bin_ / "lib"), programUmasked(0755));
  EXPECT_EQ(programModeOf(bin_ / "lib" / "quarn-remote-codecs"), programUmasked(0755));
  EXPECT_TRUE(stagingLeft().empty());
}

TEST_F(ProgramTest, ASecondNowFailsAtOnceWhileStatusWorks) {
  if (!root()) GTEST_SKIP() << "switches to the user nobody";
  testing::WriteVersionProgram(bin_ / "quarn-remote-updater", "0.70.1");
  giveHomeToNobody();
  // Another updater holds the installation directory.
  int fd = ::open(bin_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The same lock on the same directory that LinuxInstall::Lock takes, so the test plays the part
  // of a running updater.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = run({"now", "--json"}, true);
  ::close(fd);
  EXPECT_EQ(r.Code, 1);
  auto j = base::json::Parse(r.Out);
  ASSERT_TRUE(j) << r.Out;
  EXPECT_EQ((*j)["step"], "Finding the update");
  // The text of EWOULDBLOCK: the updater does not wait for the lock but gives up at once.
  EXPECT_EQ((*j)["error"], "Could not lock the installation directory: flock " + bin_.string() +
                               ": resource temporarily unavailable");

  // Taken afresh for the second half: status succeeds while the lock is held, because it changes
  // nothing in the installation and does not ask for the lock.
  fd = ::open(bin_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  r = run({"status"}, true);
  ::close(fd);
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(std::regex_match(r.Out, kLocalTimeLine)) << r.Out;
}

TEST_F(ProgramTest, AnInterruptEndsTheRunAtItsStep) {
  testing::WriteVersionProgram(bin_ / "quarn-remote-updater", "0.70.1");
  updater::testing::FakeFeedAnswer stall;
  // The server takes the request but holds back its answer, which keeps the updater waiting in a
  // known place.
  stall.Stall = true;
  feed_.Server.Answer("manifest.json", stall);
  pid_t pid = start({"status", "--json"}, false);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the request has arrived, so the signal falls into the download and not into the
  // start of the program or the version probe. The 30 seconds keep a broken run from hanging the
  // test.
  while (feed_.Server.Requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(feed_.Server.Requests().size(), 1u);
  ::kill(pid, SIGINT);
  auto r = finish(pid);
  // An exit code of 1 and not -1 shows that the updater handled the signal and ended by itself,
  // with its report written.
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, R"({"installed":"0.70.1","state":"failed","step":"Finding the update","error":)"
                   R"("Could not reach the update server. Check the internet connection."})"
                   "\n");
}

}  // namespace
}  // namespace quarn::remote_updater
