// An immutable byte string that shares its buffer: decoded bulk data (frame
// data, tiles, chunks) refers to the payload it came from without copying,
// and the buffer lives as long as any Blob that refers to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/stream.h"

namespace quarn::base {

class Blob {
 public:
  Blob() = default;
  // Takes the bytes over.
  Blob(Bytes bytes) {  // NOLINT: implicit on purpose, records are filled from Bytes
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    data_ = owned->data();
    len_ = owned->size();
    buf_ = std::move(owned);
  }
  // Takes over the first n bytes of buf (one allocation with its count when
  // made by std::make_shared_for_overwrite: readers fill it as bytes arrive).
  static Blob Adopt(std::shared_ptr<const std::uint8_t[]> buf, std::size_t n) {
    Blob b;
    b.data_ = buf.get();
    b.len_ = n;
    b.buf_ = std::move(buf);
    return b;
  }
  static Blob Copy(ByteView data) { return Blob(Bytes(data.begin(), data.end())); }
  static Blob Copy(std::string_view s) { return Copy(AsBytes(s)); }

  // A part of this blob sharing its buffer. The range must lie inside.
  Blob Slice(std::size_t off, std::size_t len) const {
    Blob b;
    b.buf_ = buf_;
    b.data_ = data_ + off;
    b.len_ = len;
    return b;
  }

  ByteView View() const { return ByteView(data_, len_); }
  operator ByteView() const { return View(); }  // NOLINT
  const std::uint8_t* data() const { return View().data(); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string_view Text() const { return AsText(View()); }
  Bytes ToBytes() const { return Bytes(View().begin(), View().end()); }

  friend bool operator==(const Blob& a, const Blob& b) {
    auto va = a.View(), vb = b.View();
    return va.size() == vb.size() && std::equal(va.begin(), va.end(), vb.begin());
  }

 private:
  std::shared_ptr<const void> buf_;  // keeps data_ alive
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace quarn::base
