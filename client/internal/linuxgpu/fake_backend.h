// A Backend that records what the renderer asks of it, and pictures that the
// tests make from bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/internal/linuxgpu/backend.h"
#include "client/internal/linuxgpu/frame_image.h"

namespace quarn::linuxgpu::testing {

// Shared between a FakeBackend and the test, so it outlives the renderer.
struct FakeGPU {
  // Appended only when Upload succeeds, so a refused import leaves no entry. Import tells whether
  // planes were passed.
  struct UploadCall {
    int Slot = 0;
    int Width = 0;
    int Height = 0;
    bool Import = false;
  };
  struct CursorCall {
    PointerKind Kind = PointerKind::kColor;
    int Width = 0;
    int Height = 0;
    int Pitch = 0;
  };
  struct ExactCall {
    int Width = 0;
    int Height = 0;
    int Columns = 0;
    int Rows = 0;
  };

  // Behaviour.
  bool BeginWorks = true;
  // Affects only uploads that pass planes; uploads from bytes succeed either way, so a test can
  // refuse the import and still see the copy that replaces it.
  bool ImportWorks = true;
  // Wait answers 1 or 0 from this alone, even when asked to block, so clearing it makes blocking
  // waits come back unsignalled too.
  bool FencesSignal = true;
  // Without fences a retired image waits for all GL work instead.
  bool FencesMade = true;
  bool PresentWorks = true;
  bool ConvertWorks = true;
  bool DrawWorks = true;
  bool ExactWorks = true;
  bool ExactPixelsWork = true;
  bool ExactCellsWork = true;

  // Record.
  std::vector<UploadCall> Uploads;
  std::vector<bool> Converts;
  std::vector<CursorCall> Cursors;
  std::vector<ExactCall> Exacts;
  std::vector<Box> ExactPixels;
  int ExactCells = 0;
  std::vector<DrawArgs> Draws;
  // Starts at 1 because Fence answers 0 when it makes none.
  std::uint64_t NextFence = 1;
  std::vector<std::pair<std::uint64_t, bool>> Waits;  // fence, blocking
  std::vector<std::uint64_t> DeletedFences;
  int Finishes = 0;
  int Presents = 0;
  int Begins = 0;
  int Unlocks = 0;
  // Counts calls, not releases: a second Free on the same backend raises it again.
  int Frees = 0;
};

// Begin, Convert, Draw, Present and the exact calls are recorded before their switch is read, so a
// failed one still shows in the record; a refused import does not. Nothing is rendered, and the
// switches are read at each call, so a test may flip them between frames.
class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeGPU> gpu) : gpu_(std::move(gpu)) {}

  std::string Name() const override { return "Fake / GPU"; }
  std::string Device() const override { return "/dev/dri/renderD128"; }
  bool Begin(int, int) override {
    ++gpu_->Begins;
    return gpu_->BeginWorks;
  }
  void Unlock() override { ++gpu_->Unlocks; }
  bool Upload(int slot, int width, int height, const std::uint8_t*,
              const avcodec::DMAPlanes* planes) override {
    if (planes != nullptr && !gpu_->ImportWorks) return false;
    gpu_->Uploads.push_back({slot, width, height, planes != nullptr});
    return true;
  }
  bool Convert(bool aux) override {
    gpu_->Converts.push_back(aux);
    return gpu_->ConvertWorks;
  }
  void Cursor(PointerKind kind, int width, int height, int pitch,
              std::span<const std::uint8_t>) override {
    gpu_->Cursors.push_back({kind, width, height, pitch});
  }
  bool Exact(int width, int height, int columns, int rows) override {
    gpu_->Exacts.push_back({width, height, columns, rows});
    return gpu_->ExactWorks;
  }
  bool ExactPixels(Box rect, int, std::span<const std::uint8_t>) override {
    gpu_->ExactPixels.push_back(rect);
    return gpu_->ExactPixelsWork;
  }
  bool ExactCells(std::span<const std::uint8_t>) override {
    ++gpu_->ExactCells;
    return gpu_->ExactCellsWork;
  }
  bool Draw(const DrawArgs& args) override {
    gpu_->Draws.push_back(args);
    return gpu_->DrawWorks;
  }
  // Fences run 1, 2, 3 and so on; with FencesMade off, NextFence stays where it is.
  std::uint64_t Fence() override { return gpu_->FencesMade ? gpu_->NextFence++ : 0; }
  int Wait(std::uint64_t fence, bool block) override {
    gpu_->Waits.emplace_back(fence, block);
    return gpu_->FencesSignal ? 1 : 0;
  }
  void DeleteFence(std::uint64_t fence) override { gpu_->DeletedFences.push_back(fence); }
  void Finish() override { ++gpu_->Finishes; }
  bool Present() override {
    ++gpu_->Presents;
    return gpu_->PresentWorks;
  }
  void Free() override { ++gpu_->Frees; }

 private:
  std::shared_ptr<FakeGPU> gpu_;
};

// A picture from NV12 bytes. A "hardware" one exports fake DMA-BUF planes.
// References are counted in a shared counter to check that every retained
// copy is closed.
class FakeImage final : public FrameImage {
 public:
  // One picture's state, common to all references that Retain makes from it. Open counts the
  // references not yet closed: Make gives 1, a Retain raises it to 2, and it is back at 0 once
  // both are closed or destroyed.
  struct Shared {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> NV12;
    bool Hardware = false;
    bool ExportWorks = true;
    int Open = 0;
  };

  static std::shared_ptr<FakeImage> Make(int width, int height, std::vector<std::uint8_t> nv12,
                                         bool hardware = false) {
    auto shared = std::make_shared<Shared>();
    shared->Width = width;
    shared->Height = height;
    shared->NV12 = std::move(nv12);
    shared->Hardware = hardware;
    return std::make_shared<FakeImage>(std::move(shared));
  }
  // Luma and chroma bytes are all 128, a uniform mid grey. A 4 x 2 picture takes 4 * 2 * 3 / 2 =
  // 12 bytes.
  static std::shared_ptr<FakeImage> Blank(int width, int height, bool hardware = false) {
    return Make(width, height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3 / 2, 128),
                hardware);
  }

  explicit FakeImage(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    ++shared_->Open;
  }
  ~FakeImage() override { Close(); }

  int Width() const override { return shared_->Width; }
  int Height() const override { return shared_->Height; }
  bool Hardware() const override { return shared_->Hardware; }
  // The new reference has its own closed flag, so closing this one leaves it usable.
  base::Result<std::unique_ptr<FrameImage>> Retain() const override {
    if (closed_) return base::Fail(avcodec::ErrImageClosed);
    return std::make_unique<FakeImage>(shared_);
  }
  base::Result<avcodec::DMAPlanes> DMA() override {
    if (!shared_->Hardware || !shared_->ExportWorks) return base::Fail("export DMA-BUF image");
    avcodec::DMAPlanes planes;
    // -1 is no open descriptor, so a real import of these planes cannot succeed; FakeBackend
    // accepts them because it never looks inside.
    planes.FD = {-1, -1};
    // An NV12 chroma row holds Width / 2 pairs of two bytes, so both planes have the same pitch.
    planes.Pitch = {shared_->Width, shared_->Width};
    return planes;
  }
  base::Result<base::Bytes> NV12() override {
    if (closed_) return base::Fail(avcodec::ErrImageClosed);
    return shared_->NV12;
  }
  // The flag keeps the count right when the destructor closes again after an explicit Close.
  void Close() override {
    if (!closed_) --shared_->Open;
    closed_ = true;
  }

  Shared& State() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  bool closed_ = false;
};

}  // namespace quarn::linuxgpu::testing
