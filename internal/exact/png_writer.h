// Our own PNG writer for tiles: the very bytes libpng writes for an 8-bit
// truecolour image at zlib level 1 with its adaptive row filters, made in
// steps that stop once the file is known to pass a size and can go on later.
// The tile rules try many PNGs only to learn whether they stay under a size;
// a trial that stops early costs only the rows it got through.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/exact/codec.h"

namespace quarn::exact::codec {

// Not thread-safe; reusable for any number of images, one at a time. It keeps
// its deflate state between images, so it is meant to be long-lived.
class PngWriter {
 public:
  PngWriter() = default;
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Starts the PNG of `img` in `out` (replaced). The pixels and `out` must
  // stay until the image is done or another is started.
  base::Status Start(const Image& img, base::Bytes& out);
  // Goes on with the image: true once the PNG is complete in `out` and at
  // most `limit` bytes long; false as soon as it is known to be longer
  // (complete or not: a later call with a larger limit goes on from there).
  base::Result<bool> Continue(std::size_t limit);
  // Whether the whole PNG is in `out`.
  bool Done() const { return done_; }

 private:
  base::Status start(const Image& img, base::Bytes& out);
  base::Result<bool> proceed(std::size_t limit);
  base::Status prepareStream(int window_bits);
  void startChunk();
  void closeChunk();
  base::Status deflateInput(const std::uint8_t* data, std::size_t size, int flush);
  // The least number of bytes the finished file can have.
  std::size_t lowerBound() const;

  z_stream zs_{};
  bool zs_ready_ = false;
  int zs_window_bits_ = 0;

  Image img_;
  base::Bytes* out_ = nullptr;
  int row_ = 0;  // next row to encode
  unsigned filters_ = 0;
  bool done_ = false;
  bool first_chunk_ = true;
  std::size_t image_size_ = 0;  // filtered bytes of the whole image
  std::size_t chunk_ = 0;       // offset of the open IDAT chunk's data, 0 for none

  // The current and previous rows as RGB, each after a margin of zeros that
  // stands for the pixels left of the image; and one filtered row for each
  // filter, its type byte first.
  std::vector<std::uint8_t> rows_;
  std::vector<std::uint8_t> filtered_;
};

}  // namespace quarn::exact::codec
