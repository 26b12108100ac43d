// Pictures for the presentation tests, made at test time: real PNG and
// JPEG files (optionally padded to an exact size with chunks or segments
// that decoders skip) and bare headers of any size for the size checks.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

#include "internal/base/stream.h"
#include "internal/exact/codec.h"

namespace quarn::presentation::testing {

namespace detail {

inline void putBE32(base::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A PNG chunk with its length and CRC.
inline base::Bytes pngChunk(std::string_view type, base::ByteView data) {
  base::Bytes out;
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  putBE32(out, static_cast<std::uint32_t>(crc));
  return out;
}

inline base::Bytes speckle(int w, int h) {
  base::Bytes pix(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (auto& b : pix) b = static_cast<std::uint8_t>(rng());
  return pix;
}

}  // namespace detail

// A real w x h PNG; with `size`, padded before IEND to exactly that many
// bytes (it must leave room for one 12-byte chunk).
inline base::Bytes PNG(int w, int h, std::size_t size = 0) {
  const base::Bytes pix = detail::speckle(w, h);
  base::Bytes png;
  if (!exact::codec::EncodePNG({pix.data(), w * 4, w, h}, png)) return {};
  if (size == 0 || size < png.size() + 12) return png;
  const base::Bytes pad(size - png.size() - 12, 0x20);
  const base::Bytes chunk = detail::pngChunk("zqPd", pad);
  png.insert(png.end() - 12, chunk.begin(), chunk.end());  // before IEND
  return png;
}

// A real w x h JPEG; with `size`, padded after SOI with comment segments to
// exactly that many bytes (it must leave room for one 4-byte segment).
inline base::Bytes JPEG(int w, int h, std::size_t size = 0) {
  const base::Bytes pix = detail::speckle(w, h);
  exact::codec::JpegHandle handle(true);
  base::Bytes jpeg;
  if (!exact::codec::EncodeJPEG(handle, {pix.data(), w * 4, w, h}, jpeg)) return {};
  if (size == 0 || size < jpeg.size() + 4) return jpeg;
  base::Bytes pad;
  std::size_t missing = size - jpeg.size();
  while (missing > 0) {
    // Segments of at most 65535 length bytes, none shorter than 4 bytes.
    std::size_t n = std::min<std::size_t>(missing, 65537);
    if (missing - n != 0 && missing - n < 4) n -= 4;
    pad.push_back(0xFF);
    pad.push_back(0xFE);
    pad.push_back(static_cast<std::uint8_t>((n - 2) >> 8));
    pad.push_back(static_cast<std::uint8_t>(n - 2));
    pad.insert(pad.end(), n - 4, 0x20);
    missing -= n;
  }
  jpeg.insert(jpeg.begin() + 2, pad.begin(), pad.end());
  return jpeg;
}

// The signature and IHDR of a PNG claiming w x h (8-bit RGB).
inline base::Bytes PNGHeader(std::uint32_t w, std::uint32_t h) {
  base::Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  base::Bytes ihdr;
  detail::putBE32(ihdr, w);
  detail::putBE32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  const base::Bytes chunk = detail::pngChunk("IHDR", ihdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// SOI, a comment and a baseline frame header claiming w x h, 3 components.
inline base::Bytes JPEGHeader(std::uint16_t w, std::uint16_t h, std::uint8_t marker = 0xC0) {
  base::Bytes out = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i', 0xFF, marker, 0x00, 17, 8};
  out.insert(out.end(), {static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                         static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 3});
  for (std::uint8_t c = 1; c <= 3; ++c) out.insert(out.end(), {c, 0x11, 0});
  return out;
}

}  // namespace quarn::presentation::testing
