#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cmd/quarn-remote-updater/entry.h"
#include "cmd/quarn-remote-updater/install_internal.h"
#include "cmd/quarn-remote-updater/linux_install.h"
#include "cmd/quarn-remote-updater/package_test_util.h"
#include "cmd/quarn-remote-updater/updater_test_util.h"
#include "internal/base/json.h"

namespace quarn::remote_updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::ReleaseEntries;

// The real installation with a lock that lets root in, so that "now" runs
// in this process.
class UnlockedInstall final : public Installation {
 public:
  UnlockedInstall(fs::path bin, std::string fingerprint) : inner_(std::move(bin), fingerprint) {}
  base::Status Apply(const base::Context& ctx, const fs::path& package,
                     const std::string& installed_version, const std::string& release_version,
                     const std::function<void()>& installed) override {
    return inner_.Apply(ctx, package, installed_version, release_version, installed);
  }
  base::Result<updater::History> History() override { return inner_.History(); }
  // Does not ask inner_, so no lock is taken, and the function handed back has nothing to do.
  base::Result<std::function<void()>> Lock() override {
    return std::function<void()>([] {});
  }
  base::Status RecoverUpdate() override { return inner_.RecoverUpdate(); }
  base::Result<fs::path> StagingDirectory() override { return inner_.StagingDirectory(); }
  base::Result<LocalRelease> Version() override { return inner_.Version(); }

 private:
  LinuxInstall inner_;
};

// Equality covers the inode as well as the bytes, so a file rewritten with the same content still
// counts as changed.
struct InstalledFile {
  ino_t Inode = 0;
  std::string Content;
  bool operator==(const InstalledFile&) const = default;
};

struct CommandOutput {
  int Code = -1;
  std::string Out;
  std::string Err;
};

class InstallTest : public ::testing::Test {
 protected:
  // The configuration directory is moved into the temporary one, so no state is shared with the
  // user's own or with another test's. The variable holds for the whole process, and each fixture
  // sets it anew.
  InstallTest() {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    fs::create_directories(bin_);
  }

  void installOld(std::string_view program, const std::string& version = "0.70.1") {
    // The program's version line has a second word, as in "0.70.1 (installed)"; the tests expect
    // the updater to show just 0.70.1.
    testing::WriteVersionProgram(bin_ / program, version + " (installed)");
  }

  // Serves release 0.71.0 with a package of these entries.
  void publish(const std::vector<ArchiveEntry>& entries) {
    testing::WriteTarGz(dir_ / "package.tar.gz", entries);
    feed_.Publish("0.71.0", testing::ReadPackage(dir_ / "package.tar.gz"));
  }

  // Runs one command in this process and returns its exit code with both streams.
  CommandOutput command(std::vector<std::string> args) {
    std::ostringstream out, err;
    RunOptions options = feed_.Options();
    fs::path bin = bin_;
    std::string fingerprint = feed_.Keys.Fingerprint();
    // Makes a new installation object on each call, so nothing held in memory passes from one
    // command to the next; only the files do. The path and fingerprint are captured by value.
    options.Installed = [bin, fingerprint]() -> base::Result<std::unique_ptr<Installation>> {
      return std::unique_ptr<Installation>(std::make_unique<UnlockedInstall>(bin, fingerprint));
    };
    int code = Entry(args, {out, err, options});
    return {code, out.str(), err.str()};
  }

  // Every regular file of the installation with its inode and content.
  std::map<std::string, InstalledFile> snapshot() const {
    std::map<std::string, InstalledFile> files;
    // Empty directories do not appear in the result, so "lib" left behind by a rollback does not
    // make two snapshots differ. Files inside a backup directory do appear.
    for (const auto& e : fs::recursive_directory_iterator(bin_)) {
      // This follows symbolic links, while lstat below does not: a link to a regular file is
      // listed with its own inode and its target's content.
      if (!e.is_regular_file()) continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      files[e.path().lexically_relative(bin_).string()] = {st.st_ino,
                                                           *base::files::ReadFile(e.path())};
    }
    return files;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin_)) {
      // Matches by prefix, so it finds the backup directory and any other entry the updater names
      // this way, directly under bin.
      if (e.path().filename().string().starts_with(".quarn-remote-update-")) {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }

  // Declared before bin_, whose initial value is built from it.
  testkit::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  testing::TestFeed feed_;
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

unsigned withUmask(unsigned mode) {
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 027, 0755 becomes 0750 and 0644 becomes 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// A full update: the three installed programs are replaced, and the viewer's libraries are added
// although none were there before.
TEST_F(InstallTest, UpdatesThePresentProgramsAndTheViewersLibraries) {
  installOld("quarn-remote-client");
  installOld("quarn-remote-shell");
  installOld("quarn-remote-updater");
  auto entries = ReleaseEntries("0.71.0");
  entries[1].Name = "./quarn-remote-shell";  // taken as quarn-remote-shell
  publish(entries);
  auto r = command({"now"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  // The whole output is compared, which also fixes the order of the steps.
  EXPECT_EQ(r.Out,
            "Finding the update\nChecking the signature\n"
            "Downloading and checking the package \u00b7 0.70.1 \u2192 0.71.0\nInstalling\n"
            "Checking that the new version runs\nInstalled Quarn Zirare 0.71.0\n");
  for (std::string_view p : {"quarn-remote-client", "quarn-remote-shell", "quarn-remote-updater"}) {
    // substr(0, 0) is empty; it only makes the expression a std::string. The expected script is
    // written out in full.
    EXPECT_EQ(*base::files::ReadFile(bin_ / p),
              entries[0].Content.substr(0, 0) + "#!/bin/sh\necho '0.71.0 (test build)'\n")
        << p;
    EXPECT_EQ(modeOf(bin_ / p), withUmask(0755)) << p;
  }
  // The release carries this program too, but one that is not installed is not added while another
  // one is.
  EXPECT_FALSE(fs::exists(bin_ / "quarn-remote-client-ai"));
  for (std::string_view lib : internal::kLibraries) {
    EXPECT_EQ(modeOf(bin_ / lib), withUmask(0644)) << lib;
  }
  EXPECT_EQ(modeOf(bin_ / "lib"), withUmask(0755));
  EXPECT_EQ(modeOf(bin_ / "lib" / "quarn-remote-codecs"), withUmask(0755));
  EXPECT_TRUE(leftovers().empty());
}

// Neither the viewer nor a library is installed here, yet the whole archive is checked, including
// entries that this installation would not use.
TEST_F(InstallTest, RefusesABadArchiveBeforeChangingAnything) {
  installOld("quarn-remote-shell");
  installOld("quarn-remote-updater");
  auto with = [](std::vector<ArchiveEntry> extra) {
    auto entries = ReleaseEntries("0.71.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // Alters one program that is wanted here, so the error has to name it.
  auto changed = [](auto fn) {
    auto entries = ReleaseEntries("0.71.0");
    fn(entries[1]);  // quarn-remote-shell
    return entries;
  };
  auto invalid = [](std::string_view quoted) {
    return "The Linux update archive contains an invalid or repeated entry " + std::string(quoted) +
           ".";
  };
  // The size 134217729 is kMaxArchiveEntry plus one, the first value over the limit.
  struct Case {
    const char* Name;
    std::vector<ArchiveEntry> Entries;
    std::string Error;
  } cases[] = {
      {"leaving the root", with({{"../x", "x"}}), invalid(R"("../x")")},
      {"absolute", with({{"/abs", "x"}}), invalid(R"("/abs")")},
      {"doubled separator", with({{"a//b", "x"}}), invalid(R"("a//b")")},
      {"a dot element", with({{"a/./b", "x"}}), invalid(R"("a/./b")")},
      {"the root entry", with({{"./", "", 0755, ArchiveEntry::kDirectory}}), invalid(R"("./")")},
      {"a second shell program", with({{"quarn-remote-shell", "again"}}),
       invalid(R"("quarn-remote-shell")")},
      {"a symbolic link nothing asks for",
       with({{"notes", "", 0777, ArchiveEntry::kSymlink, "/etc/passwd"}}), invalid(R"("notes")")},
      {"a hard link", with({{"copy", "", 0755, ArchiveEntry::kHardlink, "quarn-remote-shell"}}),
       invalid(R"("copy")")},
      {"an entry over 128 MiB", with({{"big", "", 0644, ArchiveEntry::kFile, "", 134217729}}),
       invalid(R"("big")")},
      {"a program without an execute bit", changed([](auto& e) { e.Mode = 0644; }),
       "The Linux update archive's quarn-remote-shell is not executable."},
      {"an empty program", changed([](auto& e) { e.Content.clear(); }),
       "The Linux update archive has an empty quarn-remote-shell."},
      {"a program stored as a directory", changed([](auto& e) {
         e.Type = ArchiveEntry::kDirectory;
         // A directory's name in a tar archive ends with a slash; the error still names the
         // program without it.
         e.Name += "/";
       }),
       "The Linux update archive has no usable quarn-remote-shell."},
      {"no libavcodec although the viewer is not installed",
       [] {
         auto entries = ReleaseEntries("0.71.0");
         // The four programs come first in the release, so index 4 is libavcodec, the first
         // library.
         entries.erase(entries.begin() + 4);
         return entries;
       }(),
       "The Linux update archive has no lib/quarn-remote-codecs/libavcodec.so.62."},
  };
  // Taken once for all cases: none may change anything, so each has to match the same snapshot.
  auto before = snapshot();
  for (const auto& c : cases) {
    // Each case signs another manifest for the same version.
    fs::remove_all(dir_ / "config");
    publish(c.Entries);
    auto r = command({"now", "--json"});
    EXPECT_EQ(r.Code, 1) << c.Name;
    auto j = base::json::Parse(r.Out);
    ASSERT_TRUE(j) << c.Name << ": " << r.Out;
    EXPECT_EQ((*j)["state"], "failed") << c.Name;
    // The download and its signature are in order; it is apply, through unpackPrograms, that
    // refuses the archive.
    EXPECT_EQ((*j)["step"], "Installing") << c.Name;
    EXPECT_EQ((*j)["error"], c.Error) << c.Name;
    EXPECT_EQ(snapshot(), before) << c.Name;
    EXPECT_TRUE(leftovers().empty()) << c.Name;
  }
}

// Tests both sides of the limit: 536870912 expanded bytes are accepted and 536870913 are refused.
TEST(UnpackTest, LimitsTheExpandedStream) {
  testkit::TempDir dir;
  // Asks for the programs only; the libraries are in the archive but are not wanted.
  std::vector<std::string> wanted(kPrograms.begin(), kPrograms.end());
  for (std::uint64_t size : {internal::kMaxExpandedArchive, internal::kMaxExpandedArchive + 1}) {
    fs::path archive = dir / ("zeros-" + std::to_string(size) + ".tar.gz");
    testing::WriteZeroPaddedTarGz(archive, ReleaseEntries("0.71.0"), size);
    fs::path out = dir / ("out-" + std::to_string(size));
    auto st = internal::unpackPrograms(archive, out, wanted);
    if (size == internal::kMaxExpandedArchive) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "The expanded Linux update archive is too large.");
    }
    fs::remove(archive);
  }

  // A stream that is no gzip is refused as it is.
  ASSERT_TRUE(base::files::WriteAtomic(dir / "plain.tar", std::string(10240, '\0')));
  // As a plain tar, 10240 zero bytes would be an empty archive, so the error has to come from the
  // missing gzip header.
  EXPECT_EQ(internal::unpackPrograms(dir / "plain.tar", dir / "x", wanted).error().Message(),
            "gzip: invalid header");
}

TEST_F(InstallTest, RollsBackWhenANewProgramReportsAnotherVersion) {
  installOld("quarn-remote-client");
  installOld("quarn-remote-shell");
  installOld("quarn-remote-updater");
  auto entries = ReleaseEntries("0.71.0");
  // The script runs well but prints the old version. The client is probed first and passes, so the
  // rollback starts with every file already replaced.
  entries[1].Content = "#!/bin/sh\necho 0.70.1\n";
  publish(entries);
  auto before = snapshot();
  auto r = command({"now", "--json"});
  EXPECT_EQ(r.Code, 1);
  auto j = base::json::Parse(r.Out);
  ASSERT_TRUE(j) << r.Out;
  EXPECT_EQ((*j)["step"], "Checking that the new version runs");
  EXPECT_EQ((*j)["error"], "quarn-remote-shell reports 0.70.1 instead of 0.71.0.");
  // The replaced files are the same files again; the libraries that were
  // not there before are gone.
  EXPECT_EQ(snapshot(), before);
  // The libraries had ".absent" markers, so restore deletes them instead of renaming something
  // back.
  EXPECT_FALSE(fs::exists(bin_ / internal::kLibraries[0]));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, ApplyRefusesWhatIsNotARegularFileOrDirectory) {
  installOld("quarn-remote-client");
  installOld("elsewhere");
  // The link's target is an ordinary program, so only a check that does not follow links can
  // refuse it.
  fs::create_symlink(bin_ / "elsewhere", bin_ / "quarn-remote-shell");
  installOld("quarn-remote-updater");
  fs::create_directories(dir_ / "staging");
  testing::WriteTarGz(dir_ / "staging" / "package.tar.gz", ReleaseEntries("0.71.0"));
  auto before = snapshot();
  // Called directly, with an empty callback, which apply accepts and skips.
  auto st = internal::apply(bin_, base::Context::Background(), dir_ / "staging" / "package.tar.gz",
                            "0.70.1", "0.71.0", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            (bin_ / "quarn-remote-shell").string() + " must be a regular file.");
  // The libraries and the viewer went in before and came out again.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(fs::is_symlink(bin_ / "quarn-remote-shell"));
  EXPECT_FALSE(fs::exists(bin_ / internal::kBackupDirectory));

  // The second half has a different obstacle: the link goes, and "lib" becomes a file. The
  // rollback left the empty "lib" directories behind, so they have to be removed to make room.
  fs::remove(bin_ / "quarn-remote-shell");
  fs::remove_all(bin_ / "lib");
  ASSERT_TRUE(base::files::WriteAtomic(bin_ / "lib", "not a folder"));
  // The first call unpacked its files here, so staging starts afresh for the second.
  fs::remove_all(dir_ / "staging");
  fs::create_directories(dir_ / "staging");
  testing::WriteTarGz(dir_ / "staging" / "package.tar.gz", ReleaseEntries("0.71.0"));
  before = snapshot();
  st = internal::apply(bin_, base::Context::Background(), dir_ / "staging" / "package.tar.gz",
                       "0.70.1", "0.71.0", {});
  ASSERT_FALSE(st);
  // This comes from ensureDecoderDirectory, which apply calls before unpacking and before it makes
  // the backup directory, so nothing needs undoing.
  EXPECT_EQ(st.error().Message(), (bin_ / "lib").string() + " must be an ordinary directory.");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(bin_ / internal::kBackupDirectory));
}

TEST_F(InstallTest, ApplyMovesTheBackupIntoStagingAndNeverStartsOverAnother) {
  installOld("quarn-remote-client-ai");
  installOld("quarn-remote-updater");
  fs::create_directories(dir_ / "staging");
  testing::WriteTarGz(dir_ / "staging" / "package.tar.gz", ReleaseEntries("0.71.0"));
  // A backup directory is an unfinished update: apply does not start.
  fs::create_directory(bin_ / internal::kBackupDirectory);
  auto before = snapshot();
  auto st = internal::apply(bin_, base::Context::Background(), dir_ / "staging" / "package.tar.gz",
                            "0.70.1", "0.71.0", {});
  ASSERT_FALSE(st);
  // The refusal is mkdir's own error: an existing backup directory is not reused, even when it is
  // empty.
  EXPECT_EQ(st.error().Message(),
            "mkdir " + (bin_ / internal::kBackupDirectory).string() + ": file exists");
  EXPECT_EQ(snapshot(), before);

  fs::remove(bin_ / internal::kBackupDirectory);
  // The refused call had already unpacked into staging, because the backup directory is made after
  // that. Its files are cleared so that the second call can write new ones.
  fs::remove_all(dir_ / "staging" / "quarn-remote-client-ai");
  fs::remove_all(dir_ / "staging" / "quarn-remote-updater");
  fs::remove_all(dir_ / "staging" / "lib");
  int called = 0;
  st = internal::apply(bin_, base::Context::Background(), dir_ / "staging" / "package.tar.gz",
                       "0.70.1", "0.71.0", [&] { ++called; });
  ASSERT_TRUE(st) << st.error().Message();
  // The callback runs once per update, after the last replacement and before the programs are
  // probed.
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(fs::exists(bin_ / internal::kBackupDirectory));
  // The old files went with the backup, into staging.
  EXPECT_EQ(*base::files::ReadFile(dir_ / "staging" / "previous" / "quarn-remote-updater"),
            before["quarn-remote-updater"].Content);
  // Without the viewer, apply neither creates the directories nor installs the libraries.
  EXPECT_FALSE(fs::exists(bin_ / "lib"));
}

// A backup directory as a run killed during its replacements leaves it.
void leaveInterruptedUpdate(const fs::path& bin) {
  fs::path backup = bin / internal::kBackupDirectory;
  fs::create_directories(backup / "lib" / "quarn-remote-codecs");
  fs::create_directories(bin / "lib" / "quarn-remote-codecs");
  // Three of the four libraries are marked and in place. The fourth has neither a saved file nor a
  // marker, and restore has to pass over it.
  for (int i = 0; i < 3; ++i) {
    fs::path lib = internal::kLibraries[static_cast<std::size_t>(i)];
    ASSERT_TRUE(base::files::WriteAtomic(backup / (lib.string() + ".absent"), "", 0600));
    ASSERT_TRUE(base::files::WriteAtomic(bin / lib, "new library", 0644));
  }
  for (std::string_view program : {"quarn-remote-client", "quarn-remote-updater"}) {
    // Linking and then removing the installed name leaves the old inode under the saved name only.
    // The new program written next is therefore a different file, as after a real rename.
    fs::create_hard_link(bin / program, backup / program);
    fs::remove(bin / program);
    testing::WriteVersionProgram(bin / program, "0.71.0");
  }
  // Killed between the shell program's link and its rename: both names are
  // one file.
  fs::create_hard_link(bin / "quarn-remote-shell", backup / "quarn-remote-shell");
}

TEST_F(InstallTest, TheNextNowRestoresAnInterruptedUpdateFirst) {
  installOld("quarn-remote-client");
  installOld("quarn-remote-shell");
  installOld("quarn-remote-updater");
  auto old = snapshot();
  leaveInterruptedUpdate(bin_);
  publish(ReleaseEntries("0.71.0"));

  // status sees the half-done installation and leaves it alone.
  auto status = command({"status", "--json"});
  // The client and the updater are already the new ones, so the version shown is 0.71.0 although
  // the update did not finish.
  EXPECT_NE(status.Out.find(R"("installed":"0.71.0")"), std::string::npos) << status.Out;
  EXPECT_TRUE(fs::exists(bin_ / internal::kBackupDirectory));

  // Restores directly first, to compare inodes before a later update replaces the files; then the
  // same state is set up again for the command.
  ASSERT_TRUE(internal::restore(bin_));
  EXPECT_EQ(snapshot(), old);
  leaveInterruptedUpdate(bin_);

  auto r = command({"now"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  // The probe ran on the restored programs.
  EXPECT_NE(r.Out.find("Downloading and checking the package \u00b7 0.70.1 \u2192 0.71.0\n"),
            std::string::npos)
      << r.Out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, AStrayFileInTheBackupBlocksEveryNowUntilItGoes) {
  installOld("quarn-remote-client");
  installOld("quarn-remote-shell");
  installOld("quarn-remote-updater");
  auto old = snapshot();
  leaveInterruptedUpdate(bin_);
  fs::path backup = bin_ / internal::kBackupDirectory;
  // restore handles known names only, so this file stays and keeps the backup directory from being
  // removed.
  ASSERT_TRUE(base::files::WriteAtomic(backup / "stray", "?"));
  publish(ReleaseEntries("0.71.0"));
  // The second run finds the programs already back and the backup's subdirectories gone, and has
  // to end with the same error instead of a new one.
  for (int run = 0; run < 2; ++run) {
    auto r = command({"now", "--json"});
    EXPECT_EQ(r.Code, 1);
    auto j = base::json::Parse(r.Out);
    ASSERT_TRUE(j) << r.Out;
    // Restoring belongs to the first step, so the command stops before it downloads anything.
    EXPECT_EQ((*j)["step"], "Finding the update");
    EXPECT_EQ((*j)["error"], "Could not restore a previous update: remove " + backup.string() +
                                 ": directory not empty");
    // Every known file is back all the same.
    EXPECT_EQ(snapshot().at("quarn-remote-client"), old.at("quarn-remote-client"));
    EXPECT_FALSE(fs::exists(bin_ / internal::kLibraries[0]));
  }
  fs::remove(backup / "stray");
  // With the stray file gone, the same command removes the empty backup directory and goes on to
  // install the release.
  EXPECT_EQ(command({"now"}).Code, 0);
}

TEST_F(InstallTest, AFailedReplacementIsRolledBack) {
  // Makes the rename number `first` fail, counting from 1, and with only_once false each later one
  // as well. Renames made by restore count too, so this also decides whether the rollback works.
  auto failing_from = [](int first, bool only_once) {
    // Shared, because copying the std::function copies the lambda; copies with their own counters
    // would lose the count.
    auto count = std::make_shared<int>(0);
    internal::FileCalls calls;
    calls.Rename = [count, first, only_once](const char* from, const char* to) {
      ++*count;
      if (*count == first || (!only_once && *count > first)) {
        // Set as a real rename would set it, since renameWith builds its message from errno.
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
    return calls;
  };
  auto apply_with = [&](const internal::FileCalls& calls) {
    // A fresh staging directory each time, as the previous call left its unpacked files there.
    fs::remove_all(dir_ / "staging");
    fs::create_directories(dir_ / "staging");
    testing::WriteTarGz(dir_ / "staging" / "package.tar.gz", ReleaseEntries("0.71.0"));
    return internal::apply(bin_, base::Context::Background(), dir_ / "staging" / "package.tar.gz",
                           "0.70.1", "0.71.0", {}, calls);
  };
  auto rename_text = [&](std::string_view file) {
    return "rename " + (dir_ / "staging" / file).string() + " " + (bin_ / file).string() +
           ": input/output error";
  };

  // The files are the shell program, the AI client and the updater: the
  // third rename fails and the first two are put back.
  installOld("quarn-remote-shell");
  installOld("quarn-remote-client-ai");
  installOld("quarn-remote-updater");
  auto before = snapshot();
  // Renames 1 and 2 succeed and 3 fails; 4 and 5 put the first two back. The updater was linked
  // but not replaced, so restore only removes its saved link.
  auto st = apply_with(failing_from(3, true));
  ASSERT_FALSE(st);
  // The rollback succeeded, so the message holds the first failure and nothing about a backup.
  EXPECT_EQ(st.error().Message(), rename_text("quarn-remote-updater"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(bin_ / internal::kBackupDirectory));

  // With the viewer the four libraries come first, then the viewer; the
  // updater's rename fails, and so does putting the viewer back: the backup
  // stays and says where.
  fs::remove_all(bin_);
  fs::create_directories(bin_);
  installOld("quarn-remote-client");
  installOld("quarn-remote-updater");
  // Renames 1 to 4 are the libraries, 5 is the viewer and 6, the updater, fails. Restoring the
  // viewer would be rename 7, which fails too.
  st = apply_with(failing_from(6, false));
  ASSERT_FALSE(st);
  fs::path backup = bin_ / internal::kBackupDirectory;
  // The first failure comes first, then the failed restore on a line of its own. Only the
  // beginning is compared.
  EXPECT_TRUE(st.error().Message().starts_with(
      rename_text("quarn-remote-updater") + "\nThe previous files are in " + backup.string() +
      ": rename " + (backup / "quarn-remote-client").string()))
      << st.error().Message();
  EXPECT_EQ(modeOf(backup), 0700u);
  EXPECT_EQ(modeOf(backup / "lib"), 0700u);
  EXPECT_EQ(modeOf(backup / "lib" / "quarn-remote-codecs"), 0700u);
  EXPECT_TRUE(fs::exists(backup / "quarn-remote-client"));
  // What could be undone was: the new libraries are gone with their markers.
  EXPECT_FALSE(fs::exists(bin_ / internal::kLibraries[0]));
  EXPECT_FALSE(fs::exists(backup / (std::string(internal::kLibraries[0]) + ".absent")));
}

}  // namespace
}  // namespace quarn::remote_updater
