// Point mode and the assist route: two situations that take the pointer
// away from ordinary remote control. In Point mode the agent lets this
// session only point: the pointer is a highlight on the remote screen, a
// click marks, a drag draws, a right-click clears. With the assist tool on,
// the pointer shows the remote person where this window's user points and
// the marker draws ink.
//
// Pure logic here; the window's glue is in window_phone.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/phone_control.h"
#include "client/internal/control/point_tracker.h"
#include "client/internal/control/viewport.h"
#include "client/internal/i18n/i18n.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {

inline constexpr std::string_view kPointingHint =
    i18n::Mark("Pointing · move to point, click to mark, drag to draw, right-click to clear");

// The status text of Point mode: with hints, the pointing line when
// pointing is available, else "View only"; then, when pointing is not
// available, the agent's text on a line of its own.
std::string PointingHint(bool show_hints, bool pointing_available, std::string_view pointing_text);

// What one pointer event does on the Point-mode or assist route.
struct PointStep {
  std::vector<proto::Point> Send;
};

// One event of the Point-mode route. Without `pointing` (no connection,
// view only, or the agent withholds pointing) the pointer only moves the
// touch cursor. A press records where it was, 4 pixels of movement make it
// a drag, the release ends it as a click or a drag end, and a right
// release clears. Scroll events are not this route's.
PointStep PointingEvent(RemoteMouse& state, control::PointTracker& tracker,
                        const toolkit::PointerEvent& event, const control::Viewport& vp,
                        bool pointing);

// What the pointer hands to the assist tool: where it is and the marker's
// ink. The tool itself comes later; this default collects nothing and never
// draws.
class AssistInput {
 public:
  virtual ~AssistInput() = default;
  // The tool is on and in its Marker mode: a primary press starts a stroke.
  virtual bool InkMode() const { return false; }
  // A point of the stroke, in remote pixels; `shift` while Shift is held.
  virtual void AddInk(picture::Point /*remote*/, bool /*shift*/) {}
  // The stroke under way has ended (its last point added).
  virtual void EndInk() {}
  // A right-click cleared the remote drawing: the tool forgets its own
  // bubble and status text.
  virtual void Cleared() {}
};

// The assist route's state besides the touch state.
struct AssistPointer {
  bool Inside = false;        // the pointer lies on the picture
  picture::Point At{-1, -1};  // last position, window pixels, rounded
  bool InkDown = false;       // a marker stroke is under way
};

// One event of the assist route: hovers, leaves and right-click clears go
// to the remote as Points; in Marker mode a primary drag collects ink for
// the tool (ending clamped to the picture's edge). A primary click in Point
// mode sends nothing. `shift` is whether a Shift key is held.
PointStep AssistEvent(RemoteMouse& state, AssistPointer& assist, control::PointTracker& tracker,
                      AssistInput& tool, const toolkit::PointerEvent& event,
                      const control::Viewport& vp, bool shift);

// The pointer moved off the picture with no press held there (the picture
// takes no such move): when it was inside, the remote stops showing it.
PointStep AssistLeave(AssistPointer& assist, control::PointTracker& tracker);

}  // namespace quarn::remote_client
