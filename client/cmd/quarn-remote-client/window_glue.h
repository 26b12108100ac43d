// The glue between a window and its OS window: the title, full screen and
// the mode to return to, the desktop's configuration reports, the
// remembered placement, the window pointer and the window-level keys (F11,
// Escape), and the diagnostic run's full-screen cycle.
//
// Threading: main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/placement.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/internal/picture/rect.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

inline constexpr int kWindowWidthDp = 1200;
inline constexpr int kWindowHeightDp = 800;
inline constexpr int kWindowMinWidthDp = 760;
inline constexpr int kWindowMinHeightDp = 520;

class WindowGlue {
 public:
  WindowGlue(WindowContext& window, std::shared_ptr<preferences::WindowStore> settings);

  // The OS window once it opened; placement is restored under `scope`.
  void Opened(toolkit::Window* w, std::string scope);

  void SetTitle(std::string title);
  const std::string& Title() const { return title_; }
  // Full screen, or back to the restore mode.
  void SetFullscreen(bool on);
  void ToggleFullscreen();
  bool Fullscreen() const { return fullscreen_; }
  // The mode leaving full screen returns to: the placement's, which follows
  // the windowed and maximized configurations and a restored maximized
  // placement.
  toolkit::WindowMode RestoreMode() const;
  // Whether the desktop draws no title bar; whether the window is
  // maximized.
  bool Undecorated() const { return undecorated_; }
  bool Maximized() const { return maximized_; }
  const std::string& LoggedMode() const { return logged_mode_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  float Metric() const { return metric_; }

  // A configuration report of the desktop.
  void OnConfigure(const toolkit::Configuration& c);
  // The frame's start: the placement's density and due save, the metric.
  void FrameStart(const toolkit::FrameInfo& frame);
  // Frame step 6: the window pointer; F11 and Escape (when the input is not
  // captured) toggle full screen, except that Escape with the Computers
  // page's details view open (`details_open`) only asks for it to be
  // closed: true then.
  bool WindowInput(bool captured, bool details_open);
  // The window pointer, window pixels; (-1, -1) outside the window.
  picture::Point Pointer() const { return pointer_; }

  // The full-screen bar shows again from now; the leave hint's start.
  void Reveal() { last_reveal_ = window_.Now(); }
  base::SteadyTime LastReveal() const { return last_reveal_; }
  base::SteadyTime HintAt() const { return hint_at_; }

  LinuxPlacement& Placement() { return *placement_; }
  const LinuxPlacement& Placement() const { return *placement_; }
  // A new session identity takes its own placement: saved at once under
  // the old scope, restored under the new one.
  void PeerChanged(std::string scope);

 private:
  PlacementWindow placementWindow();

  WindowContext& window_;
  std::unique_ptr<LinuxPlacement> placement_;
  toolkit::Window* w_ = nullptr;
  std::string title_;
  bool fullscreen_ = false;
  bool undecorated_ = false;
  bool maximized_ = false;
  bool last_undecorated_ = false;
  std::string logged_mode_;
  int width_ = 0;
  int height_ = 0;
  float metric_ = 1;
  picture::Point pointer_{-1, -1};
  base::SteadyTime last_reveal_{};
  base::SteadyTime hint_at_{};
};

}  // namespace quarn::remote_client
