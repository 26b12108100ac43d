// Seekable byte sinks for the recording writers.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::mkv {

// Where a writer puts its file. One caller at a time.
class WriteSeeker {
 public:
  virtual ~WriteSeeker() = default;
  // All of `data` at the current position, or an error.
  virtual base::Status Write(std::span<const std::uint8_t> data) = 0;
  // Moves to an absolute position.
  virtual base::Status Seek(std::int64_t position) = 0;
  virtual base::Result<std::int64_t> Position() = 0;
  // Cuts the output to `size` bytes; the position does not move. A sink
  // that cannot says so.
  virtual base::Status Truncate(std::int64_t size);
};

// A sink in memory; writing past the end grows it.
class BufferSink final : public WriteSeeker {
 public:
  base::Status Write(std::span<const std::uint8_t> data) override;
  base::Status Seek(std::int64_t position) override;
  base::Result<std::int64_t> Position() override { return static_cast<std::int64_t>(position_); }
  base::Status Truncate(std::int64_t size) override;

  const base::Bytes& Data() const { return data_; }

 private:
  base::Bytes data_;
  std::size_t position_ = 0;
};

// A sink over an open file descriptor, which it owns and closes.
class FileSink final : public WriteSeeker {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  base::Status Write(std::span<const std::uint8_t> data) override;
  base::Status Seek(std::int64_t position) override;
  base::Result<std::int64_t> Position() override;
  base::Status Truncate(std::int64_t size) override;
  // Flushes to the disk and closes; closing again does nothing.
  base::Status Close();

 private:
  int fd_ = -1;
};

}  // namespace quarn::mkv
