#include "client/cmd/quarn-remote-client/placement.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "internal/base/log.h"

namespace quarn::remote_client {

namespace {

// The stored size in dp, when it is one a window may take.
std::optional<std::pair<int, int>> restoredSize(const windowstate::Placement& p) {
  const std::int64_t dpi = p.DPI <= kReferenceDPI ? kReferenceDPI : p.DPI;
  // 64 bits: a stored width near the int limit times 96 must not overflow.
  const std::int64_t width = std::int64_t{p.Width} * kReferenceDPI / dpi;
  const std::int64_t height = std::int64_t{p.Height} * kReferenceDPI / dpi;
  if (width < kPlacementMinWidthDp || height < kPlacementMinHeightDp) return std::nullopt;
  if (width > kPlacementMaxDp || height > kPlacementMaxDp) return std::nullopt;
  return std::pair{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace

std::string PlacementScope(bool computers, std::string_view identity, std::string_view target) {
  if (computers) return std::string(kComputersScope);
  if (!identity.empty()) return std::string(identity);
  return "target:" + std::string(target);
}

LinuxPlacement::LinuxPlacement(std::shared_ptr<preferences::WindowStore> store, base::Clock& clock)
    : store_(std::move(store)), clock_(clock) {}

void LinuxPlacement::Restore(std::string scope, const PlacementWindow& window) {
  scope_ = std::move(scope);
  if (!store_) return;
  auto loaded = store_->Placement(scope_);
  if (!loaded) {
    kWindowLog.Printf("placement load: {}", loaded.error());
    return;
  }
  if (!loaded->has_value()) return;
  const windowstate::Placement& stored = **loaded;
  if (auto size = restoredSize(stored)) {
    if (window.Resize) window.Resize(size->first, size->second);
    value_ = stored;
  }
  // The flag counts even when the size was refused.
  if (stored.Maximized) {
    restore_mode_ = toolkit::WindowMode::kMaximized;
    if (window.Maximize) window.Maximize();
  }
}

void LinuxPlacement::SetScope(std::string scope, const PlacementWindow& window) {
  if (scope == scope_) return;
  Save(true);
  Restore(std::move(scope), window);
}

void LinuxPlacement::OnConfigure(toolkit::WindowMode mode, int width_px, int height_px,
                                 base::SteadyTime now) {
  if (mode != toolkit::WindowMode::kWindowed && mode != toolkit::WindowMode::kMaximized) return;
  restore_mode_ = mode;
  value_.Maximized = mode == toolkit::WindowMode::kMaximized;
  if (mode == toolkit::WindowMode::kWindowed) {
    value_.Width = width_px;
    value_.Height = height_px;
  }
  dirty_ = true;
  at_ = now;
}

void LinuxPlacement::OnFrame(float pixels_per_dp, bool fullscreen, base::SteadyTime now) {
  if (!fullscreen && restore_mode_ == toolkit::WindowMode::kWindowed) {
    const double dpi = std::floor(static_cast<double>(pixels_per_dp) * kReferenceDPI);
    // A metric the toolkit could not measure leaves the last density.
    if (std::isfinite(dpi) && dpi >= 1 && dpi <= 1e6) value_.DPI = static_cast<int>(dpi);
  }
  Save(false, now);
}

void LinuxPlacement::Save(bool force) { Save(force, clock_.Now()); }

void LinuxPlacement::Save(bool force, base::SteadyTime now) {
  // Without a windowed size seen or loaded there is nothing worth keeping.
  if (!dirty_ || value_.Width == 0) return;
  if (!force && now - at_ < kPlacementDelay) return;
  if (store_) {
    if (auto st = store_->SavePlacement(scope_, value_); !st) {
      kWindowLog.Printf("placement save: {}", st.error());
    }
  }
  dirty_ = false;
}

std::optional<base::SteadyTime> LinuxPlacement::Due() const {
  // A change that Save would skip (no windowed size yet) plans no wake:
  // its time would stay in the past and the window would redraw forever.
  if (!dirty_ || value_.Width == 0) return std::nullopt;
  return at_ + kPlacementDelay;
}

}  // namespace quarn::remote_client
