// Pointer and wheel input on the picture, by route: each frame one route
// takes the picture's pointer events in arrival order: phone control (a
// touch screen), Point mode (the agent lets this session only point), the
// assist tool, or the ordinary remote mouse. Each route is a strategy of
// its own over the state they share; the phone route also takes the
// phone's keys and text. Local pointer following and the touch cursor are
// kept here too.
//
// Threading: main thread, inside the window's frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/input_capture.h"
#include "client/cmd/quarn-remote-client/point_mode.h"
#include "client/cmd/quarn-remote-client/pointer_follow.h"
#include "client/cmd/quarn-remote-client/pointer_input.h"
#include "client/cmd/quarn-remote-client/software_picture.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "client/internal/control/point_tracker.h"
#include "client/internal/control/sender.h"
#include "client/internal/control/viewport.h"
#include "client/internal/viewer/connection.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

// The touch cursor's two images as textures of the window's GL context.
struct TouchCursorTextures {
  int Side = 0;  // 0 until the first draw
  PictureTexture Idle;
  PictureTexture Down;
  // Frees the textures (GL context current).
  void Release();
};

// What a route sees of one frame.
struct RouteFrame {
  // The window's pointer events of this frame, in arrival order.
  std::span<const toolkit::PointerEvent> Events;
  // The picture's mapping as the previous frame drew it.
  const control::Viewport* Viewport = nullptr;
  const FrameFacts* Facts = nullptr;
  const viewer::Stats* Stats = nullptr;
  base::SteadyTime Now{};
  // The window pointer, window pixels; (-1, -1) outside the window.
  picture::Point Pointer{-1, -1};
};

// One route of the picture's pointer events.
class PictureRoute {
 public:
  virtual ~PictureRoute() = default;
  virtual void Events(const RouteFrame& frame) = 0;
};

class PointerRoutes {
 public:
  PointerRoutes(WindowContext& window, InputCapture& input, AssistTool& assist, bool view_only,
                std::shared_ptr<preferences::WindowStore> settings);
  ~PointerRoutes();
  PointerRoutes(const PointerRoutes&) = delete;
  PointerRoutes& operator=(const PointerRoutes&) = delete;

  // Frame step 8: this frame's route takes the picture's events; a press
  // elsewhere while captured releases.
  void PicturePointer(const control::Viewport& viewport, const viewer::Stats& stats,
                      picture::Point pointer);
  // Once per frame after the layout: warps the local pointer to where the
  // remote cursor moved by itself.
  void FollowPointer(const control::Viewport& viewport, const viewer::Stats& stats,
                     picture::Point pointer, control::Sender* sender);
  // The remote cursor to draw over the picture as `viewport` places it.
  proto::CursorPos PictureCursorFor(const control::Viewport& viewport, const viewer::Stats& stats,
                                    picture::Point pointer) const;
  // The pointer mode of the settings is "local" (the default).
  bool LocalPointerMode() const;
  // The pointer mode in effect on the window's settings page (true: the
  // remote pointer); the stored preferences stand in until it is set.
  void SetRemotePointerChoice(std::function<bool()> remote) { remote_choice_ = std::move(remote); }
  // The next local move is due to be followed (for the wake-up schedule).
  bool FollowPending(const viewer::Stats& stats) const;
  // What release clears: the buttons and the wheel remainders.
  void ReleasePointer() { mouse_.Reset(); }
  // A new session or picture: the local pointer follows nothing old.
  void ForgetLocalPointer() { local_pointer_ = LinuxPointer{}; }

  // The phone's keys while the picture has its focus; true when used.
  bool PhoneKey(const waylandinput::Event& event);
  // A click on phone action `index` (0 Back .. 3 Notify): sent as the
  // phone's RemoteAction while phone control is active, else nothing.
  void PhoneAction(int index);
  // The row of the phone's action buttons at the cursor, for the session
  // toolbar while phone control is active.
  void PhoneActionButtons();
  // The input status box's text while the agent has reported a control or
  // point state: the phone's mode or Point mode, with the fresh input
  // message.
  std::string ModeStatus(const viewer::Stats& stats, bool hints) const;
  // The touch cursor under the local pointer while touch-like input is
  // active (after the picture).
  // At the window's pointer (-1, -1 outside the window), which the picture's
  // own events do not follow once the pointer is off the picture.
  void DrawTouchCursor(const control::Viewport& viewport, const viewer::Stats& stats,
                       picture::Point pointer);
  // Where the touch cursor was drawn in the last frame, if it was.
  std::optional<picture::Point> TouchCursorDrawnAt() const { return touch_cursor_at_; }
  // The window's end (GL context current).
  void ReleaseTextures() { touch_cursor_.Release(); }

  const RemoteMouse& Mouse() const { return mouse_; }
  // Where the assist route saw the pointer last (window pixels).
  const AssistPointer& AssistRoute() const { return assist_route_; }
  const LinuxPointer& LocalPointer() const { return local_pointer_; }
  // The picture has the phone's keyboard focus, as a press on it gives.
  bool PhoneFocus() const { return phone_focus_; }
  void GivePhoneFocus() { phone_focus_ = true; }

 private:
  class Remote;
  class Phone;
  class Pointing;
  class Assisting;
  void phoneText();

  WindowContext& window_;
  InputCapture& input_;
  AssistTool& assist_;
  const bool view_only_;
  const std::shared_ptr<preferences::WindowStore> settings_;
  std::function<bool()> remote_choice_;

  // The ordinary remote mouse: buttons as last forwarded, the held click,
  // wheel remainders, the last position over the picture.
  RemoteMouse mouse_;
  // Which of the window's pointer events the picture takes.
  PictureEvents picture_input_;
  // Local pointer following: last local move, last followed remote report,
  // warp target and its echo window.
  LinuxPointer local_pointer_;
  // Point mode's tracker, brought to the video's generation before its
  // events.
  control::PointTracker point_tracker_;
  // The assist route: the pointer over the picture, its last position, the
  // marker stroke under way.
  AssistPointer assist_route_;
  // The picture has the phone's keyboard focus: a press on it gave it, a
  // text field that takes the keyboard takes it back.
  bool phone_focus_ = false;
  TouchCursorTextures touch_cursor_;
  std::optional<picture::Point> touch_cursor_at_;

  std::unique_ptr<PictureRoute> remote_;
  std::unique_ptr<PictureRoute> phone_;
  std::unique_ptr<PictureRoute> pointing_;
  std::unique_ptr<PictureRoute> assisting_;
};

}  // namespace quarn::remote_client
