/*
 * Turns each RenderFrame into an ordered series of backend calls: close retired images, upload and
 * convert the pictures, sync the exact cells, draw with the pointer, run the toolkit, present.
 * What was last converted, the shape in the cursor texture and the exact store in use are
 * remembered between frames, so unchanged parts are not uploaded again. Imported hardware images
 * stay retained while a slot shows them, then wait in a queue behind a fence until the GPU has
 * passed it. A failing step ends the frame before it is presented. Close gives up the backend,
 * after which Render reports a closed renderer.
 */
#include "client/internal/linuxgpu/renderer.h"

#include <algorithm>
#include <utility>

#include "client/internal/avcodec/limits.h"
#include "client/internal/linuxgpu/zq_graphics.h"

namespace quarn::linuxgpu {

namespace {

Box boxOf(const exact::Rect& r) { return Box{r.MinX, r.MinY, r.Dx(), r.Dy()}; }

// A format other than the two named ones is drawn as colour.
PointerKind kindOf(proto::CursorFormat format) {
  switch (format) {
    case proto::CursorFormat::kMonochrome:
      return PointerKind::kMonochrome;
    case proto::CursorFormat::kMaskedColor:
      return PointerKind::kMaskedColor;
    default:
      return PointerKind::kColor;
  }
}

// The control path checks shapes before they reach the window; a shape whose
// data does not cover its rows is still never handed to the GPU.
bool shapeFits(const proto::CursorShape& s) {
  if (s.Width == 0 || s.Height == 0) return false;
  const bool mono = s.Format == proto::CursorFormat::kMonochrome;
  // Monochrome rows hold one bit per pixel rounded up to whole bytes, the others four bytes per
  // pixel: a width of 33 needs a pitch of at least 5 or 132. An odd monochrome height is refused
  // because the rows must split into two masks of equal height.
  const std::size_t min_pitch = mono ? (std::size_t{s.Width} + 7) / 8 : std::size_t{s.Width} * 4;
  if (s.Pitch < min_pitch || (mono && s.Height % 2 != 0)) return false;
  return s.Data.size() >= std::size_t{s.Pitch} * s.Height;
}

}  // namespace

base::Result<std::unique_ptr<Renderer>> New(const WindowGL& gl, int width, int height) {
  auto backend = NewGLBackend(gl, width < 2 ? 1 : width, height < 2 ? 1 : height);
  if (!backend) return base::Fail("create EGL OpenGL ES 3 renderer");
  return std::make_unique<Renderer>(std::move(backend), gl.KeepCurrent);
}

void Commit(void* wl_display, void* wl_surface) {
  if (wl_display == nullptr || wl_surface == nullptr) return;
  zq_graphics_commit(wl_display, wl_surface);
}

// A null backend leaves the object in the same state as after Close. Otherwise the name and device
// are read first and the context is released last, unless the caller keeps it current.
Renderer::Renderer(std::unique_ptr<Backend> backend, bool keep_current)
    : backend_(std::move(backend)), keep_current_(keep_current) {
  if (!backend_) return;
  name_ = backend_->Name();
  render_node_ = backend_->Device();
  if (!keep_current_) backend_->Unlock();
}

base::Status Renderer::Render(int width, int height, const RenderFrame& frame,
                              const DrawToolkit& toolkit) {
  if (!backend_) return base::Fail(ErrRendererClosed);
  // Returns before the backend is touched, so changes in the exact store are not taken and wait
  // for the next frame with a size.
  if (width <= 0 || height <= 0) return base::Ok();
  if (!backend_->Begin(width, height)) return base::Fail(ErrDeviceLost);
  // The status is held back so that the context is released after a failed frame too.
  base::Status status = drawFrame(width, height, frame, toolkit);
  if (!keep_current_) backend_->Unlock();
  return status;
}

base::Status Renderer::drawFrame(int width, int height, const RenderFrame& frame,
                                 const DrawToolkit& toolkit) {
  // Runs before this frame can retire more images, so the queue is checked as the earlier frames
  // left it.
  if (auto s = collect(); !s) return s;
  if (frame.Main) {
    if (auto s = convert(frame); !s) return s;
    if (auto s = syncExact(frame.Held); !s) return s;
    DrawArgs args = pointerArgs(frame);
    args.ExactOn = frame.Held != nullptr && frame.Held->Count() > 0;
    if (args.ExactOn) {
      args.ExactX = frame.Held->Origin().X;
      args.ExactY = frame.Held->Origin().Y;
    }
    args.Destination = boxOf(frame.Display);
    args.Source = boxOf(frame.Source);
    args.Sharp = frame.Sharp;
    // An empty rectangle skips only the picture's draw; the toolkit still runs and the frame is
    // still presented.
    if (!frame.Display.Empty() && !frame.Source.Empty() && !backend_->Draw(args)) {
      return base::Fail("draw converted image");
    }
  }
  if (toolkit) {
    if (auto s = toolkit(width, height); !s) return s;
  }
  if (!backend_->Present()) return base::Fail(ErrDeviceLost);
  return base::Ok();
}

base::Status Renderer::convert(const RenderFrame& frame) {
  FrameImage* aux = frame.Aux.get();
  // Refinement needs the aux picture laid out over the main one's size.
  if (aux != nullptr &&
      (aux->Width() != frame.Main->Width() || aux->Height() != frame.Main->Height())) {
    aux = nullptr;
  }
  const std::shared_ptr<FrameImage> aux_used = aux != nullptr ? frame.Aux : nullptr;
  // Same pictures, already converted: the converted result is drawn again as it is. An aux of the
  // wrong size counts as no aux in this comparison.
  if (frame.Main == main_ && aux_used == aux_ && valid_) return base::Ok();
  // Set again only after Convert succeeds, so after a failure the next frame does not take the
  // early return above.
  valid_ = false;
  if (frame.Main != main_) {
    if (auto s = upload(0, *frame.Main); !s) return s;
  }
  if (aux != nullptr) {
    if (auto s = upload(1, *aux); !s) return s;
  } else {
    // No new aux arrives to replace the old one, so an image still imported in that slot is let go
    // here.
    retire(1);
  }
  if (!backend_->Convert(aux != nullptr)) return base::Fail("convert NV12 image");
  main_ = frame.Main;
  aux_ = aux_used;
  valid_ = true;
  return base::Ok();
}

DrawArgs Renderer::pointerArgs(const RenderFrame& frame) {
  DrawArgs args;
  const proto::CursorShape* shape = frame.Shape;
  // The position names its shape by hash. When the two disagree, no pointer is drawn rather than
  // one with the wrong picture or hotspot.
  if (shape == nullptr || !frame.Pointer.Visible || shape->Hash != frame.Pointer.ShapeHash ||
      !shapeFits(*shape)) {
    return args;
  }
  args.PointerShown = true;
  args.Kind = kindOf(shape->Format);
  // The backend's cursor texture is tracked by a single hash, so returning to an earlier shape
  // uploads it again.
  if (shape_ != shape->Hash) {
    backend_->Cursor(args.Kind, shape->Width, shape->Height, shape->Pitch, shape->Data.View());
    shape_ = shape->Hash;
  }
  // The monochrome data holds the AND mask above the XOR mask.
  const int height = args.Kind == PointerKind::kMonochrome ? shape->Height / 2 : shape->Height;
  // The hotspot, not the corner, sits on the pointer position: position (10, 20) with hotspot (1,
  // 2) puts the box at (9, 18).
  args.Pointer = Box{frame.Pointer.X - shape->HotspotX, frame.Pointer.Y - shape->HotspotY,
                     shape->Width, height};
  return args;
}

base::Status Renderer::upload(int slot, FrameImage& image) {
  // The slot's previous image is let go first, behind a fence placed after the draws that used it.
  retire(slot);
  if (image.Hardware()) {
    // The slot keeps its own retained image, closed separately from the caller's. If export or
    // import fails, it is closed at once and the NV12 path below is taken.
    auto retained = image.Retain();
    if (!retained) return base::Fail(retained.error());
    auto planes = (*retained)->DMA();
    if (planes && backend_->Upload(slot, image.Width(), image.Height(), nullptr, &*planes)) {
      active_[slot] = std::move(*retained);
      ++images_imported_;
      return base::Ok();
    }
    (*retained)->Close();
    ++import_fallbacks_;
  }
  auto bytes = image.NV12();
  if (!bytes) return base::Fail(bytes.error());
  const int w = image.Width();
  const int h = image.Height();
  // The checks run left to right, so the backend gets the bytes only when their count matches the
  // picture size.
  if (!avcodec::EvenPictureFits(w, h) || w < 2 || h < 2 ||
      bytes->size() != avcodec::NV12Size(w, h) ||
      !backend_->Upload(slot, w, h, bytes->data(), nullptr)) {
    return base::Fail("upload NV12 planes");
  }
  ++images_uploaded_;
  return base::Ok();
}

void Renderer::retire(int slot) {
  // Moving the image out empties the slot, so a second call does nothing. A slot filled from NV12
  // bytes holds no image and needs no fence.
  std::unique_ptr<FrameImage> image = std::move(active_[slot]);
  if (!image) return;
  const std::uint64_t fence = backend_->Fence();
  if (fence != 0) {
    retired_.push_back(Retired{std::move(image), fence});
    return;
  }
  // Without a fence to wait on, all GPU work is finished before the image is closed.
  backend_->Finish();
  image->Close();
}

base::Status Renderer::collect() {
  while (!retired_.empty()) {
    Retired& oldest = retired_.front();
    // Fences are taken oldest first, and the loop stops at the first that has not passed. Only
    // with more than kMaxRetired images queued does the wait block: with nine, the first wait
    // blocks, and if it succeeds the next does not.
    const int r = backend_->Wait(oldest.Fence, retired_.size() > kMaxRetired);
    if (r < 0) return base::Fail(ErrDeviceLost);
    if (r == 0) break;
    backend_->DeleteFence(oldest.Fence);
    oldest.Image->Close();
    retired_.pop_front();
  }
  if (retired_.size() > kMaxRetired) return base::Fail(ErrRetirementExceeded);
  return base::Ok();
}

base::Status Renderer::syncExact(exact::Held* held) {
  if (held == nullptr) return base::Ok();
  exact::HeldChanges changes = held->Changed();
  const exact::Grid grid = held->Grid();
  const int columns = grid.Width > 0 && grid.Height > 0 ? grid.Cols() : 0;
  const int rows = grid.Width > 0 && grid.Height > 0 ? grid.Rows() : 0;
  // New textures are needed after a reset, for another size or for another store, even when the
  // two stores have equal grids.
  if (changes.Reset || grid != exact_grid_ || held != exact_from_) {
    if (!backend_->Exact(grid.Width, grid.Height, columns, rows)) {
      // Forgetting the store makes the comparison above fail on the next frame, so the textures
      // are tried again.
      exact_grid_ = exact::Grid{};
      exact_from_ = nullptr;
      return base::Fail("create exact pixel textures");
    }
    exact_grid_ = grid;
    exact_from_ = held;
    // The new textures hold nothing of this store yet, so its whole area and all its cells count
    // as changed, whatever the store reported.
    changes.Changed = exact::Rect{0, 0, grid.Width, grid.Height};
    changes.CellsChanged = true;
  }
  if (columns == 0 || rows == 0) return base::Ok();
  const exact::Rect area = changes.Changed.Intersect(exact::Rect{0, 0, grid.Width, grid.Height});
  if (!area.Empty() && held->Count() > 0 && held->Keep && !held->Pixels().empty()) {
    if (!backend_->ExactPixels(boxOf(area), grid.Width, held->Pixels())) {
      return base::Fail("upload exact pixels");
    }
  }
  if (changes.CellsChanged) {
    const auto cells = held->Cells();
    // The backend gets one entry per cell, so the count must be columns times rows: 4 by 2, hence
    // 8, for a 200x100 grid of 64-pixel cells.
    if (cells.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) ||
        !backend_->ExactCells(cells)) {
      return base::Fail("upload exact cells");
    }
  }
  return base::Ok();
}

void Renderer::Close() {
  if (!backend_) return;
  // Fences can be deleted only with the context current. If it cannot be made current, those calls
  // are skipped, but the backend is still freed and the images are closed.
  if (backend_->Begin(1, 1)) {
    backend_->Finish();
    for (const Retired& r : retired_) backend_->DeleteFence(r.Fence);
  }
  backend_->Free();
  release();
  backend_.reset();
}

// Closes images without looking at their fences, so Close calls it only after its attempt to
// finish the GPU's work.
void Renderer::release() {
  for (auto& image : active_) {
    if (image) image->Close();
    image.reset();
  }
  for (Retired& r : retired_) r.Image->Close();
  retired_.clear();
  main_.reset();
  aux_.reset();
  valid_ = false;
  shape_.reset();
  exact_grid_ = exact::Grid{};
  exact_from_ = nullptr;
}

}  // namespace quarn::linuxgpu
