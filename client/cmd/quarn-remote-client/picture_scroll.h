// Scrolling of the picture shown one to one, its scroll bars and edge
// panning; and the place of the picture status card. Geometry only: the
// window draws what these decide.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "client/internal/picture/edge_pan.h"
#include "client/internal/picture/layout.h"
#include "client/internal/picture/rect.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/base/context.h"

namespace quarn::remote_client {

inline constexpr float kScrollBarDp = 12;
inline constexpr float kScrollIndicatorDp = 6;
inline constexpr float kScrollIndicatorMinDp = 32;
inline constexpr float kScrollIndicatorRadiusDp = 3;
inline constexpr float kScrollTrackAlongDp = 2;
inline constexpr float kScrollTrackAcrossDp = 3;
inline constexpr float kStatusCardMaxDp = 520;
inline constexpr float kStatusCardMarginDp = 12;
inline constexpr float kStatusCardRadiusDp = 9;
inline constexpr float kStatusCardPaddingDp = 12;
inline constexpr float kStatusCardAboveMiddleDp = 20;

// One scroll bar of a frame.
struct ScrollBar {
  bool Vertical = false;
  picture::Rect Strip;      // the bar's whole strip (window pixels)
  picture::Rect Indicator;  // the thumb inside it
  int Track = 0;            // pixels the thumb can travel plus its length
  int Length = 0;           // picture length along the axis
};

// The scroll state of the one-to-one picture; the window owns it.
class PictureScroll {
 public:
  picture::Point Offset;  // top-left source pixel of the visible part
  picture::Point Size;    // the picture size the offset belongs to
  picture::EdgePan Pan;
  int Bottom = 0;  // bottom edge of the visible picture this frame
  // This frame's bar strips: horizontal first, then vertical.
  std::vector<picture::Rect> Strips;
  // This frame's bars and the corner square between two bars (empty unless
  // both show).
  std::vector<ScrollBar> Bars;
  picture::Rect Corner;
  picture::Point Range;      // how far the offset may go this frame
  picture::Rect Visible;     // where the picture is shown this frame
  picture::Point DragStart;  // the offset when a thumb drag began

  // Places the picture in `area` (window pixels) and returns where it is
  // shown. A new picture size resets the offset; outside one to one the
  // area is returned unchanged and the offset kept for a later return.
  picture::Rect Layout(const picture::Rect& area, picture::Point picture, picture::LayoutMode mode,
                       bool bars_allowed, const toolkit::Metric& metric);
  // An offset the bars moved to (clamped into the range); true when it
  // changed, and the window draws again.
  bool ScrollTo(picture::Point offset);
  // Pans while the pointer rests near an edge of `visible`, never over
  // `excluded`; true when it moved (the window draws again to go on).
  bool EdgePan(base::SteadyTime now, picture::Point pointer, picture::LayoutMode mode,
               const toolkit::Metric& metric, const picture::Rect& visible,
               std::span<const picture::Rect> excluded);
  // One to one with room to scroll up.
  bool CanPanUp(picture::LayoutMode mode) const;
};

// The offset a thumb dragged `delta` pixels along its bar gives, from
// `start`, rounded to the nearest pixel (not clamped).
int DraggedOffset(const ScrollBar& bar, int start, float delta);

// The picture status card: over the picture, a status text near the middle
// of the area, else a notice near its top.
struct StatusCardPlace {
  picture::Rect Card;   // the most the card may take; its height grows to the text
  bool Status = false;  // the status text is shown (else the notice)
};
std::optional<StatusCardPlace> StatusCardFor(int area_width, int area_top, int area_bottom,
                                             bool has_status, bool has_notice,
                                             const toolkit::Metric& metric);

}  // namespace quarn::remote_client
