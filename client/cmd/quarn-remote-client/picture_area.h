// The picture area of a session window: where the remote picture lies
// below the top band, the mapping pointer input uses (the viewport), the
// pointer that follows scrolling, and the cursor over the picture. Pure
// decisions; the window's Picture step draws and sends what they give.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "client/internal/control/viewport.h"
#include "client/internal/picture/layout.h"
#include "client/internal/picture/rect.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/viewer/frame.h"

namespace quarn::remote_client {

// The window below the picture top, at least one pixel each way.
picture::Rect PictureRect(int window_w, int window_h, int picture_top);

// Scroll bars show out of full screen, while not reconnecting and without
// the Computers page.
bool ScrollBarsAllowed(bool fullscreen, bool reconnecting, bool computers_page);

// The picture size of a frame: the visible size of its configuration for a
// GPU frame (the decoded image's when the configuration has none), the
// image's for a software frame; 0 x 0 without either.
picture::Point FramePictureSize(const viewer::Frame& frame, int main_w, int main_h);

// The viewport of a geometry laid out in an area whose top-left is
// `origin`: Display moved by the origin, Source as it is, no excluded
// areas, the bar strips as bars.
control::Viewport ViewportFor(const picture::Placement& geometry, picture::Point origin,
                              std::vector<picture::Rect> bars);

// What a pointer that follows scrolling needs.
struct FollowInput {
  bool Captured = false;
  bool Connected = false;
  picture::Point Pointer;    // window pixels
  std::uint8_t Buttons = 0;  // held on the picture
};
// The remote position to move the pointer to when the picture scrolled under
// a still, captured pointer: same Display, same Source size, another Source
// origin. Clamped while a button is held; none when nothing to send.
std::optional<picture::Point> FollowScroll(const control::Viewport& previous,
                                           const control::Viewport& now, const FollowInput& in);

// The window draws its own pointer over the picture: the pointer lies in
// Display and phone control, the agent's point state or assist is active.
bool OwnCursor(picture::Point pointer, const picture::Rect& display, bool mobile_control,
               bool point_state, bool assist_active);

// The local pointer's shape over the picture.
enum class PictureCursor { kPointingHand, kHidden };
PictureCursor PictureCursorShape(bool captured, bool own_cursor);

// The colour of the agent's assist drawing by its index; 4 or more is 0.
toolkit::Color AssistColour(std::uint8_t index);
// Window pixels per remote pixel of the viewport; 1 when either rectangle
// is empty.
float AssistScale(const control::Viewport& viewport);

}  // namespace quarn::remote_client
