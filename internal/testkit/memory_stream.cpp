/*
 * Serves reads from a fixed byte string and records writes, cutting them short or failing them as
 * configured. Once closed, both directions fail, while the recorded bytes and counters stay
 * readable.
 */
#include "internal/testkit/memory_stream.h"

#include <algorithm>

namespace quarn::testkit {

using quarn::base::Fail;

quarn::base::Result<std::size_t> MemoryStream::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(quarn::base::ErrClosed);
  // An empty buffer gives 0 even at the end of the input; end of file goes only to a caller that
  // asked for bytes.
  if (buf.empty()) return 0;
  if (pos_ >= input_.size()) return Fail(quarn::base::ErrEOF);
  std::size_t n = std::min(buf.size(), input_.size() - pos_);
  // With 10 bytes left, a buffer of 8 and a chunk of 3, this read returns 3.
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
  pos_ += n;
  return n;
}

quarn::base::Result<std::size_t> MemoryStream::Write(quarn::base::ByteView data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(quarn::base::ErrClosed);
  // A failed write leaves both the recorded bytes and the count as they were.
  if (write_error_) return Fail(*write_error_);
  std::size_t n = data.size();
  if (short_write_) n = std::min(n, *short_write_);
  written_.insert(written_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  ++writes_;
  return n;
}

quarn::base::Status MemoryStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return quarn::base::Ok();
}

quarn::base::Bytes MemoryStream::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

int MemoryStream::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::size_t MemoryStream::ReadOffset() const {
  std::lock_guard lock(mu_);
  return pos_;
}

}  // namespace quarn::testkit
