/*
 * Ties an update run to one folder of programs: it derives the folder and the history file from
 * the environment, and locks, probes and updates what lies there. Lock creates the folder, while
 * StagingDirectory expects it to exist, so on a first installation the lock has to come first.
 * Version works without the lock and counts absent programs as not installed. RecoverUpdate and
 * Apply hand the folder on to the internal functions that restore and replace files.
 */
#include "cmd/quarn-remote-updater/linux_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "cmd/quarn-remote-updater/install_internal.h"
#include "cmd/quarn-remote-updater/version_probe.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/updater/version.h"

namespace quarn::remote_updater {

namespace {

namespace fs = std::filesystem;

// Unset and empty variables look the same to the callers, which therefore test for empty alone.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

base::Result<std::unique_ptr<Installation>> Installed(const std::string& fingerprint) {
  std::string home = envValue("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  return std::unique_ptr<Installation>(
      std::make_unique<LinuxInstall>(fs::path(home) / ".local" / "bin", fingerprint));
}

base::Result<fs::path> HistoryPath(std::string_view fingerprint) {
  fs::path config;
  if (std::string xdg = envValue("XDG_CONFIG_HOME"); !xdg.empty()) {
    // A relative one would follow the working directory, and a run started
    // elsewhere would forget the versions it has seen.
    if (xdg[0] != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
    config = xdg;
  } else if (std::string home = envValue("HOME"); !home.empty()) {
    config = fs::path(home) / ".config";
  } else {
    return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return config / "QuarnRemote" /
         fmt::format("updater-feed-{}.json", base::text::ToLower(fingerprint));
}

base::Result<updater::History> LinuxInstall::History() {
  QUARN_ASSIGN_OR_RETURN(fs::path path, HistoryPath(fingerprint_));
  return updater::History{path.string(), ""};
}

base::Result<std::function<void()>> LinuxInstall::Lock() {
  // Checked before MakeDirs, so that a refused run as root leaves no folder behind that root would
  // own.
  if (::geteuid() == 0) return base::Fail("Run the updater as the user who owns ~/.local/bin.");
  QUARN_RETURN_IF_ERROR(base::files::MakeDirs(bin_, 0755));
  // A flock belongs to the open file description: a child that inherited the descriptor across
  // exec would keep the lock after the updater closes it.
  int fd = ::open(bin_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = errno;
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close can overwrite errno; EWOULDBLOCK here means that somebody else holds the
    // lock.
    err = errno;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    return base::Fail(base::Wrap(base::ErrnoError("flock", bin_.string(), err),
                                 "Could not lock the installation directory"));
  }
  // Closing the directory's own descriptor drops the lock.
  return std::function<void()>([fd] { ::close(fd); });
}

base::Result<fs::path> LinuxInstall::StagingDirectory() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path dir = bin_ / (std::string(kStagingPrefix) + std::to_string(rng()));
    // mkdir tests and claims the name in one step, so two runs that draw the same number cannot
    // share a directory: the later one gets EEXIST and draws again. Another error, such as a
    // missing bin_, would not go away with a new name and ends the search.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", dir.string(), errno));
  }
  return base::Fail(
      base::Errorf("mkdir {}: too many staging directories", (bin_ / kStagingPrefix).string()));
}

base::Result<LocalRelease> LinuxInstall::Version() {
  std::optional<updater::Version> highest;
  std::string highest_text;
  bool differ = false;
  bool updater_found = false;
  bool others_found = false;
  for (std::string_view program : kPrograms) {
    fs::path path = bin_ / program;
    struct stat st {};
    // lstat looks at a link itself, so a dangling link goes on to RegularFile instead of passing
    // for an absent program.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::ErrnoError("lstat", path.string(), errno));
    }
    QUARN_RETURN_IF_ERROR(RegularFile(path));
    // Not cut short by an interrupt: each program still has its own limit.
    auto word = ExecutableVersion(base::Context::Background(), path);
    if (!word) {
      return base::Fail(base::WrapAs(fmt::format("Could not determine the installed version of "
                                                 "{}: {}",
                                                 program, word.error().Message()),
                                     word.error()));
    }
    // Dereferenced without a test: this relies on ExecutableVersion failing for a word that is no
    // version.
    updater::Version v = *updater::ParseVersion(*word);
    // With 0.70.1 seen first, 0.69.0 sets differ and the highest stays 0.70.1.
    if (highest && v != *highest) differ = true;
    if (!highest || *highest < v) {
      highest = v;
      highest_text = *word;
    }
    (program == kUpdaterProgram ? updater_found : others_found) = true;
  }
  LocalRelease local;
  local.Version = highest ? highest_text : std::string(kNoneInstalled);
  // The updater without another program, or the reverse, is mixed even at one version. With
  // nothing installed both flags are false, so the result is "none" and not mixed.
  local.Mixed = differ || updater_found != others_found;
  return local;
}

base::Status LinuxInstall::RecoverUpdate() {
  auto st = internal::restore(bin_);
  if (!st) return base::Fail(base::Wrap(st.error(), "Could not restore a previous update"));
  return base::Ok();
}

base::Status LinuxInstall::Apply(const base::Context& ctx, const fs::path& package,
                                 const std::string& installed_version,
                                 const std::string& release_version,
                                 const std::function<void()>& installed) {
  return internal::apply(bin_, ctx, package, installed_version, release_version, installed);
}

}  // namespace quarn::remote_updater
