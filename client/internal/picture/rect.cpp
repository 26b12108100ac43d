/*
 * Creates zeroed RGBA pictures and checks that a picture's buffer covers its bounds.
 */
#include "client/internal/picture/rect.h"

#include <algorithm>

namespace quarn::picture {

RGBA RGBA::New(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  RGBA img;
  img.Bounds = MakeRect(0, 0, width, height);
  img.Stride = width * 4;
  img.Pix.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return img;
}

bool RGBA::Valid() const {
  if (Bounds.Dx() < 0 || Bounds.Dy() < 0 || Stride < 0) return false;
  if (Bounds.Empty()) return true;
  auto row = static_cast<std::size_t>(Bounds.Dx()) * 4;
  auto stride = static_cast<std::size_t>(Stride);
  if (stride < row || Pix.size() < row) return false;
  // The last row needs `row` bytes after (rows - 1) strides.
  auto rows_before = static_cast<std::size_t>(Bounds.Dy()) - 1;
  // Dividing avoids an overflowing product. A 10 x 3 picture with stride 48 needs 40 + 2 x 48 =
  // 136 bytes: (136 - 40) / 2 = 48 passes, while 135 bytes give 47 and fail.
  return rows_before == 0 || stride <= (Pix.size() - row) / rows_before;
}

}  // namespace quarn::picture
