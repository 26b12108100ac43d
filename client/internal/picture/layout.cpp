/*
 * Computes which part of the remote picture shows where in the view, and records the drawing of
 * it. Geometry picks the size and centres it, GeometryAt adds the scroll offset, and LayoutModeAt
 * paints the result through paintMapped. Overlay takes destination and source rectangles and
 * derives the same scale from them, so given those of the placement it lines up with the picture.
 * Bars separately works out the room left beside scroll bars.
 */
#include "client/internal/picture/layout.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quarn::picture {

Placement Geometry(int view_w, int view_h, int src_w, int src_h, LayoutMode mode) {
  if (src_w <= 0 || src_h <= 0) return {};
  Placement p;
  int w = 0;
  int h = 0;
  if (mode == LayoutMode::kOneToOne ||
      (mode == LayoutMode::kAuto && view_w >= src_w && view_h >= src_h)) {
    w = std::min(view_w, src_w);
    h = std::min(view_h, src_h);
    p.Source = MakeRect(0, 0, w, h);
    p.OneToOne = true;
  } else {
    // Single precision throughout, so that the rounding is the same on
    // every platform the viewer runs on.
    float s = std::min(static_cast<float>(view_w) / static_cast<float>(src_w),
                       static_cast<float>(view_h) / static_cast<float>(src_h));
    float fw = static_cast<float>(src_w) * s;
    float fh = static_cast<float>(src_h) * s;
    w = static_cast<int>(std::lround(fw));
    h = static_cast<int>(std::lround(fh));
    p.Source = MakeRect(0, 0, src_w, src_h);
  }
  int x = (view_w - w) / 2;
  int y = (view_h - h) / 2;
  p.Destination = MakeRect(x, y, x + w, y + h);
  return p;
}

Placement GeometryAt(int view_w, int view_h, int src_w, int src_h, LayoutMode mode, Point scroll) {
  Placement p = Geometry(view_w, view_h, src_w, src_h, mode);
  if (!p.OneToOne) return p;
  // The inner max keeps the upper bound from falling below 0, as std::clamp requires low <= high.
  // A source 1000 wide showing 600 scrolls by at most 400.
  int dx = std::clamp(scroll.X, 0, std::max(src_w - p.Source.Dx(), 0));
  int dy = std::clamp(scroll.Y, 0, std::max(src_h - p.Source.Dy(), 0));
  p.Source = MakeRect(dx, dy, dx + p.Source.Dx(), dy + p.Source.Dy());
  return p;
}

namespace {

float ratio(int a, int b) { return static_cast<float>(a) / static_cast<float>(b); }

// Records the image under a clip, a translation to `to` and a scale of
// (sx, sy), with the image first moved by minus `from` when given; then the
// pops in reverse order.
void paintMapped(Ops& ops, const ImageOp& image, const Rect& clip, float to_x, float to_y, float sx,
                 float sy, const Point* from) {
  // Each push needs its own pop below, including the optional one, or the clip and transforms
  // would leak into whatever is recorded next.
  ops.PushClip(clip);
  ops.PushTransform(Affine::Translate(to_x, to_y));
  ops.PushTransform(Affine::Scale(sx, sy));
  if (from != nullptr) {
    ops.PushTransform(
        Affine::Translate(-static_cast<float>(from->X), -static_cast<float>(from->Y)));
  }
  ops.SetImage(image);
  ops.Paint();
  if (from != nullptr) ops.Pop();
  ops.Pop();
  ops.Pop();
  ops.Pop();
}

}  // namespace

Placement LayoutModeAt(const ImageOp& image, const LayoutContext& ctx, Point source_size,
                       LayoutMode mode, Point scroll) {
  Placement p = GeometryAt(ctx.Constraints.Max.X, ctx.Constraints.Max.Y, source_size.X,
                           source_size.Y, mode, scroll);
  // An empty destination also has to stop here because a one-to-one source is then empty too, and
  // the ratios below would divide by zero.
  if (p.Destination.Empty() || ctx.Ops == nullptr) return p;
  ImageOp op = image;
  // The filter is changed on a copy, so the caller's image keeps its own for scaled drawing.
  if (p.OneToOne) op.Filter = Filter::kNearest;
  const Rect& d = p.Destination;
  const Rect& s = p.Source;
  paintMapped(*ctx.Ops, op, d, static_cast<float>(d.Min.X), static_cast<float>(d.Min.Y),
              ratio(d.Dx(), s.Dx()), ratio(d.Dy(), s.Dy()), &s.Min);
  return p;
}

void Overlay(std::shared_ptr<const RGBA> image, Point at, const Rect& destination,
             const LayoutContext& ctx, const Rect& source) {
  if (!image || source.Empty() || ctx.Ops == nullptr) return;
  float sx = ratio(destination.Dx(), source.Dx());
  float sy = ratio(destination.Dy(), source.Dy());
  // The distance from the source's corner is scaled before the destination's corner is added: with
  // a destination at 50, a source at 0 and a scale of 0.5, remote pixel 20 lands at 60.
  float x = static_cast<float>(destination.Min.X) + static_cast<float>(at.X - source.Min.X) * sx;
  float y = static_cast<float>(destination.Min.Y) + static_cast<float>(at.Y - source.Min.Y) * sy;
  paintMapped(*ctx.Ops, ImageOp::Of(std::move(image)), destination, x, y, sx, sy, nullptr);
}

ScrollBars Bars(int view_w, int view_h, Point content, LayoutMode mode, int thickness) {
  ScrollBars b{view_w, view_h, false, false};
  if (mode != LayoutMode::kOneToOne || content.X < 1 || content.Y < 1) return b;
  bool wider = content.X > view_w;
  bool taller = content.Y > view_h;
  // Content of 105 x 95 in a 100 x 100 view with bars of 10 is too wide; the horizontal bar leaves
  // 90 rows, so the vertical bar is needed as well.
  b.Vertical = taller || (wider && content.Y > view_h - thickness);
  b.Horizontal = wider || (taller && content.X > view_w - thickness);
  // At least one pixel remains even when the bar is thicker than the view.
  if (b.Vertical) b.Width = std::max(view_w - thickness, 1);
  if (b.Horizontal) b.Height = std::max(view_h - thickness, 1);
  return b;
}

}  // namespace quarn::picture
