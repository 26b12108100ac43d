/*
 * Creates, drops and recreates a window's renderer, with the state between calls held in the
 * caller's GraphicsState. EnsureRenderer fills the empty slot; ResetRenderer empties it through
 * Drop and sets the time before which EnsureRenderer does nothing. ReductionFor stands apart and
 * picks the drawing quality from a frame's age. The current time is passed in, so nothing here
 * reads a clock.
 */
#include "client/cmd/quarn-remote-client/graphics.h"

#include <utility>

#include "internal/base/log.h"

namespace quarn::remote_client {

namespace {

const base::Logger kRenderLog{"RENDER"};

class GPURenderer final : public PictureRenderer {
 public:
  explicit GPURenderer(std::unique_ptr<linuxgpu::Renderer> r) : r_(std::move(r)) {}
  std::string Name() const override { return r_->Name(); }
  std::string RenderNode() const override { return r_->RenderNode(); }
  std::uint64_t ImagesImported() const override { return r_->ImagesImported(); }
  std::uint64_t ImagesUploaded() const override { return r_->ImagesUploaded(); }
  std::uint64_t ImportFallbacks() const override { return r_->ImportFallbacks(); }
  base::Status Render(int width, int height, const linuxgpu::RenderFrame& frame,
                      const linuxgpu::DrawToolkit& toolkit) override {
    return r_->Render(width, height, frame, toolkit);
  }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<linuxgpu::Renderer> r_;
};

}  // namespace

base::Result<std::unique_ptr<PictureRenderer>> NewGPURenderer(const linuxgpu::WindowGL& gl,
                                                              int width, int height) {
  auto r = linuxgpu::New(gl, width, height);
  if (!r) return base::Fail(r.error());
  return std::make_unique<GPURenderer>(std::move(*r));
}

void PictureImages::Close() {
  if (Main) Main->Close();
  if (Aux) Aux->Close();
  Main.reset();
  Aux.reset();
}

// Counters are read before Close and Graphics is emptied last, so a second call adds nothing
// twice.
void GraphicsState::Drop() {
  if (!Graphics) return;
  Imported += Graphics->ImagesImported();
  Uploaded += Graphics->ImagesUploaded();
  ImportFallbacks += Graphics->ImportFallbacks();
  Graphics->Close();
  Graphics.reset();
}

base::Status EnsureRenderer(GraphicsState& g, bool closing, base::SteadyTime now,
                            const NewRendererFunc& make, int width, int height) {
  // Ok does not mean a renderer exists: g.Graphics stays null while closing or waiting for the
  // retry time.
  if (g.Graphics || closing || now < g.GraphicsRetry) return base::Ok();
  auto made = make ? make(width, height)
                   : base::Result<std::unique_ptr<PictureRenderer>>(base::Fail("no GPU renderer"));
  if (!made) {
    // A renderer that never worked is not retried: the window ends.
    if (g.GraphicsFailures == 0) return base::Fail(made.error());
    ++g.GraphicsFailures;
    g.GraphicsRetry = now + kGraphicsRetryDelay;
    kRenderLog.Printf("{}", made.error().Message());
    if (g.GraphicsFailures > kMaxGraphicsFailures) return base::Fail(made.error());
    return base::Ok();
  }
  // GraphicsFailures is left as it is, so losing this renderer too still counts towards the limit.
  g.Graphics = std::move(*made);
  g.RendererName = g.Graphics->Name();
  kRenderLog.Printf("{}", g.RendererName);
  return base::Ok();
}

void ResetRenderer(GraphicsState& g, const base::Error& err, base::SteadyTime now) {
  kRenderLog.Printf("{}; recreating graphics", err.Message());
  g.Drop();
  // A count above zero makes EnsureRenderer retry a failed creation instead of ending the window
  // at once.
  ++g.GraphicsFailures;
  ++g.GraphicsRecreations;
  g.GraphicsRetry = now + kGraphicsRetryDelay;
}

Reduction ReductionFor(bool bilinear_fit, base::SteadyTime frame_at, base::SteadyTime now) {
  Reduction r;
  r.Sharp = !bilinear_fit;
  // A frame 149 ms old is drawn unsharp with RedrawAt 1 ms ahead; at exactly 150 ms it is sharp
  // and needs no redraw.
  if (r.Sharp && now - frame_at < kReductionDelay) {
    r.Sharp = false;
    r.RedrawAt = frame_at + kReductionDelay;
  }
  return r;
}

}  // namespace quarn::remote_client
