// The binary field notation of message payloads: big-endian integers, bool,
// flags, text16, fixed byte arrays and a tail, packed without padding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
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

// Writes fields into a buffer the caller owns: the writer of the small
// fixed-size kinds, which need no heap memory. A field that does not fit is
// not written and marks the writer failed; encoders check Ok() once.
class SpanWriter {
 public:
  explicit SpanWriter(std::span<std::uint8_t> out) : out_(out) {}

  void U8(std::uint8_t v) { put(v); }
  void U16(std::uint16_t v) { put(v); }
  void U32(std::uint32_t v) { put(v); }
  void U64(std::uint64_t v) { put(v); }
  void I16(std::int16_t v) { put(static_cast<std::uint16_t>(v)); }
  void I32(std::int32_t v) { put(static_cast<std::uint32_t>(v)); }
  void I64(std::int64_t v) { put(static_cast<std::uint64_t>(v)); }
  void Bool(bool v) { put(std::uint8_t{v ? std::uint8_t{1} : std::uint8_t{0}}); }

  std::size_t Size() const { return pos_; }
  bool Ok() const { return ok_; }

 private:
  // One store per field: a reader that loads the field whole right after
  // (a frame decoded as soon as it is built) is not held up.
  template <class U>
  void put(U v) {
    if (!ok_ || out_.size() - pos_ < sizeof(U)) {
      ok_ = false;
      return;
    }
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    std::memcpy(out_.data() + pos_, &v, sizeof(U));
    pos_ += sizeof(U);
  }
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Reads fields from a payload. A read past the end marks the reader failed
// and yields zeros; decoders check ok() (and done() for exact lengths) once.
class WireReader {
 public:
  explicit WireReader(const base::Blob& payload) : blob_(payload), data_(payload.View()) {}

  std::uint8_t U8() { return get<std::uint8_t>(); }
  std::uint16_t U16() { return get<std::uint16_t>(); }
  std::uint32_t U32() { return get<std::uint32_t>(); }
  std::uint64_t U64() { return get<std::uint64_t>(); }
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
  base::Blob Rest() { return Bytes(Remaining()); }

  std::size_t Remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool Ok() const { return ok_; }
  // All fields were there and nothing is left over.
  bool Done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool take(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  template <class U>
  U get() {
    if (!take(sizeof(U))) return 0;
    U v;
    std::memcpy(&v, data_.data() + pos_ - sizeof(U), sizeof(U));
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }

  base::Blob blob_;
  base::ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Text rules shared by several kinds.
// Valid UTF-8 with no character below U+0020 and no U+007F; empty is valid.
bool ValidHelloText(std::string_view s);

}  // namespace quarn::proto
