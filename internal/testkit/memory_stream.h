// A Stream over memory: reads come from a given byte string, writes are
// recorded. Faults can be injected to test callers' error paths.
#pragma once

#include <mutex>
#include <optional>

#include "internal/base/stream.h"

namespace quarn::testkit {

class MemoryStream : public quarn::base::Stream {
 public:
  explicit MemoryStream(quarn::base::Bytes input = {}) : input_(std::move(input)) {}

  // Each Read returns at most this many bytes (to exercise short reads).
  void SetReadChunk(std::size_t n) { chunk_ = n; }
  // The next writes report taking only `n` bytes without an error.
  void SetShortWrite(std::size_t n) { short_write_ = n; }
  // The next writes fail with `err`.
  void SetWriteError(quarn::base::Error err) { write_error_ = std::move(err); }

  quarn::base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  quarn::base::Result<std::size_t> Write(quarn::base::ByteView data) override;
  quarn::base::Status Close() override;
  void SetReadDeadline(std::optional<quarn::base::SteadyTime>) override {}
  void SetWriteDeadline(std::optional<quarn::base::SteadyTime>) override {}
  quarn::base::Addr LocalAddr() const override { return {"memory", "local"}; }
  quarn::base::Addr RemoteAddr() const override { return {"memory", "remote"}; }

  // Everything written so far, and how many Write calls made it.
  quarn::base::Bytes Written() const;
  int Writes() const;
  std::size_t ReadOffset() const;

 private:
  mutable std::mutex mu_;
  quarn::base::Bytes input_;
  std::size_t pos_ = 0;
  std::size_t chunk_ = 0;
  quarn::base::Bytes written_;
  int writes_ = 0;
  std::optional<std::size_t> short_write_;
  std::optional<quarn::base::Error> write_error_;
  bool closed_ = false;
};

}  // namespace quarn::testkit
