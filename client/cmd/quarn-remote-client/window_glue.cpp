/*
 * Keeps a window's mode, size, density and pointer in step with its OS window, and passes the same
 * values to the remembered placement. Requests such as the title and full screen go out through
 * the pointer that Opened stores; OnConfigure brings back what the desktop really did and
 * overwrites the local flags with it. FrameStart supplies the density, and WindowInput polls the
 * pointer and the two window keys. Before Opened runs, requests to the OS window are skipped and a
 * title is only remembered.
 */
#include "client/cmd/quarn-remote-client/window_glue.h"

#include <SDL.h>
#include <imgui.h>

#include <utility>

#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/window_texts.h"

namespace quarn::remote_client {

WindowGlue::WindowGlue(WindowContext& window, std::shared_ptr<preferences::WindowStore> settings)
    : window_(window),
      placement_(std::make_unique<LinuxPlacement>(std::move(settings), window.Clock())) {}

void WindowGlue::Opened(toolkit::Window* w, std::string scope) {
  // Must be set before the restore: placementWindow() copies this pointer into its callbacks.
  w_ = w;
  placement_->Restore(std::move(scope), placementWindow());
}

PlacementWindow WindowGlue::placementWindow() {
  toolkit::Window* w = w_;
  return PlacementWindow{
      [w](int width_dp, int height_dp) {
        if (w != nullptr) w->SetSize(width_dp, height_dp);
      },
      [w] {
        if (w != nullptr) w->SetMaximized(true);
      },
  };
}

void WindowGlue::PeerChanged(std::string scope) {
  placement_->Save(true);
  placement_->SetScope(std::move(scope), placementWindow());
}

void WindowGlue::SetTitle(std::string title) {
  title_ = std::move(title);
  if (w_ != nullptr) w_->SetTitle(title_);
}

void WindowGlue::SetFullscreen(bool on) {
  if (w_ == nullptr) return;
  w_->SetFullscreen(on);
  // The placement still knows the mode from before full screen, so a window that was maximized
  // needs this second request.
  if (!on && RestoreMode() == toolkit::WindowMode::kMaximized) w_->SetMaximized(true);
}

toolkit::WindowMode WindowGlue::RestoreMode() const { return placement_->RestoreMode(); }

void WindowGlue::ToggleFullscreen() {
  // Flips ahead of the desktop's report, so a second toggle before that report undoes the first;
  // OnConfigure then settles the flag.
  fullscreen_ = !fullscreen_;
  hint_at_ = {};
  if (fullscreen_) {
    last_reveal_ = window_.Now();
    hint_at_ = last_reveal_;
  }
  SetFullscreen(fullscreen_);
}

void WindowGlue::OnConfigure(const toolkit::Configuration& c) {
  const toolkit::WindowMode mode = c.Mode;
  fullscreen_ = mode == toolkit::WindowMode::kFullscreen;
  width_ = c.Width;
  height_ = c.Height;
  const std::string_view name = ModeName(mode);
  // Logs a change of mode only, so resizing within one mode stays quiet.
  if (name != logged_mode_) {
    kWindowLog.Printf("mode={} size={}x{}", name, c.Width, c.Height);
    logged_mode_ = std::string(name);
  }
  undecorated_ = !c.DesktopTitleBar;
  maximized_ = mode == toolkit::WindowMode::kMaximized;
  if (undecorated_ != last_undecorated_) {
    kWindowLog.Printf("desktop title bar: {}", !undecorated_);
    last_undecorated_ = undecorated_;
  }
  // The restore mode follows the windowed and maximized modes there.
  placement_->OnConfigure(mode, c.Width, c.Height, window_.Now());
}

void WindowGlue::FrameStart(const toolkit::FrameInfo& frame) {
  placement_->OnFrame(frame.Scale.PxPerDp, fullscreen_, window_.Now());
  metric_ = frame.Scale.PxPerDp;
}

bool WindowGlue::WindowInput(bool captured, bool details_open) {
  const ImGuiIO& io = ImGui::GetIO();
  // ImGui marks an absent mouse with a hugely negative position, which must not be cast to int.
  if (io.MousePos.x >= 0 && io.MousePos.y >= 0) {
    pointer_ = {static_cast<int>(io.MousePos.x), static_cast<int>(io.MousePos.y)};
  } else {
    pointer_ = {-1, -1};
  }
  if (io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper) return false;
  // While captured these keys belong to the remote computer; full screen
  // is then reached through the native shortcuts.
  bool close_details = false;
  for (const auto& [scancode, key] : {std::pair{SDL_SCANCODE_F11, WindowKey::kF11},
                                      std::pair{SDL_SCANCODE_ESCAPE, WindowKey::kEscape}}) {
    // The false turns key repeat off: holding F11 toggles once.
    if (!ImGui::IsKeyPressed(scancode, false)) continue;
    switch (WindowKeyAction(key, captured, details_open, fullscreen_)) {
      case KeyAction::kToggleFullscreen:
        ToggleFullscreen();
        break;
      case KeyAction::kCloseDetails:
        close_details = true;
        break;
      case KeyAction::kNone:
        break;
    }
  }
  return close_details;
}

}  // namespace quarn::remote_client
