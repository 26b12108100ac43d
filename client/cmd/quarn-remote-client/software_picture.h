// The picture without the GPU renderer: the frame's RGBA pixels uploaded as
// a texture of the window's own GL context and drawn by the toolkit as an
// image. Main thread, with the window's GL context current.
#pragma once

#include <cstdint>

#include "client/internal/avcodec/decoder.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

class SoftwarePicture {
 public:
  SoftwarePicture() = default;
  // Release must have run: the texture belongs to a GL context.
  ~SoftwarePicture() = default;
  SoftwarePicture(const SoftwarePicture&) = delete;
  SoftwarePicture& operator=(const SoftwarePicture&) = delete;

  // Uploads the image; a picture whose rows do not fit its bytes is refused
  // and the previous one kept.
  base::Status Update(const avcodec::RGBAImage& image);
  // Nothing to show until the next Update.
  void Reset() { shown_ = false; }
  // Frees the texture (GL context current).
  void Release();

  bool Shown() const { return shown_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The texture for the toolkit's image drawing; 0 when none.
  std::uint32_t Texture() const { return shown_ ? texture_ : 0; }

 private:
  std::uint32_t texture_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool shown_ = false;
};

// Whether an RGBA image's rows lie within its bytes (overflow-safe).
bool RGBAFits(const avcodec::RGBAImage& image);

}  // namespace quarn::remote_client
