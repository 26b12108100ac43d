/*
 * Carries Backend calls over to the C functions of zq_graphics, turning bools, spans and enums
 * into plain integers and pointers, and a result of 1 back into true. NewGLBackend makes the
 * native state from a window's EGL handles and hands it to a GLBackend, which owns it until Free.
 * Pointer shapes and exact pixels have their sizes checked here, before only a bare pointer goes
 * on.
 */
#include <utility>

#include "client/internal/linuxgpu/backend.h"
#include "client/internal/linuxgpu/zq_graphics.h"

namespace quarn::linuxgpu {

namespace {

class GLBackend final : public Backend {
 public:
  explicit GLBackend(ZQGraphics* g) : g_(g) {}
  ~GLBackend() override { Free(); }

  std::string Name() const override { return zq_graphics_name(g_); }
  std::string Device() const override { return zq_graphics_device(g_); }
  bool Begin(int width, int height) override { return zq_graphics_begin(g_, width, height) == 1; }
  void Unlock() override { zq_graphics_unlock(g_); }
  bool Upload(int slot, int width, int height, const std::uint8_t* nv12,
              const avcodec::DMAPlanes* planes) override {
    // The picture comes either from the bytes or from the two planes: once planes are given, nv12
    // is not passed on.
    if (planes == nullptr) return zq_graphics_upload(g_, slot, width, height, nv12, nullptr) == 1;
    ZQDMAPlanes c{};
    for (int i = 0; i < 2; ++i) {
      c.fd[i] = planes->FD[i];
      c.pitch[i] = planes->Pitch[i];
      c.offset[i] = planes->Offset[i];
      c.modifier[i] = planes->Modifier[i];
    }
    c.modifiers = planes->Modifiers ? 1 : 0;
    return zq_graphics_upload(g_, slot, width, height, nullptr, &c) == 1;
  }
  bool Convert(bool aux) override { return zq_graphics_convert(g_, aux ? 1 : 0) == 1; }
  void Cursor(PointerKind kind, int width, int height, int pitch,
              std::span<const std::uint8_t> data) override {
    // The C call gets no length, so a shape with too few bytes is dropped here; pitch 8 and height
    // 2 need 16.
    if (data.size() < static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height)) return;
    zq_graphics_cursor(g_, static_cast<std::int32_t>(kind), width, height, pitch, data.data());
  }
  bool Exact(int width, int height, int columns, int rows) override {
    return zq_graphics_exact(g_, width, height, columns, rows) == 1;
  }
  bool ExactPixels(Box rect, int row_length, std::span<const std::uint8_t> pixels) override {
    // The width is compared with row_length first, so the subtraction cannot go negative. With
    // rows of 8, a box 8 wide must start at X 0.
    if (rect.W < 1 || rect.H < 1 || rect.X < 0 || rect.Y < 0 || row_length < rect.W ||
        rect.X > row_length - rect.W) {
      return false;
    }
    // The last row counts only up to the box's right edge. An 8 x 8 box at (0, 0) with rows of 8
    // needs (7 * 8 + 8) * 4 = 256 bytes; at Y 4 it needs 384.
    const std::size_t need =
        (static_cast<std::size_t>(rect.Y + rect.H - 1) * static_cast<std::size_t>(row_length) +
         static_cast<std::size_t>(rect.X + rect.W)) *
        4;
    if (pixels.size() < need) return false;
    return zq_graphics_exact_pixels(g_, rect.X, rect.Y, rect.W, rect.H, row_length,
                                    pixels.data()) == 1;
  }
  bool ExactCells(std::span<const std::uint8_t> cells) override {
    return zq_graphics_exact_cells(g_, cells.data()) == 1;
  }
  bool Draw(const DrawArgs& a) override {
    return zq_graphics_draw(g_, a.Destination.X, a.Destination.Y, a.Destination.W, a.Destination.H,
                            a.Source.X, a.Source.Y, a.Source.W, a.Source.H, a.PointerShown ? 1 : 0,
                            a.Pointer.X, a.Pointer.Y, a.Pointer.W, a.Pointer.H,
                            static_cast<std::int32_t>(a.Kind), a.ExactOn ? 1 : 0, a.ExactX,
                            a.ExactY, a.Sharp ? 1 : 0) == 1;
  }
  std::uint64_t Fence() override { return zq_graphics_fence(); }
  int Wait(std::uint64_t fence, bool block) override {
    return zq_graphics_wait(fence, block ? 1 : 0);
  }
  void DeleteFence(std::uint64_t fence) override { zq_graphics_delete_fence(fence); }
  void Finish() override { zq_graphics_finish(); }
  bool Present() override { return zq_graphics_present(g_) == 1; }
  // g_ is cleared as it is handed over, so a second Free, or the destructor after one, passes null
  // instead of releasing the state twice.
  void Free() override { zq_graphics_free(std::exchange(g_, nullptr)); }

  ZQGraphics* Handle() { return g_; }

 private:
  ZQGraphics* g_;
};

}  // namespace

std::unique_ptr<Backend> NewGLBackend(const WindowGL& gl, int width, int height) {
  ZQGraphics* g = zq_graphics_new(gl.Display, gl.Surface, gl.Context, width, height);
  if (g == nullptr) return nullptr;
  return std::make_unique<GLBackend>(g);
}

PassInfo LastPasses(Backend& gl_backend) {
  // Another kind of Backend has no native handle to ask and gets a default PassInfo.
  auto* b = dynamic_cast<GLBackend*>(&gl_backend);
  if (b == nullptr) return {};
  PassInfo info;
  std::int32_t w = 0;
  std::int32_t h = 0;
  info.Passes = zq_graphics_last_passes(b->Handle(), &w, &h);
  info.Width = w;
  info.Height = h;
  return info;
}

}  // namespace quarn::linuxgpu
