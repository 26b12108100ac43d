/*
 * Implements the recording outputs: one grows a byte buffer, the other passes each call to a file
 * descriptor. Both keep a current position that Write advances and Seek sets, so a writer can go
 * back and overwrite bytes it wrote earlier. In the file sink a negative descriptor means closed,
 * and the other operations then return ErrClosed.
 */
#include "internal/mkv/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn::mkv {

base::Status BufferSink::Write(std::span<const std::uint8_t> data) {
  // Compared by subtraction, because position_ + data.size() could wrap.
  if (data.size() > data_.max_size() - position_) return base::Fail("mkv: buffer too large");
  const std::size_t end = position_ + data.size();
  // Only grows: an overwrite in the middle keeps the bytes behind it. After a Seek to 20 in a
  // 10-byte buffer, writing 5 bytes gives a size of 25.
  if (end > data_.size()) data_.resize(end);
  std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(position_));
  position_ = end;
  return base::Ok();
}

base::Status BufferSink::Seek(std::int64_t position) {
  if (position < 0) return base::Fail("mkv: negative position");
  position_ = static_cast<std::size_t>(position);
  return base::Ok();
}

base::Status WriteSeeker::Truncate(std::int64_t) {
  return base::Fail("mkv: this output cannot be truncated");
}

base::Status BufferSink::Truncate(std::int64_t size) {
  if (size < 0) return base::Fail("mkv: negative position");
  // position_ stays, so it may now lie past the end, and the next Write grows the buffer up to it
  // again.
  data_.resize(static_cast<std::size_t>(size));
  return base::Ok();
}

FileSink::~FileSink() {
  // Neither syncs nor reports an error; a caller that needs to know the result calls Close first.
  if (fd_ >= 0) ::close(fd_);
}

base::Status FileSink::Write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return base::Fail(base::ErrClosed);
  // write may take only part of the data, so the loop goes on with the rest. On an error the
  // earlier parts are already in the file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", "", errno));
    }
    // Without this a write that takes nothing would loop forever.
    if (n == 0) return base::Fail(base::ErrShortWrite);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Status FileSink::Seek(std::int64_t position) {
  if (fd_ < 0) return base::Fail(base::ErrClosed);
  if (::lseek(fd_, position, SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek", "", errno));
  return base::Ok();
}

base::Result<std::int64_t> FileSink::Position() {
  if (fd_ < 0) return base::Fail(base::ErrClosed);
  // Moving by 0 from the current position changes nothing and returns it.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return base::Fail(base::ErrnoError("seek", "", errno));
  return static_cast<std::int64_t>(at);
}

base::Status FileSink::Truncate(std::int64_t size) {
  if (fd_ < 0) return base::Fail(base::ErrClosed);
  for (;;) {
    if (::ftruncate(fd_, size) == 0) return base::Ok();
    if (errno != EINTR) return base::Fail(base::ErrnoError("truncate", "", errno));
  }
}

base::Status FileSink::Close() {
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  // Cleared first, so even after a failure the destructor cannot close the same number again.
  fd_ = -1;
  const int sync_rc = ::fsync(fd);
  // Saved because close may overwrite errno.
  const int sync_errno = errno;
  // The descriptor is closed even when the sync failed; if both fail, the close error is returned.
  if (::close(fd) < 0) return base::Fail(base::ErrnoError("close", "", errno));
  if (sync_rc < 0) return base::Fail(base::ErrnoError("sync", "", sync_errno));
  return base::Ok();
}

}  // namespace quarn::mkv
