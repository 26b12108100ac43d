/*
 * Turns one received tile into pixels by passing its bytes to the codec that its kind byte
 * selects. Decode and DecodeInto share decodeTo and differ only in the codec::PixelTarget they
 * build, one over a growable buffer and one over the caller's span. PixelTarget::Get then either
 * allocates the pixels or checks that the given span has exactly the right size.
 */
#include "internal/exact/decode.h"

#include <cstddef>
#include <exception>
#include <limits>

#include "internal/exact/codec.h"
#include "internal/exact/tile.h"

namespace quarn::exact {

namespace {

base::Status decodeTo(base::ByteView data, std::uint8_t kind, int width, int height,
                      codec::PixelTarget target) {
  if (kind == static_cast<std::uint8_t>(Kind::kPNG)) {
    return codec::DecodePNG(data, width, height, target);
  }
  if (kind == static_cast<std::uint8_t>(Kind::kJPEG)) {
    // A decoder per tile: one keeps the tables of the last image it read.
    codec::JpegHandle jpeg(false);
    return codec::DecodeJPEG(jpeg, data, width, height, target);
  }
  return base::Fail(ErrUnknownKind);
}

}  // namespace

base::Result<base::Bytes> Decode(base::ByteView data, std::uint8_t kind, int width, int height) {
  base::Bytes out;
  QUARN_RETURN_IF_ERROR(decodeTo(data, kind, width, height, codec::PixelTarget(out)));
  return out;
}

base::Status DecodeInto(base::ByteView data, std::uint8_t kind, int width, int height,
                        std::span<std::uint8_t> out) {
  return decodeTo(data, kind, width, height, codec::PixelTarget(out));
}

namespace codec {

base::Result<base::Bytes> AllocatePixels(int width, int height) {
  // The signs are tested first, since a zero height would divide by zero and a negative side would
  // become huge as a size_t. The division then proves that width * height * 4 below cannot wrap.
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

// A given span must pass both the quotient and the remainder test. For 256 x 64, 65536 bytes give
// 64 rows and no remainder; 65540 bytes also give 64 rows but leave 4 bytes over, so they are
// refused.
base::Result<std::uint8_t*> PixelTarget::Get(int width, int height) {
  if (owned_ != nullptr) {
    QUARN_ASSIGN_OR_RETURN(*owned_, AllocatePixels(width, height));
    return owned_->data();
  }
  // By division, so that no product of the sides can overflow.
  if (width <= 0 || height <= 0 ||
      given_.size() / 4 / static_cast<std::size_t>(width) != static_cast<std::size_t>(height) ||
      given_.size() % (std::size_t{4} * static_cast<std::size_t>(width)) != 0) {
    return base::Fail(ErrTileSize);
  }
  return given_.data();
}

}  // namespace codec

}  // namespace quarn::exact
