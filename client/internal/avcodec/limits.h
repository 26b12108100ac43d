// Sizes the decoders accept from a peer's stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::avcodec {

// Largest encoded packet a decoder takes (32 MiB).
inline constexpr std::size_t kMaxPacketBytes = 33554432;
// Largest decoded picture: each side and the area.
inline constexpr std::int64_t kMaxSide = 16384;
inline constexpr std::int64_t kMaxPixels = 33554432;

// A picture size within the limits.
constexpr bool PictureFits(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         width * height <= kMaxPixels;
}

// A picture size within the limits that 4:2:0 chroma can cover exactly.
constexpr bool EvenPictureFits(std::int64_t width, std::int64_t height) {
  return PictureFits(width, height) && width % 2 == 0 && height % 2 == 0;
}

// Bytes of an NV12 picture of a size that EvenPictureFits.
constexpr std::size_t NV12Size(std::int64_t width, std::int64_t height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
}

}  // namespace quarn::avcodec
