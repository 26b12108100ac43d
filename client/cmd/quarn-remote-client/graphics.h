// The GPU renderer of a window and its life cycle: created on a frame once
// the native view exists, recreated one second after a failure, and given up
// (the window ends) when it fails more than twice in a row.
//
// The renderer sits behind PictureRenderer so the rules run in tests with a
// fake; NewGPURenderer is the real one over client/internal/linuxgpu.
// Everything here runs on the window's loop (main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/internal/linuxgpu/backend.h"
#include "client/internal/linuxgpu/frame_image.h"
#include "client/internal/linuxgpu/renderer.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

// Pause before a renderer is made again after a failure.
inline constexpr std::chrono::seconds kGraphicsRetryDelay{1};
// More consecutive failures than this end the window.
inline constexpr int kMaxGraphicsFailures = 2;
// A new frame is drawn without the high-quality reduction for this long.
inline constexpr std::chrono::milliseconds kReductionDelay{150};

// The window's native Wayland view; all empty when it is gone.
struct NativeView {
  void* Display = nullptr;   // wl_display*
  void* Surface = nullptr;   // wl_surface*
  void* Toplevel = nullptr;  // xdg_toplevel*
  bool Valid() const { return Display != nullptr || Surface != nullptr || Toplevel != nullptr; }
};

class PictureRenderer {
 public:
  virtual ~PictureRenderer() = default;
  virtual std::string Name() const = 0;
  // The DRM render node that draws; empty when unknown.
  virtual std::string RenderNode() const = 0;
  virtual std::uint64_t ImagesImported() const = 0;
  virtual std::uint64_t ImagesUploaded() const = 0;
  virtual std::uint64_t ImportFallbacks() const = 0;
  // Draws the picture, then the toolkit's drawing, and presents.
  virtual base::Status Render(int width, int height, const linuxgpu::RenderFrame& frame,
                              const linuxgpu::DrawToolkit& toolkit) = 0;
  virtual void Close() = 0;
};

// Makes a renderer at the window size (pixels).
using NewRendererFunc =
    std::function<base::Result<std::unique_ptr<PictureRenderer>>(int width, int height)>;

// The linuxgpu renderer on the window's EGL objects.
base::Result<std::unique_ptr<PictureRenderer>> NewGPURenderer(const linuxgpu::WindowGL& gl,
                                                              int width, int height);

// Decoded images of the held frame, wrapped once so the renderer knows a
// picture it has already converted.
struct PictureImages {
  std::shared_ptr<linuxgpu::FrameImage> Main;
  std::shared_ptr<linuxgpu::FrameImage> Aux;
  void Close();
};

// The renderer group of the window state.
struct GraphicsState {
  std::unique_ptr<PictureRenderer> Graphics;
  base::SteadyTime GraphicsRetry{};
  int GraphicsFailures = 0;
  std::string RendererName;
  std::uint64_t Imported = 0;
  std::uint64_t Uploaded = 0;
  std::uint64_t ImportFallbacks = 0;
  // Only grows.
  int GraphicsRecreations = 0;

  // Adds the renderer's counters to the window's, closes it and forgets it.
  void Drop();
};

// Makes the renderer when none exists, the window is not closing and `now`
// is not before GraphicsRetry. A failure ends the window (the error is
// returned) when it is the first; after earlier failures it is logged,
// retried a second later, and returned once failures exceed two.
base::Status EnsureRenderer(GraphicsState& g, bool closing, base::SteadyTime now,
                            const NewRendererFunc& make, int width, int height);

// The renderer counters part of a reset: logs "[RENDER] <err>; recreating
// graphics", drops the renderer, counts the failure and the recreation, and
// retries a second later. The window then ends its session.
void ResetRenderer(GraphicsState& g, const base::Error& err, base::SteadyTime now);

// Whether to draw with the high-quality reduction now; when the frame is
// newer than kReductionDelay, not yet, and `redraw_at` is when to draw it
// again.
struct Reduction {
  bool Sharp = false;
  std::optional<base::SteadyTime> RedrawAt;
};
Reduction ReductionFor(bool bilinear_fit, base::SteadyTime frame_at, base::SteadyTime now);

}  // namespace quarn::remote_client
