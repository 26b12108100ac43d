// A small window of its own that the GUI host opens and steps on the main
// thread beside the viewer windows: the AI login approvals, the secret
// window. The host hands it its OS window's events; only the redraws it was
// given may be called from other threads.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/title_bar.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

// What a hosted window asks of its OS window (main thread), beyond the
// title bar's actions.
class PromptWindowActions : public toolkit::WindowActions {
 public:
  // Window systems that cannot place or raise windows (a Wayland
  // compositor) ignore these.
  virtual void Centre() = 0;
  virtual void Raise() = 0;
};

// One frame of a hosted window.
struct HostedFrame {
  PromptWindowActions& Window;
  const toolkit::FrameInfo& Info;
  // The key presses and releases since the last frame, in order.
  std::span<const toolkit::KeyEvent> Keys;
};

class HostedWindow {
 public:
  virtual ~HostedWindow() = default;
  virtual toolkit::WindowOptions Options() const = 0;
  // The OS window is open: `redraw` asks for a frame now, `redraw_at` for
  // one at a time; both thread-safe, harmless once the window is gone.
  virtual void Opened(std::function<void()> redraw,
                      std::function<void(toolkit::TimePoint)> redraw_at) = 0;
  virtual void Configured(const toolkit::Configuration& c) = 0;
  virtual void Viewed(const toolkit::ViewEvent& view, PromptWindowActions& window) = 0;
  // Draws into the current full-window ImGui window.
  virtual void Step(const HostedFrame& frame) = 0;
  // The OS window is gone (or never opened); `err` when it ended with one.
  virtual void Destroyed(const std::optional<base::Error>& err) = 0;
};

}  // namespace quarn::remote_client
