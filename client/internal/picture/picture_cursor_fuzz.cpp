// Cursor composition over shapes as a peer may send them: any format,
// hotspot, sizes, pitch and data length, at any position over a small
// picture. It must never read outside the shape or the picture.
#include <cstddef>
#include <cstdint>

#include "client/internal/picture/cursor.h"

namespace {

std::uint16_t take16(const std::uint8_t*& p, std::size_t& n) {
  if (n < 2) return 0;
  auto v = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  p += 2;
  n -= 2;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  const std::uint8_t* p = data;
  std::size_t n = size;
  proto::CursorShape shape;
  shape.Format = static_cast<proto::CursorFormat>(take16(p, n) % 5);
  // Small sizes keep each run short while covering every edge.
  shape.Width = take16(p, n) % 80;
  shape.Height = take16(p, n) % 80;
  shape.Pitch = take16(p, n) % 400;
  shape.HotspotX = take16(p, n);
  shape.HotspotY = take16(p, n);
  proto::CursorPos pos;
  pos.Visible = true;
  pos.X = static_cast<std::int16_t>(take16(p, n));
  pos.Y = static_cast<std::int16_t>(take16(p, n));
  const int w = take16(p, n) % 64;
  const int h = take16(p, n) % 64;
  shape.Data = base::Blob::Copy(base::ByteView(p, n));

  picture::RGBA pic = picture::RGBA::New(w, h);
  for (std::size_t i = 0; i < pic.Pix.size(); ++i) pic.Pix[i] = static_cast<std::uint8_t>(i);
  if (auto patch = picture::Cursor(&pic, &pos, &shape)) {
    if (patch->At.X < 0 || patch->At.Y < 0 || patch->At.X + patch->Patch.Bounds.Dx() > w ||
        patch->At.Y + patch->Patch.Bounds.Dy() > h) {
      __builtin_trap();
    }
  }
  return 0;
}
