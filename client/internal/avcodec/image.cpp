/*
 * Moves, shares and reads out decoded pictures held through a C handle. A non-null handle stands
 * for one reference, which the Image holding it gives back; a null handle marks an empty, closed
 * or moved-from image, and Retain, NV12 and DMA refuse it with ErrImageClosed.
 */
#include "client/internal/avcodec/image.h"

#include <utility>

#include "client/internal/avcodec/ff_error_internal.h"
#include "client/internal/avcodec/limits.h"

namespace quarn::avcodec {

Image::Image(Image&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      width_(other.width_),
      height_(other.height_),
      pts_(other.pts_),
      hardware_(other.hardware_) {}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    // The reference held so far is given back first; overwriting the handle would leak it.
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    width_ = other.width_;
    height_ = other.height_;
    pts_ = other.pts_;
    hardware_ = other.hardware_;
  }
  return *this;
}

base::Result<Image> Image::Retain() const {
  if (handle_ == nullptr) return base::Fail(ErrImageClosed);
  ZQImage* ref = zq_image_ref(handle_);
  if (ref == nullptr) return base::Fail("could not retain image");
  return Image(ref, width_, height_, pts_, hardware_);
}

// The handle is cleared as it is handed over, so a second Close or the destructor cannot free the
// same reference again.
void Image::Close() { zq_image_free(std::exchange(handle_, nullptr)); }

base::Result<base::Bytes> Image::NV12() {
  if (handle_ == nullptr) return base::Fail(ErrImageClosed);
  base::Bytes out(NV12Size(width_, height_));
  int rc = zq_image_nv12(handle_, out.data());
  if (rc < 0) return base::Fail(ffError("copy NV12 image", rc));
  return out;
}

base::Result<DMAPlanes> Image::DMA() {
  if (handle_ == nullptr) return base::Fail(ErrImageClosed);
  ZQDMAPlanes c{};
  int rc = zq_image_dma(handle_, &c);
  if (rc < 0) return base::Fail(ffError("export DMA-BUF image", rc));
  DMAPlanes planes;
  for (int i = 0; i < 2; ++i) {
    planes.FD[i] = c.fd[i];
    planes.Pitch[i] = c.pitch[i];
    planes.Offset[i] = c.offset[i];
    planes.Modifier[i] = c.modifier[i];
  }
  planes.Modifiers = c.modifiers != 0;
  return planes;
}

}  // namespace quarn::avcodec
