#include "internal/mkv/video.h"

namespace quarn::mkv {

bool Video::Valid() const {
  const auto codec = static_cast<unsigned>(Codec);
  if (codec < 1 || codec > 3) return false;
  if (Width == 0 || Height == 0 || Width > 8192 || Height > 8192) return false;
  if (VisibleWidth > Width || VisibleHeight > Height) return false;
  // Sums in int: a 16-bit sum would wrap and pass.
  if (int{VisibleX} + int{VisibleWidth} > int{Width}) return false;
  if (int{VisibleY} + int{VisibleHeight} > int{Height}) return false;
  return FPS <= 240;
}

}  // namespace quarn::mkv
