/*
 * Reads, replaces, creates and locks files that several processes may share. Both ways of writing
 * first put the full data in a temporary file beside the target, then publish it in one step:
 * rename when replacing is wanted, link when it is not. The directory is flushed after that, so
 * the new name is on disk as well. Locks belong to an open descriptor, which the lock object owns
 * until it is released, moved from or destroyed.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace quarn::base::files {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a move onto itself would close the descriptor and then keep its stale
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

namespace {

// write() may take fewer bytes than asked, so the loop goes on from `done` until all are written.
Status writeAllFd(int fd, std::string_view data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path.string(), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

std::string randomSuffix() {
  // One generator per thread, so no locking is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Writes `data` to a new temporary file beside `path`, flushed to disk and
// closed. Returns its name.
Result<fs::path> writeTemp(const fs::path& path, std::string_view data, mode_t mode,
                           std::string_view prefix = {}, std::string_view suffix = {}) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  for (int attempt = 0;; ++attempt) {
    // Appended piece by piece: g++ 12 at -O3 reports a false overlap
    // (-Wrestrict) in `"." + std::string&&`.
    std::string head;
    // For "state.json" the default name is ".state.json.tmp-" and 16 hex digits.
    if (prefix.empty()) {
      head += '.';
      head += path.filename().string();
      head += ".tmp-";
    } else {
      head = prefix;
    }
    head += randomSuffix();
    head += suffix;
    fs::path tmp = dir / head;
    // O_EXCL makes open fail on a name already in use, so another writer's temporary file is never
    // overwritten.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      // A name clash draws a new suffix, for at most 11 tries in all.
      if (errno == EEXIST && attempt < 10) continue;
      return Fail(ErrnoError("open", tmp.string(), errno));
    }
    Fd f(fd);
    Status st = Ok();
    // The umask may have narrowed the mode given to open; fchmod sets it exactly.
    if (::fchmod(fd, mode) != 0) st = Fail(ErrnoError("chmod", tmp.string(), errno));
    if (st) st = writeAllFd(fd, data, tmp);
    if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("sync", tmp.string(), errno));
    // Closed by hand because a late write error may only show here. After an earlier failure the
    // destructor of `f` closes it.
    if (st && f.Close() != 0) st = Fail(ErrnoError("close", tmp.string(), errno));
    if (!st) {
      ::unlink(tmp.c_str());
      return Fail(st.error());
    }
    return tmp;
  }
}

// Best effort: the file is already in place, so a failure here is not reported.
void syncDir(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path, std::optional<std::size_t> max_bytes) {
  // Opening a FIFO for reading waits for a writer unless it does not block.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path.string(), errno));
  // A folder fails with the system's own error when it is read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Fail(Wrap(ErrNotAFile, "read " + path.string()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Exactly `max_bytes` is accepted: six bytes pass a limit of 6 and fail a limit of 5.
    if (max_bytes && out.size() > *max_bytes) {
      return Fail(Wrap(ErrTooLarge, "read " + path.string()));
    }
  }
  return out;
}

Status WriteAtomic(const fs::path& path, std::string_view data, mode_t mode,
                   std::string_view temp_prefix, std::string_view temp_suffix) {
  QUARN_ASSIGN_OR_RETURN(fs::path tmp, writeTemp(path, data, mode, temp_prefix, temp_suffix));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path.string(), e));
  }
  syncDir(path);
  return Ok();
}

Status CreateExclusive(const fs::path& path, std::string_view data, mode_t mode) {
  QUARN_ASSIGN_OR_RETURN(fs::path tmp, writeTemp(path, data, mode));
  // link() never replaces: exactly one of several racing processes publishes.
  int r = ::link(tmp.c_str(), path.c_str());
  // The temporary name goes in either case; after a successful link the data lives on under
  // `path`.
  int e = errno;
  ::unlink(tmp.c_str());
  if (r != 0) return Fail(ErrnoError("open", path.string(), e));
  syncDir(path);
  return Ok();
}

Status MakeDirs(const fs::path& dir, mode_t mode, mode_t parent_mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", dir.string(), ENOTDIR));
    return Ok();
  }
  fs::path parent = dir.parent_path();
  // The recursion ends at an existing directory, at an empty parent (a relative name) or at the
  // root, which is its own parent.
  if (!parent.empty() && parent != dir) {
    QUARN_RETURN_IF_ERROR(MakeDirs(parent, parent_mode, parent_mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made it since the stat above.
    if (errno == EEXIST) return Ok();
    return Fail(ErrnoError("mkdir", dir.string(), errno));
  }
  // mkdir applies the umask, so the mode is set again. Directories that already existed keep
  // theirs.
  if (::chmod(dir.c_str(), mode) != 0) return Fail(ErrnoError("chmod", dir.string(), errno));
  return Ok();
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Lets go of the lock held so far before taking over the other one.
    Unlock();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

namespace {

Result<int> lockFile(const fs::path& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return fd;
    if (errno == EINTR) continue;
    // Kept because close may change errno before the cause is looked at.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Fail(ErrLocked);
    return Fail(ErrnoError("lock", path.string(), e));
  }
}

}  // namespace

Result<FileLock> FileLock::Acquire(const fs::path& path) {
  QUARN_ASSIGN_OR_RETURN(int fd, lockFile(path, true));
  return FileLock(fd);
}

Result<FileLock> FileLock::TryAcquire(const fs::path& path) {
  QUARN_ASSIGN_OR_RETURN(int fd, lockFile(path, false));
  return FileLock(fd);
}

// Does nothing when no lock is held, so calling it by hand before the destructor runs is fine. The
// explicit LOCK_UN frees the lock even while a forked child still holds a copy of the descriptor.
void FileLock::Unlock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<mode_t> Mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path.string(), errno));
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

}  // namespace quarn::base::files
