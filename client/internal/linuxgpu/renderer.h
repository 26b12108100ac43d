// Draws a session window's picture on the GPU: the main decoded image (refined
// to full colour by the auxiliary image when there is one), the lossless
// cells held over it and the remote pointer, then the toolkit's drawing on
// top, and presents the frame with one buffer swap.
//
// The renderer draws with the window's own EGL display, surface and context:
// the window toolkit made them and keeps owning them. A Renderer belongs to
// the window's thread; New, Render and Close make the context current there
// and, unless WindowGL::KeepCurrent is set, release it before returning.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/internal/linuxgpu/backend.h"
#include "client/internal/linuxgpu/frame_image.h"
#include "internal/base/error.h"
#include "internal/exact/geometry.h"
#include "internal/exact/grid.h"
#include "internal/exact/held.h"
#include "internal/proto/core_messages.h"

namespace quarn::linuxgpu {

// The device-lost class: the context cannot be made current, the swap or a
// fence wait failed. The owner closes the renderer and makes a new one.
inline const base::Error ErrDeviceLost{"GPU device lost"};
inline const base::Error ErrRendererClosed{"renderer closed"};
inline const base::Error ErrRetirementExceeded{"GPU image retirement exceeded its bounded wait"};

// Retired images waited for without blocking; beyond them each fence wait
// blocks for at most 50 ms.
inline constexpr std::size_t kMaxRetired = 8;

// What the window passes for one frame.
struct RenderFrame {
  std::shared_ptr<FrameImage> Main;
  // Only together with Main; one of another size than Main is not used.
  std::shared_ptr<FrameImage> Aux;
  // Where the picture goes, in window pixels from the top left.
  exact::Rect Display;
  // The part of the decoded picture that fills Display.
  exact::Rect Source;
  // X and Y in the coordinates of Source's picture.
  proto::CursorPos Pointer;
  // The current shape, validated by the control path; must outlive Render.
  const proto::CursorShape* Shape = nullptr;
  // The exact store to overlay; its changes are taken by Render.
  exact::Held* Held = nullptr;
  // Two-pass resampling when the picture is reduced.
  bool Sharp = false;
};

// Draws the toolkit's operation list of the frame into the default
// framebuffer at the window size, over the picture.
using DrawToolkit = std::function<base::Status(int width, int height)>;

class Renderer;

// A renderer on the window's EGL objects. Error "create EGL OpenGL ES 3
// renderer" when the drawing program cannot be made on them.
base::Result<std::unique_ptr<Renderer>> New(const WindowGL& gl, int width, int height);

// Commits the Wayland surface (wl_surface*) and flushes its display
// (wl_display*) without drawing, for frames drawn without a renderer.
// Nothing when either is null.
void Commit(void* wl_display, void* wl_surface);

class Renderer {
 public:
  // Over any backend; New gives the native one.
  explicit Renderer(std::unique_ptr<Backend> backend, bool keep_current = false);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() { Close(); }

  // "vendor / renderer" of OpenGL ES.
  const std::string& Name() const { return name_; }
  // The DRM render node that draws; empty when EGL does not tell.
  const std::string& RenderNode() const { return render_node_; }
  std::uint64_t ImagesImported() const { return images_imported_; }
  std::uint64_t ImagesUploaded() const { return images_uploaded_; }
  std::uint64_t ImportFallbacks() const { return import_fallbacks_; }

  // Draws and presents one frame at width x height; nothing at all when
  // either is 0 or less. Without Main the window shows the background with
  // the toolkit's drawing over it.
  base::Status Render(int width, int height, const RenderFrame& frame,
                      const DrawToolkit& toolkit = {});
  // Releases everything; the images still held are closed. Again: nothing.
  void Close();

  // The backend, for inspection in tests; null once closed.
  Backend* Native() { return backend_.get(); }

 private:
  struct Retired {
    std::unique_ptr<FrameImage> Image;
    std::uint64_t Fence = 0;
  };

  base::Status drawFrame(int width, int height, const RenderFrame& frame,
                         const DrawToolkit& toolkit);
  base::Status convert(const RenderFrame& frame);
  DrawArgs pointerArgs(const RenderFrame& frame);
  base::Status upload(int slot, FrameImage& image);
  void retire(int slot);
  base::Status collect();
  base::Status syncExact(exact::Held* held);
  void release();

  std::unique_ptr<Backend> backend_;
  bool keep_current_ = false;
  std::string name_;
  std::string render_node_;
  std::uint64_t images_imported_ = 0;
  std::uint64_t images_uploaded_ = 0;
  std::uint64_t import_fallbacks_ = 0;
  // Per slot (0 main, 1 aux): the retained image whose DMA-BUF planes the
  // slot's textures show.
  std::array<std::unique_ptr<FrameImage>, 2> active_;
  std::deque<Retired> retired_;
  // The images last converted, kept for identity only: while referenced
  // here, no later image can compare equal to them.
  std::shared_ptr<FrameImage> main_;
  std::shared_ptr<FrameImage> aux_;
  std::optional<std::uint64_t> shape_;
  bool valid_ = false;
  exact::Grid exact_grid_;
  const exact::Held* exact_from_ = nullptr;
};

}  // namespace quarn::linuxgpu
