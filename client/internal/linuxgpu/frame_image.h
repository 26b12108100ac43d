// What the renderer needs of a decoded picture. Decoded avcodec::Image
// objects serve through WrapImage; tests give pictures of their own.
#pragma once

#include <memory>

#include "client/internal/avcodec/image.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::linuxgpu {

class FrameImage {
 public:
  virtual ~FrameImage() = default;

  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Lives in GPU memory and may be exported as DMA-BUF planes.
  virtual bool Hardware() const = 0;
  // Another reference to the same picture, valid until closed.
  virtual base::Result<std::unique_ptr<FrameImage>> Retain() const = 0;
  virtual base::Result<avcodec::DMAPlanes> DMA() = 0;
  // Width x Height x 3/2 bytes.
  virtual base::Result<base::Bytes> NV12() = 0;
  // Drops this reference; closing again does nothing.
  virtual void Close() = 0;
};

// A decoded image for a RenderFrame. Keep the returned object for as long as
// the same picture is shown: the renderer knows a picture it has converted
// already by this object's identity.
std::shared_ptr<FrameImage> WrapImage(avcodec::Image image);

}  // namespace quarn::linuxgpu
