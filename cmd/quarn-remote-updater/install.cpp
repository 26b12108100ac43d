// Installing a release file by file. Before each installed file is replaced
// by a rename, it is hard-linked into the backup directory (or a ".absent"
// marker says there was none); while that directory exists the update is
// unfinished, and restore turns the installation back into what it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "cmd/quarn-remote-updater/install_internal.h"
#include "cmd/quarn-remote-updater/linux_install.h"
#include "cmd/quarn-remote-updater/version_probe.h"

namespace quarn::remote_updater::internal {

namespace {

namespace fs = std::filesystem;

// The parent comes before its child, so creating walks the list forward, while restore removes the
// same two in reverse.
constexpr std::string_view kDecoderDirectories[] = {"lib", "lib/quarn-remote-codecs"};

// lstat: the file's status, nullopt when it is missing, or the error.
base::Result<std::optional<struct stat>> look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // A missing path is an answer here, not an error, so callers can choose between "back it up" and
  // "mark it absent".
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::Fail(base::ErrnoError("lstat", path.string(), errno));
}

// An existing path is an error (EEXIST). apply relies on this to refuse to start while a backup
// directory is still there.
base::Status makeDirectory(const fs::path& path, mode_t mode) {
  for (;;) {
    if (::mkdir(path.c_str(), mode) == 0) return base::Ok();
    if (errno != EINTR) return base::Fail(base::ErrnoError("mkdir", path.string(), errno));
  }
}

// Every missing directory down to `dir`, each 0700.
base::Status makeBackupDirs(const fs::path& backup, const fs::path& dir) {
  fs::path partial = backup;
  // For backup/lib/quarn-remote-codecs the parts are "lib" and then "quarn-remote-codecs". For a
  // program, whose parent is the backup itself, the only part is "." and nothing is created.
  for (const auto& part : dir.lexically_relative(backup)) {
    if (part == ".") continue;
    partial /= part;
    QUARN_ASSIGN_OR_RETURN(auto st, look(partial));
    if (!st) QUARN_RETURN_IF_ERROR(makeDirectory(partial, 0700));
  }
  return base::Ok();
}

// Goes through `calls` so that a test can make a chosen rename fail, in replacing as well as in
// restoring.
base::Status renameWith(const FileCalls& calls, const fs::path& from, const fs::path& to) {
  if (calls.Rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", from.string() + " " + to.string(), errno));
  }
  return base::Ok();
}

base::Status removeFile(const fs::path& path) {
  // remove also takes a directory, but only an empty one; restore depends on that for its last
  // step.
  if (::remove(path.c_str()) != 0)
    return base::Fail(base::ErrnoError("remove", path.string(), errno));
  return base::Ok();
}

// Backs up and replaces one installed file.
base::Status replaceFile(const fs::path& bin, const fs::path& staging, const fs::path& backup,
                         std::string_view file, const FileCalls& calls) {
  fs::path installed = bin / file;
  fs::path saved = backup / file;
  QUARN_RETURN_IF_ERROR(makeBackupDirs(backup, saved.parent_path()));
  QUARN_ASSIGN_OR_RETURN(auto st, look(installed));
  if (!st) {
    // The marker is made before the rename below, so a stop in between cannot leave a new file
    // that restore would not know to delete. O_EXCL makes a marker that already exists an error.
    int fd =
        ::open((saved.string() + ".absent").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::ErrnoError("open", saved.string() + ".absent", errno));
    ::close(fd);
  } else if (!S_ISREG(st->st_mode)) {
    // look does not follow symbolic links, so a link to a regular file is refused here too.
    return base::Fail(base::Errorf("{} must be a regular file.", installed.string()));
  } else {
    for (;;) {
      // A hard link keeps the installed name in place until the rename replaces it, and the saved
      // name keeps the same inode. It needs the backup on the same file system, which holds
      // because it lies inside bin.
      if (::link(installed.c_str(), saved.c_str()) == 0) break;
      if (errno != EINTR) {
        return base::Fail(
            base::ErrnoError("link", installed.string() + " " + saved.string(), errno));
      }
    }
  }
  // rename swaps the file in one step, so the installed name is at no time missing or half
  // written. It cannot cross file systems, so staging has to be on the one bin is on.
  return renameWith(calls, staging / file, installed);
}

}  // namespace

base::Status ensureDecoderDirectory(const fs::path& bin) {
  for (std::string_view name : kDecoderDirectories) {
    fs::path dir = bin / name;
    QUARN_ASSIGN_OR_RETURN(auto st, look(dir));
    if (!st) {
      // Only a missing directory gets 0755 (less the umask); one that exists keeps the mode it
      // has.
      QUARN_RETURN_IF_ERROR(makeDirectory(dir, 0755));
    } else if (!S_ISDIR(st->st_mode)) {
      return base::Fail(base::Errorf("{} must be an ordinary directory.", dir.string()));
    }
  }
  return base::Ok();
}

base::Status restore(const fs::path& bin, const FileCalls& calls) {
  fs::path backup = bin / kBackupDirectory;
  QUARN_ASSIGN_OR_RETURN(auto st, look(backup));
  // Without a backup there is nothing to undo, so calling this on a finished installation changes
  // nothing.
  if (!st) return base::Ok();
  if (!S_ISDIR(st->st_mode)) {
    return base::Fail(base::Errorf("{} is not an ordinary directory.", backup.string()));
  }
  QUARN_ASSIGN_OR_RETURN(auto codecs, look(backup / kDecoderDirectories[1]));
  // Saved libraries are renamed back into these directories, and a rename into a missing directory
  // would fail.
  if (codecs) QUARN_RETURN_IF_ERROR(ensureDecoderDirectory(bin));

  std::vector<base::Error> collected;
  // Errors are collected instead of returned, so one file that cannot be put back does not keep
  // the others from being restored. A name with neither a saved file nor a marker was not reached
  // and is left alone.
  auto each = [&](std::string_view name) {
    fs::path saved = backup / name;
    auto saved_st = look(saved);
    if (!saved_st) {
      collected.push_back(saved_st.error());
    } else if (*saved_st) {
      // A run that stopped between the link and its rename left the saved
      // name as a second link to the installed file. Renaming one link of a
      // file onto another does nothing and leaves both, and the backup
      // could then never be removed: the saved link just goes.
      auto now = look(bin / name);
      // An inode number is unique only within one device, so both are compared.
      bool same = now && *now && (*now)->st_dev == (*saved_st)->st_dev &&
                  (*now)->st_ino == (*saved_st)->st_ino;
      auto r = same ? removeFile(saved) : renameWith(calls, saved, bin / name);
      if (!r) collected.push_back(r.error());
    }
    fs::path marker = saved.string() + ".absent";
    auto marker_st = look(marker);
    if (!marker_st) {
      collected.push_back(marker_st.error());
    } else if (*marker_st) {
      // ENOENT is fine: the run may have stopped after the marker but before the new file arrived.
      // The marker goes last, so if this is interrupted the next restore still knows to delete the
      // file.
      if (::remove((bin / name).c_str()) != 0 && errno != ENOENT) {
        collected.push_back(base::ErrnoError("remove", (bin / name).string(), errno));
      } else if (auto r = removeFile(marker); !r) {
        collected.push_back(r.error());
      }
    }
  };
  // Goes over every known name, so no list of what the stopped run had replaced is needed.
  for (std::string_view name : kPrograms) each(name);
  for (std::string_view name : kLibraries) each(name);

  if (!collected.empty()) {
    base::Error all = base::Join(std::move(collected));
    return base::Fail(base::WrapAs(
        fmt::format("The previous files are in {}: {}", backup.string(), all.Message()), all));
  }
  // The child goes first, as only empty directories can be removed. An update without the viewer
  // made neither, hence ENOENT is accepted.
  for (std::string_view dir : {kDecoderDirectories[1], kDecoderDirectories[0]}) {
    fs::path path = backup / dir;
    if (::remove(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError("remove", path.string(), errno));
    }
  }
  // Fails if anything unknown is left inside; the backup then stays and counts as unfinished.
  return removeFile(backup);
}

base::Status apply(const fs::path& bin, const base::Context& ctx, const fs::path& package,
                   const std::string& installed_version, const std::string& release_version,
                   const std::function<void()>& installed, const FileCalls& calls) {
  (void)installed_version;
  fs::path staging = package.parent_path();
  std::vector<std::string> programs;
  for (std::string_view program : kPrograms) {
    // The updater is appended below instead, which makes it the last file replaced and includes it
    // even when it is not installed.
    if (program == kUpdaterProgram) continue;
    QUARN_ASSIGN_OR_RETURN(auto st, look(bin / program));
    if (st) programs.emplace_back(program);
  }
  if (programs.empty()) programs.emplace_back("quarn-remote-client-ai");
  programs.emplace_back(kUpdaterProgram);

  std::vector<std::string> files;
  // The loop keeps the order of kPrograms, so its first entry can only be in front when it is
  // installed. The libraries are added for that program alone, and ahead of it, so it is not
  // replaced before they are in place.
  if (programs.front() == kPrograms[0]) {
    QUARN_RETURN_IF_ERROR(ensureDecoderDirectory(bin));
    files.assign(kLibraries.begin(), kLibraries.end());
  }
  files.insert(files.end(), programs.begin(), programs.end());
  // Nothing installed changes before the whole archive is unpacked and
  // checked.
  QUARN_RETURN_IF_ERROR(unpackPrograms(package, staging, files));

  fs::path backup = bin / kBackupDirectory;
  // Failures up to here return directly, since no installed file has changed; from here on they go
  // through rollback.
  QUARN_RETURN_IF_ERROR(makeDirectory(backup, 0700));
  // Returns an error even when undoing works: the original failure alone, or both joined when
  // restore fails too.
  auto rollback = [&](const base::Error& failure) -> base::Status {
    auto undone = restore(bin, calls);
    if (undone) return base::Fail(failure);
    return base::Fail(base::Join({failure, undone.error()}));
  };

  for (const auto& file : files) {
    if (auto st = replaceFile(bin, staging, backup, file, calls); !st) return rollback(st.error());
  }
  if (installed) installed();
  for (const auto& program : programs) {
    // Runs each program from its installed place, while the old files can still be put back.
    auto word = ExecutableVersion(ctx, bin / program);
    if (!word) return rollback(word.error());
    if (*word != release_version) {
      return rollback(
          base::Errorf("{} reports {} instead of {}.", program, *word, release_version));
    }
  }
  // This one rename completes the update: once the backup directory has left bin, restore finds
  // nothing to undo.
  if (auto st = renameWith(calls, backup, staging / "previous"); !st) return rollback(st.error());
  return base::Ok();
}

}  // namespace quarn::remote_updater::internal
