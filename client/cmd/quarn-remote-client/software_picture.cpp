#include "client/cmd/quarn-remote-client/software_picture.h"

#include <GLES3/gl3.h>

namespace quarn::remote_client {

bool RGBAFits(const avcodec::RGBAImage& image) {
  if (image.Width <= 0 || image.Height <= 0 || image.Stride <= 0) return false;
  const auto width = static_cast<std::uint64_t>(image.Width);
  const auto height = static_cast<std::uint64_t>(image.Height);
  const auto stride = static_cast<std::uint64_t>(image.Stride);
  if (stride % 4 != 0 || stride < width * 4) return false;
  // Both factors are below 2^31: the product fits.
  return stride * (height - 1) + width * 4 <= image.Pix.size();
}

base::Status SoftwarePicture::Update(const avcodec::RGBAImage& image) {
  if (!RGBAFits(image)) return base::Fail("software picture: the image does not fit its bytes");
  // Errors left by earlier calls are not this upload's.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  if (texture_ == 0) glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.Stride / 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.Width, image.Height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.Pix.data());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR) {
    shown_ = false;
    return base::Fail("software picture: texture upload failed");
  }
  width_ = image.Width;
  height_ = image.Height;
  shown_ = true;
  return base::Ok();
}

void SoftwarePicture::Release() {
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  texture_ = 0;
  shown_ = false;
}

}  // namespace quarn::remote_client
