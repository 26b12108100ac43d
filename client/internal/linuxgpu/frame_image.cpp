/*
 * Adapts a decoded avcodec::Image to the renderer's FrameImage interface: WrapImage moves the
 * image into a shared object whose calls go straight to it, and Retain wraps a further reference
 * in an object of its own.
 */
#include "client/internal/linuxgpu/frame_image.h"

#include <utility>

namespace quarn::linuxgpu {

namespace {

class DecodedImage final : public FrameImage {
 public:
  explicit DecodedImage(avcodec::Image image) : image_(std::move(image)) {}

  int Width() const override { return image_.Width(); }
  int Height() const override { return image_.Height(); }
  bool Hardware() const override { return image_.Hardware(); }
  base::Result<std::unique_ptr<FrameImage>> Retain() const override {
    auto ref = image_.Retain();
    if (!ref) return base::Fail(ref.error());
    return std::make_unique<DecodedImage>(std::move(*ref));
  }
  base::Result<avcodec::DMAPlanes> DMA() override { return image_.DMA(); }
  base::Result<base::Bytes> NV12() override { return image_.NV12(); }
  void Close() override { image_.Close(); }

 private:
  avcodec::Image image_;
};

}  // namespace

// Each call makes a new object, so wrapping the same picture twice gives two identities.
std::shared_ptr<FrameImage> WrapImage(avcodec::Image image) {
  return std::make_shared<DecodedImage>(std::move(image));
}

}  // namespace quarn::linuxgpu
