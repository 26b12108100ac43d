// Random-access bytes under the container readers: a file the caller opens,
// keeps open while a reader uses it and closes, or bytes in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::mkv {

class Source {
 public:
  virtual ~Source() = default;
  // Fills buf from `offset` on; a count below buf.size() means the bytes
  // end there (0 at or past the end). An error is a failed read.
  virtual base::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
};

// Exactly buf.size() bytes at `offset`; base::ErrUnexpectedEOF when the
// bytes end before.
base::Status ReadFullAt(Source& source, std::span<std::uint8_t> buf, std::uint64_t offset);

class MemorySource final : public Source {
 public:
  explicit MemorySource(base::Bytes data) : data_(std::move(data)) {}
  base::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  std::uint64_t Size() const { return data_.size(); }

 private:
  base::Bytes data_;
};

struct FileInfo {
  std::uint64_t Size = 0;
  bool Regular = false;
};

// An open file, read-only. Reads at an offset use pread, so they leave the
// sequential position alone.
class File final : public Source {
 public:
  // Opens `path` for reading without waiting: a FIFO opens at once instead
  // of blocking until a writer comes, so the caller's Stat can refuse it.
  static base::Result<std::unique_ptr<File>> Open(const std::string& path);
  // Takes over an open descriptor; `name` is the path it was opened by.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override { (void)Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Name() const { return name_; }
  base::Result<FileInfo> Stat();
  // Reads at the sequential position: at least one byte, or 0 at the end.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  base::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  // A second Close does nothing.
  base::Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace quarn::mkv
