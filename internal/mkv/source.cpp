/*
 * Reads bytes at an offset from memory or from an open file, with short counts marking the end of
 * the data. ReadFullAt builds on either source and turns a short count into an error, for callers
 * that need the whole range.
 */
#include "internal/mkv/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace quarn::mkv {

base::Status ReadFullAt(Source& source, std::span<std::uint8_t> buf, std::uint64_t offset) {
  QUARN_ASSIGN_OR_RETURN(const std::size_t n, source.ReadAt(buf, offset));
  if (n < buf.size()) return base::Fail(base::ErrUnexpectedEOF);
  return base::Ok();
}

base::Result<std::size_t> MemorySource::ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  // This check keeps the subtraction below from wrapping, and memcpy from getting the pointer of
  // an empty buffer.
  if (offset >= data_.size() || buf.empty()) return 0;
  const std::size_t n = std::min<std::uint64_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

base::Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return std::make_unique<File>(fd, path);
}

base::Result<FileInfo> File::Stat() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::ErrnoError("stat", name_, errno));
  // The size is meaningful for a regular file, so callers need Regular beside it.
  return FileInfo{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

base::Result<std::size_t> File::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    // One successful read is enough here, so a short count does not mean the end; only 0 does.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", name_, errno));
  }
}

base::Result<std::size_t> File::ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  // pread may return less than asked before the end, so the loop continues until buf is full or a
  // read gives 0.
  while (done < buf.size()) {
    // The sum can wrap for a huge offset; a result below offset reveals it.
    const std::uint64_t at = offset + done;
    // Beyond what off_t can name no file has bytes.
    if (at < offset || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read in earlier rounds are not reported; the caller gets the error alone.
      return base::Fail(base::ErrnoError("read", name_, errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

base::Status File::Close() {
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  fd_ = -1;
  // EINTR counts as closed and is not retried: Linux has released the descriptor by then, and a
  // second close could hit a number another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR)
    return base::Fail(base::ErrnoError("close", name_, errno));
  return base::Ok();
}

}  // namespace quarn::mkv
