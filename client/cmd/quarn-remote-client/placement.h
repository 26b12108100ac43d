// Window placement: each window remembers its size and whether it was
// maximized, under the Computers window's scope or under the remote
// computer's, and comes back with them the next time.
//
// Threading: one tracker per window, used only by that window's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/internal/toolkit/toolkit.h"
#include "internal/base/clock.h"
#include "internal/preferences/window_store.h"
#include "internal/windowstate/placement.h"

namespace quarn::remote_client {

// A placement is written at the earliest this long after its last change, so
// a burst of resizes is written once.
inline constexpr std::chrono::milliseconds kPlacementDelay{300};
// Sizes a restored window may take, in dp: at least the window's minimum.
inline constexpr int kPlacementMinWidthDp = 760;
inline constexpr int kPlacementMinHeightDp = 520;
inline constexpr int kPlacementMaxDp = 16384;
// The density at which one dp is one pixel.
inline constexpr int kReferenceDPI = 96;

inline constexpr std::string_view kComputersScope = "computers";

// The scope of a window's placement: "computers" for the Computers window;
// for a session window its remote identity as far as known ("key:…" or
// "debug-address:…"), else "target:" and the address it was opened for.
std::string PlacementScope(bool computers, std::string_view identity, std::string_view target);

// What restoring asks of the OS window.
struct PlacementWindow {
  std::function<void(int width_dp, int height_dp)> Resize;
  std::function<void()> Maximize;
};

// The placement of one window: its scope, the record being tracked and its
// pending write.
class LinuxPlacement {
 public:
  // `store` may be null (nothing is loaded or saved).
  LinuxPlacement(std::shared_ptr<preferences::WindowStore> store, base::Clock& clock);

  // Takes `scope` and applies the placement stored under it: its size in dp
  // when within the limits, and maximized when it was. A load error is
  // logged and leaves the window as it is.
  void Restore(std::string scope, const PlacementWindow& window);
  // A new identity: saves at once under the old scope, then restores under
  // the new one. Nothing happens when the scope stays the same.
  void SetScope(std::string scope, const PlacementWindow& window);
  const std::string& Scope() const { return scope_; }

  // A configuration of the window: full screen and minimized are ignored;
  // windowed and maximized become the restore mode, and a windowed size in
  // pixels is remembered.
  void OnConfigure(toolkit::WindowMode mode, int width_px, int height_px, base::SteadyTime now);
  // Every frame: the density of a windowed window is noted, then the
  // placement is saved when due.
  void OnFrame(float pixels_per_dp, bool fullscreen, base::SteadyTime now);

  // Writes the placement when it changed: at once when forced, else only
  // once kPlacementDelay has passed since the last change. A write error is
  // logged; the change counts as saved either way.
  void Save(bool force);
  void Save(bool force, base::SteadyTime now);

  // When the pending change is due to be written, for the window's wake-up;
  // nothing when there is none or when it would not be written.
  std::optional<base::SteadyTime> Due() const;

  // The mode to go back to when leaving full screen (windowed or maximized).
  toolkit::WindowMode RestoreMode() const { return restore_mode_; }
  const windowstate::Placement& Value() const { return value_; }
  bool Dirty() const { return dirty_; }

 private:
  std::shared_ptr<preferences::WindowStore> store_;
  base::Clock& clock_;
  std::string scope_;
  windowstate::Placement value_;
  bool dirty_ = false;
  base::SteadyTime at_{};
  toolkit::WindowMode restore_mode_ = toolkit::WindowMode::kWindowed;
};

}  // namespace quarn::remote_client
