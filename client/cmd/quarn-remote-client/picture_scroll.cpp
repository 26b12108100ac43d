/*
 * Works out the scroll range, bars and visible part of a one-to-one picture, and places the status
 * card. Layout comes first in a frame: it sets Size, Range and the bars from the area. ScrollTo
 * then clamps into that Range, while EdgePan derives its own range from Size and the rectangle it
 * is given. Both change Offset but not the thumbs, which move at the next Layout. DraggedOffset
 * turns a thumb movement into an offset that ScrollTo can clamp.
 */
#include "client/cmd/quarn-remote-client/picture_scroll.h"

#include <algorithm>
#include <cmath>

namespace quarn::remote_client {

namespace {

// Needs a `max` of at least 0 on both axes, as std::clamp requires; Layout floors its ranges at 0
// for this.
picture::Point clampPoint(picture::Point p, picture::Point max) {
  return picture::Point{std::clamp(p.X, 0, max.X), std::clamp(p.Y, 0, max.Y)};
}

// The thumb of a bar along `strip`: inset across, padded along, as long as
// the visible share of the picture but never shorter than the minimum.
ScrollBar barOf(const picture::Rect& strip, bool vertical, int offset, int visible, int length,
                int range, const toolkit::Metric& m) {
  ScrollBar bar;
  bar.Vertical = vertical;
  bar.Strip = strip;
  bar.Length = length;
  const int along_pad = m.Dp(kScrollTrackAlongDp);
  const int across_pad = m.Dp(kScrollTrackAcrossDp);
  const int along0 = (vertical ? strip.Min.Y : strip.Min.X) + along_pad;
  const int along1 = (vertical ? strip.Max.Y : strip.Max.X) - along_pad;
  // At least 1 even when the padding uses up the strip, so DraggedOffset can divide by it.
  const int track = std::max(along1 - along0, 1);
  bar.Track = track;
  // A 988 px strip padded by 2 at each end has a 984 px track; with 988 of 1920 picture pixels
  // visible the thumb is 984 * 988 / 1920, rounded to 506.
  int thumb = length > 0 ? static_cast<int>(std::lround(static_cast<double>(track) * visible /
                                                        static_cast<double>(length)))
                         : track;
  // The inner min keeps the lower bound within the upper one: a 20 px track with a 32 px minimum
  // gives a 20 px thumb.
  thumb = std::clamp(thumb, std::min(m.Dp(kScrollIndicatorMinDp), track), track);
  const int travel = track - thumb;
  // The largest offset puts the thumb at the end of the track: travel is 984 - 506 = 478, and
  // offset 932 of range 932 gives 478. A range of 0 skips the division.
  const int at =
      range > 0 ? static_cast<int>(std::lround(static_cast<double>(travel) * offset / range)) : 0;
  const int across0 = (vertical ? strip.Min.X : strip.Min.Y) + across_pad;
  const int across1 = std::max((vertical ? strip.Max.X : strip.Max.Y) - across_pad, across0 + 1);
  if (vertical) {
    bar.Indicator = picture::MakeRect(across0, along0 + at, across1, along0 + at + thumb);
  } else {
    bar.Indicator = picture::MakeRect(along0 + at, across0, along0 + at + thumb, across1);
  }
  return bar;
}

}  // namespace

picture::Rect PictureScroll::Layout(const picture::Rect& area, picture::Point picture,
                                    picture::LayoutMode mode, bool bars_allowed,
                                    const toolkit::Metric& metric) {
  // Compared before the mode is looked at, so a new size resets the offset in fitted modes too.
  if (picture != Size) {
    Size = picture;
    Offset = {};
  }
  Bottom = area.Max.Y;
  // Cleared ahead of the early returns, or a frame without bars would keep those of the frame
  // before.
  Strips.clear();
  Bars.clear();
  Corner = {};
  Range = {};
  Visible = area;
  // Returns before any clamping: Range is 0 x 0 here, and clamping to it would lose the offset
  // kept for one to one.
  if (mode != picture::LayoutMode::kOneToOne) return area;
  const int area_w = area.Dx();
  const int area_h = area.Dy();
  if (!bars_allowed) {
    // Without bars the whole area shows the picture, but it can still scroll: 1920 wide in 1000
    // gives a range of 920.
    Range = picture::Point{picture.X > 0 ? std::max(picture.X - area_w, 0) : 0,
                           picture.Y > 0 ? std::max(picture.Y - area_h, 0) : 0};
    Offset = clampPoint(Offset, Range);
    return area;
  }
  const picture::ScrollBars bars =
      picture::Bars(area_w, area_h, picture, mode, metric.Dp(kScrollBarDp));
  const int vis_w = bars.Width;
  const int vis_h = bars.Height;
  // The range counts from what the bars leave free. A 1000 x 900 picture in 1000 x 700 gets both
  // 12 px bars, leaving 988 x 688 and a range of (12, 212).
  Range = picture::Point{std::max(picture.X - vis_w, 0), std::max(picture.Y - vis_h, 0)};
  // Has to come before the bars are built, since barOf places the thumbs from Offset.
  Offset = clampPoint(Offset, Range);
  Bottom = area.Min.Y + vis_h;
  const int right = area.Min.X + vis_w;
  if (bars.Horizontal) {
    const auto strip = picture::MakeRect(area.Min.X, Bottom, right, area.Max.Y);
    Strips.push_back(strip);
    Bars.push_back(barOf(strip, false, Offset.X, vis_w, picture.X, Range.X, metric));
  }
  if (bars.Vertical) {
    const auto strip = picture::MakeRect(right, area.Min.Y, area.Max.X, Bottom);
    Strips.push_back(strip);
    Bars.push_back(barOf(strip, true, Offset.Y, vis_h, picture.Y, Range.Y, metric));
  }
  if (bars.Horizontal && bars.Vertical) {
    Corner = picture::MakeRect(right, Bottom, area.Max.X, area.Max.Y);
  }
  Visible = picture::MakeRect(area.Min.X, area.Min.Y, right, Bottom);
  return Visible;
}

bool PictureScroll::ScrollTo(picture::Point offset) {
  const picture::Point clamped = clampPoint(offset, Range);
  // Compared after clamping, so pushing further at the end of the range reports no change and asks
  // for no redraw.
  if (clamped == Offset) return false;
  Offset = clamped;
  return true;
}

bool PictureScroll::EdgePan(base::SteadyTime now, picture::Point pointer, picture::LayoutMode mode,
                            const toolkit::Metric& metric, const picture::Rect& visible,
                            std::span<const picture::Rect> excluded) {
  if (mode != picture::LayoutMode::kOneToOne) {
    Pan.Stop();
    return false;
  }
  // Set again on each call, so a changed metric takes effect at the next step.
  Pan.Zone = metric.Dp(picture::kPanZoneDp);
  Pan.Speed = picture::kPanSpeedDp * metric.PxPerDp;
  const picture::Point range{std::max(Size.X - visible.Dx(), 0),
                             std::max(Size.Y - visible.Dy(), 0)};
  const picture::PanStep step = Pan.Step(now, Offset, range, pointer, visible, excluded);
  Offset = step.Offset;
  return step.Panning;
}

bool PictureScroll::CanPanUp(picture::LayoutMode mode) const {
  return mode == picture::LayoutMode::kOneToOne && Offset.Y > 0;
}

int DraggedOffset(const ScrollBar& bar, int start, float delta) {
  if (bar.Track <= 0) return start;
  // The thumb's movement is scaled from track to picture: 98.4 px on a 984 px track is a tenth, or
  // 192 of 1920 picture pixels.
  const double moved = static_cast<double>(delta) / bar.Track * bar.Length;
  return start + static_cast<int>(std::lround(moved));
}

std::optional<StatusCardPlace> StatusCardFor(int area_width, int area_top, int area_bottom,
                                             bool has_status, bool has_notice,
                                             const toolkit::Metric& metric) {
  if (!has_status && !has_notice) return std::nullopt;
  const int below_top = area_top + metric.Dp(kStatusCardMarginDp);
  // A bottom edge of 800 gives 400 - 20 = 380. With the area from 300 to 400 the result would be
  // 180, above the area, so the margin below the top wins with 312.
  const int top = has_status
                      ? std::max(area_bottom / 2 - metric.Dp(kStatusCardAboveMiddleDp), below_top)
                      : below_top;
  // The margins come off both sides before the cap: 1000 wide gives 520, 500 gives 476, and 10
  // would give -14, which is raised to 1.
  const int width = std::max(
      std::min(area_width - 2 * metric.Dp(kStatusCardMarginDp), metric.Dp(kStatusCardMaxDp)), 1);
  const int x = (area_width - width) / 2;
  const int bottom = std::max(area_bottom, top + 1);
  return StatusCardPlace{picture::MakeRect(x, top, x + width, bottom), has_status};
}

}  // namespace quarn::remote_client
