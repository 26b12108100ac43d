/*
 * Stateless functions turn window sizes, frames and a laid-out geometry into the rectangles and
 * choices used for the picture. ViewportFor builds the mapping from window pixels to remote
 * pixels, which FollowScroll and AssistScale then read. FollowScroll compares two viewports, so
 * its caller has to keep the previous one until the next is built.
 */
#include "client/cmd/quarn-remote-client/picture_area.h"

#include <algorithm>
#include <array>

namespace quarn::remote_client {

picture::Rect PictureRect(int window_w, int window_h, int picture_top) {
  return picture::MakeRect(0, picture_top, std::max(window_w, 1),
                           std::max(picture_top + 1, window_h));
}

bool ScrollBarsAllowed(bool fullscreen, bool reconnecting, bool computers_page) {
  return !fullscreen && !reconnecting && !computers_page;
}

picture::Point FramePictureSize(const viewer::Frame& frame, int main_w, int main_h) {
  if (frame.Image) return picture::Point{frame.Image->Width, frame.Image->Height};
  // Checked before the configuration: a 0 x 0 main picture gives 0 x 0 even when a visible size is
  // set.
  if (main_w <= 0 || main_h <= 0) return {};
  const proto::VideoConfig& c = frame.Config;
  return picture::Point{c.VisibleWidth > 0 ? static_cast<int>(c.VisibleWidth) : main_w,
                        c.VisibleHeight > 0 ? static_cast<int>(c.VisibleHeight) : main_h};
}

control::Viewport ViewportFor(const picture::Placement& geometry, picture::Point origin,
                              std::vector<picture::Rect> bars) {
  control::Viewport v;
  const picture::Rect& d = geometry.Destination;
  // Only Display moves, because Source is in remote pixels: a destination starting at (0, 0) with
  // origin (0, 108) starts at window row 108.
  v.Display = picture::MakeRect(d.Min.X + origin.X, d.Min.Y + origin.Y, d.Max.X + origin.X,
                                d.Max.Y + origin.Y);
  v.Source = geometry.Source;
  v.Bars = std::move(bars);
  return v;
}

std::optional<picture::Point> FollowScroll(const control::Viewport& previous,
                                           const control::Viewport& now, const FollowInput& in) {
  if (!in.Captured || !in.Connected || now.Display.Empty()) return std::nullopt;
  if (now.Display != previous.Display) return std::nullopt;
  if (now.Source.Dx() != previous.Source.Dx() || now.Source.Dy() != previous.Source.Dy()) {
    return std::nullopt;
  }
  if (now.Source.Min == previous.Source.Min) return std::nullopt;
  // With Display from (0, 100) and Source now from (40, 10) at equal size, pointer (500, 400)
  // gives (540, 310).
  return now.Map(in.Pointer.X, in.Pointer.Y, in.Buttons != 0);
}

bool OwnCursor(picture::Point pointer, const picture::Rect& display, bool mobile_control,
               bool point_state, bool assist_active) {
  return display.Contains(pointer) && (mobile_control || point_state || assist_active);
}

PictureCursor PictureCursorShape(bool captured, bool own_cursor) {
  return captured || own_cursor ? PictureCursor::kHidden : PictureCursor::kPointingHand;
}

toolkit::Color AssistColour(std::uint8_t index) {
  static constexpr std::array<toolkit::Color, 4> kColours{
      toolkit::Hex(0x00A88A), toolkit::Hex(0x6A4CE0), toolkit::Hex(0x009CC8),
      toolkit::Hex(0x2E8BFF)};
  // The bounds check keeps an index from outside the table from reading past it.
  return kColours[index < kColours.size() ? index : 0];
}

float AssistScale(const control::Viewport& viewport) {
  // Also keeps the division below from a zero width.
  if (viewport.Display.Empty() || viewport.Source.Empty()) return 1;
  return static_cast<float>(viewport.Display.Dx()) / static_cast<float>(viewport.Source.Dx());
}

}  // namespace quarn::remote_client
