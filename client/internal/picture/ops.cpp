/*
 * Turns a recorded operation list into independent draws. Flatten walks the list once with a stack
 * of transform and clip levels, and each paint copies the current image and the top level into a
 * Draw. Clips are converted to window coordinates when pushed, so later transforms do not move
 * them.
 */
#include "client/internal/picture/ops.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

namespace quarn::picture {

ImageOp ImageOp::Of(std::shared_ptr<const RGBA> pixels, picture::Filter filter) {
  ImageOp op;
  op.Filter = filter;
  // The size has to be read before the pointer is moved from below.
  if (pixels) {
    op.Width = pixels->Bounds.Dx();
    op.Height = pixels->Bounds.Dy();
  }
  op.Pixels = std::move(pixels);
  return op;
}

// Order matters: Translate(40, 60).Then(Scale(2, 2)) keeps the offset (40, 60), while Scale(2,
// 2).Then(Translate(40, 60)) doubles it to (80, 120).
Affine Affine::Then(const Affine& inner) const {
  return Affine{ScaleX * inner.ScaleX, ScaleY * inner.ScaleY, ScaleX * inner.OffsetX + OffsetX,
                ScaleY * inner.OffsetY + OffsetY};
}

namespace {

RectF apply(const Affine& a, const Rect& r) {
  float x0 = static_cast<float>(r.Min.X) * a.ScaleX + a.OffsetX;
  float x1 = static_cast<float>(r.Max.X) * a.ScaleX + a.OffsetX;
  float y0 = static_cast<float>(r.Min.Y) * a.ScaleY + a.OffsetY;
  float y1 = static_cast<float>(r.Max.Y) * a.ScaleY + a.OffsetY;
  // A negative scale swaps the edges, so they are sorted again.
  return RectF{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

RectF intersect(const RectF& a, const RectF& b) {
  // Rectangles that do not overlap come out with a minimum past the maximum, which Empty()
  // reports.
  return RectF{std::max(a.MinX, b.MinX), std::max(a.MinY, b.MinY), std::min(a.MaxX, b.MaxX),
               std::min(a.MaxY, b.MaxY)};
}

}  // namespace

std::vector<Draw> Flatten(const Ops& ops) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Level {
    Affine Transform;
    RectF Clip;
  };
  // The bottom level clips nothing and is not popped, so stack.back() is valid throughout.
  std::vector<Level> stack{{Affine{}, RectF{-kInf, -kInf, kInf, kInf}}};
  std::optional<ImageOp> image;
  std::vector<Draw> draws;
  for (const Op& op : ops.List()) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          const Level& top = stack.back();
          if constexpr (std::is_same_v<T, ClipOp>) {
            // top refers into the stack, so the new level is built from it before the push can
            // move the storage.
            stack.push_back({top.Transform, intersect(top.Clip, apply(top.Transform, o.Clip))});
          } else if constexpr (std::is_same_v<T, TransformOp>) {
            stack.push_back({top.Transform.Then(o.Transform), top.Clip});
          } else if constexpr (std::is_same_v<T, ImageOp>) {
            // The image is kept outside the stack, so it outlasts pops until another one replaces
            // it.
            image = o;
          } else if constexpr (std::is_same_v<T, PaintOp>) {
            if (image && image->Width > 0 && image->Height > 0 && !top.Clip.Empty()) {
              draws.push_back(Draw{*image, top.Transform, top.Clip});
            }
          } else {
            if (stack.size() > 1) stack.pop_back();
          }
        },
        op);
  }
  return draws;
}

}  // namespace quarn::picture
