// The drawing operations the renderer drives: the native layer on a real EGL
// context, or a fake that records calls in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "client/internal/avcodec/image.h"

namespace quarn::linuxgpu {

// A rectangle by origin and size, in pixels from the top left.
struct Box {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// Pointer kinds of the drawing program.
enum class PointerKind : std::int32_t {
  kColor = 1,
  kMaskedColor = 2,
  kMonochrome = 3,
};

struct DrawArgs {
  Box Destination;  // window pixels
  Box Source;       // decoded-picture pixels
  bool PointerShown = false;
  Box Pointer;  // decoded-picture pixels
  PointerKind Kind = PointerKind::kColor;
  bool ExactOn = false;
  int ExactX = 0;
  int ExactY = 0;
  bool Sharp = false;
};

// Each call maps to one function of the native layer and reports as it does
// (true for its 1). Fences are opaque 64-bit handles, 0 for none.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string Name() const = 0;
  virtual std::string Device() const = 0;
  virtual bool Begin(int width, int height) = 0;
  virtual void Unlock() = 0;
  // Exactly one of nv12 (width x height x 3/2 bytes) and planes is given.
  virtual bool Upload(int slot, int width, int height, const std::uint8_t* nv12,
                      const avcodec::DMAPlanes* planes) = 0;
  virtual bool Convert(bool aux) = 0;
  virtual void Cursor(PointerKind kind, int width, int height, int pitch,
                      std::span<const std::uint8_t> data) = 0;
  virtual bool Exact(int width, int height, int columns, int rows) = 0;
  // `pixels` holds whole rows of row_length RGBA pixels covering the rectangle.
  virtual bool ExactPixels(Box rect, int row_length, std::span<const std::uint8_t> pixels) = 0;
  virtual bool ExactCells(std::span<const std::uint8_t> cells) = 0;
  virtual bool Draw(const DrawArgs& args) = 0;
  virtual std::uint64_t Fence() = 0;
  // 1 signalled, 0 not yet, -1 failed.
  virtual int Wait(std::uint64_t fence, bool block) = 0;
  virtual void DeleteFence(std::uint64_t fence) = 0;
  virtual void Finish() = 0;
  virtual bool Present() = 0;
  // Releases the backend's own objects; the renderer calls it once.
  virtual void Free() = 0;
};

// The window's EGL objects that the renderer draws with (EGLDisplay,
// EGLSurface, EGLContext); the window keeps owning them.
struct WindowGL {
  void* Display = nullptr;
  void* Surface = nullptr;
  void* Context = nullptr;
  // Leave the context current after each renderer call, for a toolkit that
  // caches which context it made current (SDL does).
  bool KeepCurrent = false;
};

// The native layer on the window's context; null when it cannot be made.
// The context is left current on success.
std::unique_ptr<Backend> NewGLBackend(const WindowGL& gl, int width, int height);

// How the native layer ran its last draw: passes (1 or 2, 0 before any) and
// the intermediate size of a two-pass draw. Only for a NewGLBackend backend.
struct PassInfo {
  int Passes = 0;
  int Width = 0;
  int Height = 0;
};
PassInfo LastPasses(Backend& gl_backend);

}  // namespace quarn::linuxgpu
