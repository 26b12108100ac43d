// Decoded pictures as reference-counted images: each Image object holds one
// reference to the decoder's frame, so a picture can travel from the video
// reader to the window and the renderer without a copy, and stays valid after
// its decoder is closed.
#pragma once

#include <array>
#include <cstdint>

#include "client/internal/avcodec/zq_soft.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::avcodec {

inline const base::Error ErrImageClosed{"image closed"};

// A hardware image exported as two DMA-BUF planes: 0 the luma plane, 1 the
// interleaved chroma plane. The descriptors belong to the image and stay
// valid until it is closed; the receiver neither closes nor keeps them.
struct DMAPlanes {
  std::array<int, 2> FD{};
  std::array<int, 2> Pitch{};
  std::array<int, 2> Offset{};
  std::array<std::uint64_t, 2> Modifier{};
  // False when a plane's modifier is DRM_FORMAT_MOD_INVALID: import without modifiers.
  bool Modifiers = false;
};

class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  ~Image() { Close(); }

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Presentation time in microseconds, as given with the packet.
  std::int64_t PTS() const { return pts_; }
  // The frame lives in a hardware pool (a VAAPI surface).
  bool Hardware() const { return hardware_; }

  // A new object with its own reference to the same frame.
  base::Result<Image> Retain() const;
  // Drops this object's reference; closing again does nothing.
  void Close();

  // The picture as NV12 bytes, Width x Height x 3/2.
  base::Result<base::Bytes> NV12();
  // Exports a hardware image as DMA-BUF planes; the mapping is made once and kept.
  base::Result<DMAPlanes> DMA();

 private:
  friend class Decoder;
  Image(ZQImage* handle, int width, int height, std::int64_t pts, bool hardware)
      : handle_(handle), width_(width), height_(height), pts_(pts), hardware_(hardware) {}

  ZQImage* handle_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::int64_t pts_ = 0;
  bool hardware_ = false;
};

}  // namespace quarn::avcodec
