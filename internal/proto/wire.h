// The binary field notation of message payloads: big-endian integers, bool,
// flags, text16, fixed byte arrays and a tail, packed without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::proto {

// Appends fields to a payload.
class WireWriter {
 public:
  explicit WireWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { be(v, 2); }
  void U32(std::uint32_t v) { be(v, 4); }
  void U64(std::uint64_t v) { be(v, 8); }
  void I16(std::int16_t v) { be(static_cast<std::uint16_t>(v), 2); }
  void I32(std::int32_t v) { be(static_cast<std::uint32_t>(v), 4); }
  void I64(std::int64_t v) { be(static_cast<std::uint64_t>(v), 8); }
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void Raw(base::ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Raw(std::string_view s) { Raw(base::AsBytes(s)); }
  // A uint16 byte count and the bytes. The caller has checked the length.
  void Text16(std::string_view s) {
    U16(static_cast<std::uint16_t>(s.size()));
    Raw(s);
  }

  std::size_t size() const { return out_.size(); }
  base::Bytes Take() { return std::move(out_); }

 private:
  void be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  base::Bytes out_;
};

// Reads fields from a payload. A read past the end marks the reader failed
// and yields zeros; decoders check ok() (and done() for exact lengths) once.
class WireReader {
 public:
  explicit WireReader(const base::Blob& payload) : blob_(payload), data_(payload.view()) {}

  std::uint8_t U8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t U64() { return be(8); }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  // The next n bytes, sharing the payload's buffer.
  base::Blob Bytes(std::size_t n) {
    if (!take(n)) return {};
    return blob_.Slice(pos_ - n, n);
  }
  // A uint16 byte count and that many bytes, as text (not checked here).
  std::string Text16() {
    std::size_t n = U16();
    if (!take(n)) return {};
    return std::string(base::AsText(data_.subspan(pos_ - n, n)));
  }
  // Everything left.
  base::Blob Rest() { return Bytes(remaining()); }

  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool ok() const { return ok_; }
  // All fields were there and nothing is left over.
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool take(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::uint64_t be(std::size_t n) {
    if (!take(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = pos_ - n; i < pos_; ++i) v = (v << 8) | data_[i];
    return v;
  }

  base::Blob blob_;
  base::ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Text rules shared by several kinds.
// Valid UTF-8 with no character below U+0020 and no U+007F; empty is valid.
bool validHelloText(std::string_view s);

}  // namespace quarn::proto
