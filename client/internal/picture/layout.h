// Where the remote picture lies in the session window, in the three picture
// modes, and its drawing with overlays over it.
#pragma once

#include <memory>

#include "client/internal/picture/ops.h"
#include "client/internal/picture/rect.h"

namespace quarn::picture {

// The viewer's picture setting. Any value other than kAuto and kOneToOne
// behaves as kFit.
enum class LayoutMode : int {
  kAuto = 0,      // one to one when the whole picture fits, else scaled down
  kOneToOne = 1,  // never scaled; scrolled when larger than the view
  kFit = 2,       // always scaled to fit, up or down
};

struct Placement {
  Rect Destination;  // window pixels, relative to the picture area's origin
  Rect Source;       // remote pixels shown there
  bool OneToOne = false;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The placement of a src_w x src_h picture, centred in a view_w x view_h
// view. A scaled picture may exceed the view by a pixel through rounding.
Placement Geometry(int view_w, int view_h, int src_w, int src_h, LayoutMode mode);

// Geometry with the scroll offset applied to a one-to-one placement (clamped
// per axis to what can be scrolled); a scaled placement ignores it.
Placement GeometryAt(int view_w, int view_h, int src_w, int src_h, LayoutMode mode, Point scroll);

// Places the picture in the context's maximum size and, when something
// shows, records its drawing: nearest-neighbour sampling one to one, the
// image's own filter when scaled.
Placement LayoutModeAt(const ImageOp& image, const LayoutContext& ctx, Point source_size,
                       LayoutMode mode, Point scroll);

// Draws `image` over the picture with the picture's own mapping, its top-left
// at remote pixel `at`. Nothing for a null image or an empty source.
void Overlay(std::shared_ptr<const RGBA> image, Point at, const Rect& destination,
             const LayoutContext& ctx, const Rect& source);

struct ScrollBars {
  int Width = 0;  // the view left for the picture beside the bars
  int Height = 0;
  bool Horizontal = false;
  bool Vertical = false;
  friend bool operator==(const ScrollBars&, const ScrollBars&) = default;
};

// The scroll bars the one-to-one mode needs for content of `content` size in
// a view_w x view_h view with bars `thickness` pixels thick. One bar can
// make the other necessary by the room it takes.
ScrollBars Bars(int view_w, int view_h, Point content, LayoutMode mode, int thickness);

}  // namespace quarn::picture
