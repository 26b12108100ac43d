#include "internal/exact/decode.h"

#include <cstddef>
#include <exception>
#include <limits>

#include "internal/exact/codec.h"
#include "internal/exact/pool.h"
#include "internal/exact/tile.h"

namespace quarn::exact {

namespace {

struct Decompressor {
  codec::JpegHandle JPEG{false};
};

Pool<Decompressor>& decompressors() {
  static Pool<Decompressor> pool;
  return pool;
}

}  // namespace

base::Result<base::Bytes> Decode(base::ByteView data, std::uint8_t kind, int width, int height) {
  if (kind == static_cast<std::uint8_t>(Kind::kPNG)) return codec::DecodePNG(data, width, height);
  if (kind == static_cast<std::uint8_t>(Kind::kJPEG)) {
    auto d = decompressors().Take();
    return codec::DecodeJPEG(d->JPEG, data, width, height);
  }
  return base::Fail(ErrUnknownKind);
}

namespace codec {

base::Result<base::Bytes> AllocatePixels(int width, int height) {
  if (width <= 0 || height <= 0 ||
      static_cast<std::size_t>(width) >
          std::numeric_limits<std::size_t>::max() / 4 / static_cast<std::size_t>(height)) {
    return base::Fail(ErrTileSize);
  }
  try {
    return base::Bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  } catch (const std::exception&) {
    return base::Fail("exact: no memory for the tile");
  }
}

}  // namespace codec

}  // namespace quarn::exact
