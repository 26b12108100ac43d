/*
 * Composes the remote pointer onto a copy of the picture pixels beneath it and returns that small
 * patch with its place in the picture. Null pointers, a hidden pointer, an invalid picture or a
 * shape with too little data end the work first. The shape's rectangle is then placed by its
 * hotspot and cut to the picture, and each remaining pixel is blended, replaced, inverted or kept
 * according to the shape's format. The picture itself is only read.
 */
#include "client/internal/picture/cursor.h"

#include <algorithm>
#include <cstdint>

namespace quarn::picture {

namespace {

using proto::CursorFormat;

// The shape holds `rows` rows of Pitch bytes, each long enough for Width
// pixels of its format. The session checks this before a shape reaches the
// window; checking again keeps a bad shape from ever being read past its end.
bool shapeHolds(const proto::CursorShape& shape) {
  std::size_t need_row = 0;
  switch (shape.Format) {
    case CursorFormat::kColor:
    case CursorFormat::kMaskedColor:
      need_row = static_cast<std::size_t>(shape.Width) * 4;
      break;
    case CursorFormat::kMonochrome:
      // One bit per pixel, rounded up to whole bytes: a width of 32 needs 4 bytes and 33 needs 5.
      need_row = (static_cast<std::size_t>(shape.Width) + 7) / 8;
      break;
    default:
      return true;  // other formats read no data
  }
  return shape.Pitch >= need_row &&
         static_cast<std::size_t>(shape.Pitch) * shape.Height <= shape.Data.size();
}

bool bit(const std::uint8_t* data, std::size_t pitch, int row, int col) {
  // The leftmost pixel is the highest bit of its byte: column 10 lies in byte 1 and is shifted
  // down by 5.
  return (data[pitch * static_cast<std::size_t>(row) + static_cast<std::size_t>(col / 8)] >>
          (7 - col % 8)) &
         1;
}

}  // namespace

std::optional<CursorPatch> Cursor(const RGBA* picture, const proto::CursorPos* pos,
                                  const proto::CursorShape* shape) {
  if (picture == nullptr || shape == nullptr || pos == nullptr || !pos->Visible) {
    return std::nullopt;
  }
  if (!picture->Valid() || !shapeHolds(*shape)) return std::nullopt;
  const bool mono = shape->Format == CursorFormat::kMonochrome;
  // A monochrome shape stacks two masks of equal size, so only half of its rows are visible.
  const int rows = mono ? shape->Height / 2 : shape->Height;
  // 64-bit: a position near the int32 limits minus a hotspot must not wrap.
  const std::int64_t left = std::int64_t{pos->X} - shape->HotspotX;
  const std::int64_t top = std::int64_t{pos->Y} - shape->HotspotY;
  // With X = 2, a hotspot of 5 and a width of 8, left is -3: x runs from 0 to 5, and the first
  // column read from the shape is 3.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(left + shape->Width, picture->Bounds.Dx());
  const std::int64_t y1 = std::min<std::int64_t>(top + rows, picture->Bounds.Dy());
  if (x0 >= x1 || y0 >= y1) return std::nullopt;

  CursorPatch out{RGBA::New(static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)),
                  Point{static_cast<int>(x0), static_cast<int>(y0)}};
  const std::uint8_t* data = shape->Data.data();
  const std::size_t pitch = shape->Pitch;
  const int half = shape->Height / 2;
  for (std::int64_t y = y0; y < y1; ++y) {
    const int row = static_cast<int>(y - top);
    for (std::int64_t x = x0; x < x1; ++x) {
      const int col = static_cast<int>(x - left);
      const std::uint8_t* src =
          &picture->Pix[picture->Offset(picture->Bounds.Min.X + static_cast<int>(x),
                                        picture->Bounds.Min.Y + static_cast<int>(y))];
      std::uint8_t* dst =
          &out.Patch.Pix[out.Patch.Offset(static_cast<int>(x - x0), static_cast<int>(y - y0))];
      // Starting from the picture's pixel lets the cases below write only what the pointer
      // changes; the rest keeps its colour and alpha.
      std::copy(src, src + 4, dst);
      switch (shape->Format) {
        case CursorFormat::kColor:
        case CursorFormat::kMaskedColor: {
          const std::uint8_t* s =
              data + pitch * static_cast<std::size_t>(row) + static_cast<std::size_t>(col) * 4;
          const unsigned a = s[3];
          const std::uint8_t bgr_to_rgb[3] = {s[2], s[1], s[0]};
          for (int c = 0; c < 3; ++c) {
            const unsigned sc = bgr_to_rgb[c];
            if (shape->Format == CursorFormat::kColor) {
              // Adding 127 rounds to the nearest value: 10 over 21 at alpha 100 gives 4382 / 255 =
              // 17, where plain truncation gives 16.
              dst[c] = static_cast<std::uint8_t>((sc * a + src[c] * (255 - a) + 127) / 255);
            } else {
              // Alpha is a switch here, not a weight: 255 inverts through XOR, and any other value
              // replaces the colour.
              dst[c] = static_cast<std::uint8_t>(a == 255 ? sc ^ src[c] : sc);
            }
          }
          dst[3] = 255;
          break;
        }
        case CursorFormat::kMonochrome:
          if (!bit(data, pitch, row, col)) {
            dst[0] = dst[1] = dst[2] = 0;
            dst[3] = 255;
          }
          // This must follow the AND step: black inverted becomes white, while a kept pixel
          // becomes its own inverse. As row stays below half, row + half stays inside the shape.
          if (bit(data, pitch, row + half, col)) {
            for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(255 - dst[c]);
          }
          break;
        default:
          break;  // the picture unchanged
      }
    }
  }
  return out;
}

}  // namespace quarn::picture
