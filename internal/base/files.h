// Files shared between processes: atomic replacement, exclusive creation,
// advisory locks, private directories and secret files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::base::files {

namespace fs = std::filesystem;

inline constexpr mode_t kPrivateDir = 0700;
inline constexpr mode_t kSecretFile = 0600;

// An open file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and reports the error, which matters after writes.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// A file that holds more than a reader accepts; ReadFile's error wraps it.
inline const Error ErrTooLarge{"file too large"};

// A path that names something other than a plain file (a FIFO, a device).
inline const Error ErrNotAFile{"not a regular file"};

// Reads a whole plain file. When max_bytes is set, a larger file fails with
// "read <path>: file too large" (Is ErrTooLarge) before more than
// max_bytes + 1 bytes are read. A folder fails with the system's error;
// anything else at the path with "read <path>: not a regular file" (Is
// ErrNotAFile), without waiting: a FIFO put in a state file's place would
// otherwise block its reader for good.
Result<std::string> ReadFile(const fs::path& path, std::optional<std::size_t> max_bytes = {});

// Replaces `path` with `data`: a temporary file in the same directory is
// written, flushed and renamed over it. No temporary file is left behind on
// any failure; readers see the old or the new file, never a mix. The
// temporary file's name is `temp_prefix`, a random part and `temp_suffix` (by
// default "." and the file's own name with ".tmp-", and no suffix).
Status WriteAtomic(const fs::path& path, std::string_view data, mode_t mode = 0644,
                   std::string_view temp_prefix = {}, std::string_view temp_suffix = {});

// Creates `path` with `data` only when it does not exist. The data is written
// to a temporary file first and published with a hard link, so the name never
// shows a partial file. Fails with an error that IsExist recognises when the
// file is already there.
Status CreateExclusive(const fs::path& path, std::string_view data, mode_t mode = 0644);

// Creates the directory and its parents; the last one gets `mode` and the
// parents made here `parent_mode` (the umask does not narrow or widen them).
Status MakeDirs(const fs::path& dir, mode_t mode = kPrivateDir, mode_t parent_mode = 0755);
// A directory for secrets: created with 0700 when missing.
inline Status MakePrivateDir(const fs::path& dir) { return MakeDirs(dir, kPrivateDir); }
// Writes a secret atomically with mode 0600.
inline Status WriteSecret(const fs::path& path, std::string_view data) {
  return WriteAtomic(path, data, kSecretFile);
}

// An advisory exclusive lock on a file, held until destroyed or Unlock.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Unlock(); }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens or creates `path` (mode 0600) and locks it, blocking while another
  // process holds it.
  static Result<FileLock> Acquire(const fs::path& path);
  // As Acquire, but fails with ErrLocked instead of waiting.
  static Result<FileLock> TryAcquire(const fs::path& path);
  void Unlock();
  bool Held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline const Error ErrLocked{"file is locked by another process"};

// Calls `attempt` up to `tries` times, `interval` apart, until it succeeds;
// returns the last result. For files another process may still be writing.
template <class T>
Result<T> Retry(const std::function<Result<T>()>& attempt, int tries = 100,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  Result<T> r = attempt();
  for (int i = 1; i < tries && !r; ++i) {
    std::this_thread::sleep_for(interval);
    r = attempt();
  }
  return r;
}

// The mode bits of a file (for tests and checks).
Result<mode_t> Mode(const fs::path& path);

}  // namespace quarn::base::files
