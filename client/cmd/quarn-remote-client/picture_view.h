// The picture area of a window: the decoded frame on screen with its
// lossless tiles, the GPU renderer's life cycle or the software picture,
// the layout of the picture with one-to-one scrolling, its scroll bars,
// the mapping pointer input uses (the viewport) and the picture status
// card.
//
// Threading: main thread. The software picture's reducer works on a thread
// of its own and wakes the window when a reduction is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/graphics.h"
#include "client/cmd/quarn-remote-client/input_timing.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/picture_scroll.h"
#include "client/cmd/quarn-remote-client/software_picture.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/internal/control/viewport.h"
#include "client/internal/picture/layout.h"
#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/frame.h"
#include "internal/base/error.h"
#include "internal/exact/held.h"
#include "internal/preferences/window_store.h"
#include "internal/proto/message.h"

namespace quarn::remote_client {

// What the picture step reads of the rest of the window in a frame.
struct PictureInputs {
  FrameFacts Facts;
  // The window pointer, window pixels; (-1, -1): none.
  picture::Point Pointer{-1, -1};
  bool Captured = false;
  // Buttons held on the picture.
  std::uint8_t Buttons = 0;
  // The remote cursor to draw over the software picture as a viewport
  // places it.
  std::function<proto::CursorPos(const control::Viewport&)> CursorFor;
  // Queues a message on the session's sender (the pointer that follows
  // scrolling), behind the input already waiting there.
  std::function<void(proto::MessagePtr)> Send;
  // Full-screen edge panning rests while the settings or the AI panel is
  // open, and never acts over these areas (the full-screen bar and its
  // handle while they count).
  bool PanOff = false;
  std::vector<picture::Rect> PanExcluded;
};

class PictureView {
 public:
  // `new_renderer` makes the GPU renderer (the window's EGL objects when
  // empty); `settings` gives the scale mode (automatic without); `lost`
  // runs after the renderer was reset (the window then lets go of the input
  // and redials its session).
  PictureView(WindowContext& window, const LinuxOptions& options, NewRendererFunc new_renderer,
              std::shared_ptr<preferences::WindowStore> settings, std::function<void()> lost);
  PictureView(const PictureView&) = delete;
  PictureView& operator=(const PictureView&) = delete;

  // ---- the frame on screen
  bool FrameHeld() const { return frame_.has_value(); }
  const std::optional<viewer::Frame>& Frame() const { return frame_; }
  // A frame was taken at some point of the window's life.
  bool Decoded() const { return decoded_; }
  // Every turn with a session: a new configuration or a picture status
  // drops the old frame first (true then: the local pointer forgets the
  // old picture); then the newest frame is taken and the lossless tiles
  // and the software picture follow it.
  bool Follow(viewer::Connection& connection, const viewer::Stats& stats);
  // The held frame is reported to `connection` as dropped unshown.
  void CancelPendingFrame(viewer::Connection* connection);
  // Forgets the frame, its images and the software picture.
  void DropFrame();
  // A new session: no frame, fresh lossless tiles, no input timing.
  void SessionAttached();
  // The held lossless tiles when they belong to the held frame.
  exact::Held* HeldExact();
  // The presented-frame ring for input latency.
  LinuxInputTiming& InputTiming() { return input_timing_; }

  // ---- the renderer
  // The window's native view; an empty one is gone.
  void SetView(NativeView view) { view_ = view; }
  const NativeView& View() const { return view_; }
  // A session's picture can be drawn: the software path or a renderer.
  bool CanDraw() const;
  std::string RenderNode() const;
  const GraphicsState& Graphics() const { return graphics_; }
  // The frame's present step: makes the renderer when due, draws the
  // picture and `draw_ui` over it and reports a newly shown frame to
  // `connection`. True when the picture was presented; an error ends the
  // window.
  base::Result<bool> Present(const toolkit::FrameInfo& frame, const toolkit::DrawUI& draw_ui,
                             bool closing, viewer::Connection* connection);
  // A failed renderer goes: logged, counted and made again a second
  // later; then `lost` runs.
  void ResetRenderer(const base::Error& err);
  // The renderer goes with its counters kept (the view went, the window
  // closes).
  void DropRenderer();
  // The wake-up deadline of a renderer to be made again; none with one.
  std::optional<base::SteadyTime> RendererRetry() const;

  // ---- the frame steps
  // Step 9: lays the picture out, draws it (software path), maps the
  // pointer, follows scrolling and sets the pointer's shape. False when
  // there was no picture to lay out.
  bool Draw(const PictureInputs& in);
  void DrawScrollBars();
  // The picture status card of an attached session.
  void StatusCard(const viewer::Stats& stats, const FrameFacts& facts);

  // The picture's mapping for pointer input this frame and the previous
  // one's (the pointer that follows scrolling).
  control::Viewport& Viewport() { return viewport_; }
  const control::Viewport& Viewport() const { return viewport_; }
  PictureScroll& Scroll() { return scroll_; }
  const PictureScroll& Scroll() const { return scroll_; }
  SoftwarePicture& Software() { return cpu_; }
  // The scale mode: automatic, one to one, fit. The window's settings page
  // gives the choice in effect, which a failed save does not undo; the
  // stored preferences stand in until it is set.
  picture::LayoutMode ScaleMode() const;
  void SetScaleChoice(std::function<int()> scale) { scale_choice_ = std::move(scale); }

  // Window end: the reducer stops (a shrink under way finishes), the
  // textures go (GL context current).
  void StopReducer();
  void ReleaseTextures();

 private:
  void takeFrame(viewer::Connection& connection);
  bool takeExact(viewer::Connection& connection);
  void updateSoftwarePicture(viewer::Connection& connection);
  void resetSoftwarePicture();
  void drawSoftwarePicture(const CpuLayout& laid, picture::Point origin, const PictureInputs& in);
  base::Result<bool> render(const toolkit::FrameInfo& frame, const toolkit::DrawUI& draw_ui,
                            bool closing);
  void planGraphicsRetry(bool closing);
  // Makes the window's GL context current again (a closed renderer
  // releases it).
  void rebindGL();

  WindowContext& window_;
  const LinuxOptions options_;
  const NewRendererFunc new_renderer_;
  const std::shared_ptr<preferences::WindowStore> settings_;
  std::function<int()> scale_choice_;
  const std::function<void()> lost_;

  // The frame on screen and when it was taken; its images wrapped once for
  // the renderer; whether its presentation is still to be reported.
  std::optional<viewer::Frame> frame_;
  base::SteadyTime frame_at_{};
  PictureImages images_;
  bool present_pending_ = false;
  bool decoded_ = false;
  exact::Held exact_;
  LinuxInputTiming input_timing_;

  GraphicsState graphics_;
  NativeView view_;
  // The picture without the GPU renderer: the picture shown, its reducer
  // and their textures.
  SoftwarePicture cpu_;
  control::Viewport viewport_;
  control::Viewport previous_viewport_;
  PictureScroll scroll_;
};

}  // namespace quarn::remote_client
