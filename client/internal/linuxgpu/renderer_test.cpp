// The renderer's bookkeeping over a fake backend: what is uploaded when,
// DMA-BUF import and its fallback, fences, the pointer and the exact store.
#include "client/internal/linuxgpu/renderer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/internal/linuxgpu/fake_backend.h"
#include "internal/exact/held.h"

namespace quarn::linuxgpu {
namespace {

using testing::FakeBackend;
using testing::FakeGPU;
using testing::FakeImage;

// The fake backend records its calls in a FakeGPU shared with the test, so they can be read
// although the renderer owns the backend. gpu_ is declared before renderer_ because the backend is
// built from it.
class RendererTest : public ::testing::Test {
 protected:
  RendererTest()
      : gpu_(std::make_shared<FakeGPU>()), renderer_(std::make_unique<FakeBackend>(gpu_)) {}

  // Display and Source both cover the whole 64x48 picture, so tests change only the fields they
  // are about.
  RenderFrame Frame(std::shared_ptr<FrameImage> main, std::shared_ptr<FrameImage> aux = nullptr) {
    RenderFrame f;
    f.Main = std::move(main);
    f.Aux = std::move(aux);
    f.Display = {0, 0, 64, 48};
    f.Source = {0, 0, 64, 48};
    return f;
  }

  base::Status Render(const RenderFrame& frame) { return renderer_.Render(64, 48, frame); }

  std::shared_ptr<FakeGPU> gpu_;
  Renderer renderer_;
};

// Follows one upload count through a series of frames. What decides is whether the picture objects
// are the same, not whether their bytes are equal.
TEST_F(RendererTest, SameImagesUploadOnceAndANewAuxOnlyItsSlot) {
  auto main = FakeImage::Blank(64, 48);
  auto aux = FakeImage::Blank(64, 48);
  ASSERT_TRUE(Render(Frame(main, aux)));
  ASSERT_TRUE(Render(Frame(main, aux)));
  ASSERT_EQ(gpu_->Uploads.size(), 2u);
  EXPECT_EQ(gpu_->Uploads[0].Slot, 0);
  EXPECT_EQ(gpu_->Uploads[1].Slot, 1);
  // Two frames but a single conversion: the second finds the same main and aux and goes straight
  // to drawing.
  EXPECT_EQ(gpu_->Converts, std::vector<bool>{true});
  EXPECT_EQ(gpu_->Draws.size(), 2u);

  // Only the aux object is new, so slot 0 keeps its picture and the third upload goes to slot 1.
  ASSERT_TRUE(Render(Frame(main, FakeImage::Blank(64, 48))));
  ASSERT_EQ(gpu_->Uploads.size(), 3u);
  EXPECT_EQ(gpu_->Uploads[2].Slot, 1);

  // Dropping the aux turns refinement off without uploading anything.
  ASSERT_TRUE(Render(Frame(main)));
  EXPECT_EQ(gpu_->Uploads.size(), 3u);
  EXPECT_EQ(gpu_->Converts.back(), false);
  // An aux of another size than the main picture is not used.
  ASSERT_TRUE(Render(Frame(main, FakeImage::Blank(32, 48))));
  EXPECT_EQ(gpu_->Uploads.size(), 3u);
  EXPECT_EQ(renderer_.ImagesUploaded(), 3u);

  // A new main picture uploads the same aux again: it refines that picture.
  ASSERT_TRUE(Render(Frame(main, aux)));
  // The frame before this one brought the aux back as the fourth upload. The new main then adds
  // two more, main before aux, which makes six.
  ASSERT_TRUE(Render(Frame(FakeImage::Blank(64, 48), aux)));
  ASSERT_EQ(gpu_->Uploads.size(), 6u);
  EXPECT_EQ(gpu_->Uploads[4].Slot, 0);
  EXPECT_EQ(gpu_->Uploads[5].Slot, 1);
}

// Whichever half of the import fails, the frame must still succeed through NV12 bytes and be
// counted as one fallback.
TEST_F(RendererTest, HardwareImagesImportOrFallBackToNV12) {
  struct Case {
    const char* Name;
    bool ExportWorks;
    bool ImportWorks;
    bool Imported;
  };
  for (const Case& c :
       {Case{"imported", true, true, true}, Case{"export fails", false, true, false},
        Case{"import fails", true, false, false}}) {
    SCOPED_TRACE(c.Name);
    auto gpu = std::make_shared<FakeGPU>();
    gpu->ImportWorks = c.ImportWorks;
    Renderer renderer(std::make_unique<FakeBackend>(gpu));
    auto main = FakeImage::Blank(64, 48, /*hardware=*/true);
    main->State().ExportWorks = c.ExportWorks;
    ASSERT_TRUE(renderer.Render(64, 48, Frame(main)));
    // The fake does not record a failed import as an upload, so the fallback case shows one entry
    // as well.
    ASSERT_EQ(gpu->Uploads.size(), 1u);
    EXPECT_EQ(gpu->Uploads[0].Import, c.Imported);
    EXPECT_EQ(renderer.ImagesImported(), c.Imported ? 1u : 0u);
    EXPECT_EQ(renderer.ImagesUploaded(), c.Imported ? 0u : 1u);
    EXPECT_EQ(renderer.ImportFallbacks(), c.Imported ? 0u : 1u);
    // An imported picture stays retained until the renderer lets it go.
    EXPECT_EQ(main->State().Open, c.Imported ? 2 : 1);
    renderer.Close();
    EXPECT_EQ(main->State().Open, 1);
  }
}

// Needs three frames, because a frame collects old fences before it retires anything: the second
// puts the aux image behind a fence, and the third is the first to look at that fence.
TEST_F(RendererTest, RetiredImagesCloseWhenTheirFencePasses) {
  auto first = FakeImage::Blank(64, 48, true);
  auto aux = FakeImage::Blank(64, 48, true);
  ASSERT_TRUE(Render(Frame(first, aux)));
  EXPECT_EQ(aux->State().Open, 2);
  ASSERT_TRUE(Render(Frame(first)));  // retires the aux slot's image behind a fence
  EXPECT_EQ(aux->State().Open, 2);
  ASSERT_TRUE(Render(Frame(first)));  // its fence has passed
  EXPECT_EQ(aux->State().Open, 1);
  // Only the aux was retired. The main picture is the same in all three frames and stays in its
  // slot, so it never gets a fence.
  EXPECT_EQ(gpu_->DeletedFences.size(), 1u);
}

TEST_F(RendererTest, WithoutAFenceARetiredImageClosesAtOnce) {
  // Fence now gives 0, which sends retire down its blocking path.
  gpu_->FencesMade = false;
  auto main = FakeImage::Blank(64, 48, true);
  auto aux = FakeImage::Blank(64, 48, true);
  ASSERT_TRUE(Render(Frame(main, aux)));
  EXPECT_EQ(aux->State().Open, 2);
  ASSERT_TRUE(Render(Frame(main)));
  // One Finish in total: in the first frame both slots were still empty, so there was nothing to
  // retire.
  EXPECT_EQ(gpu_->Finishes, 1);
  EXPECT_EQ(aux->State().Open, 1);
  // The image never entered the queue, so there was no fence to wait for.
  EXPECT_TRUE(gpu_->Waits.empty());
}

// Pins the limit from both sides: eight waiting images are tolerated, nine are not.
TEST_F(RendererTest, NineUnsignalledRetiredImagesFailTheFrame) {
  gpu_->FencesSignal = false;
  std::vector<std::shared_ptr<FakeImage>> images;
  // Ten pictures in a row leave nine retired behind fences that never pass.
  for (int i = 0; i < 10; ++i) {
    images.push_back(FakeImage::Blank(64, 48, true));
    ASSERT_TRUE(Render(Frame(images.back()))) << i;
  }
  // The tenth frame found eight images queued, which does not exceed kMaxRetired, so none of its
  // waits or the earlier ones blocked.
  for (const auto& [fence, block] : gpu_->Waits) EXPECT_FALSE(block);
  // Now nine are queued. The same picture is passed again, which shows that the error comes from
  // collecting old images and not from a new upload.
  auto status = Render(Frame(images.back()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "GPU image retirement exceeded its bounded wait");
  EXPECT_TRUE(gpu_->Waits.back().second);
  // Closing finishes the GPU's work and lets every image go.
  renderer_.Close();
  EXPECT_EQ(gpu_->DeletedFences.size(), 9u);
  // Covers the nine retired images and the tenth, which was still active in its slot.
  for (const auto& image : images) EXPECT_EQ(image->State().Open, 1);
}

TEST_F(RendererTest, AFailedUploadIsRetriedOnTheNextFrame) {
  // A 64x48 NV12 picture takes 64 * 48 * 3 / 2 = 4608 bytes; with ten the renderer refuses it
  // before the backend sees it.
  auto odd = FakeImage::Make(64, 48, std::vector<std::uint8_t>(10));  // too few bytes
  auto status = Render(Frame(odd));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "upload NV12 planes");
  odd->State().NV12.assign(64 * 48 * 3 / 2, 16);
  // The same object is accepted now because a failed frame is not remembered as converted.
  ASSERT_TRUE(Render(Frame(odd)));
  EXPECT_EQ(gpu_->Uploads.size(), 1u);
}

// The shapes satisfy the size checks exactly: 4 pixels of 4 bytes give a pitch of 16 and 64 bytes
// in all, while 32 one-bit pixels give a pitch of 4 and, over 64 rows, 256 bytes.
TEST_F(RendererTest, Pointer) {
  proto::CursorShape colour;
  colour.Hash = 7;
  colour.Format = proto::CursorFormat::kColor;
  colour.HotspotX = 1;
  colour.HotspotY = 2;
  colour.Width = colour.Height = 4;
  colour.Pitch = 16;
  colour.Data = base::Blob(base::Bytes(64, 255));
  proto::CursorShape mono;
  mono.Hash = 8;
  mono.Format = proto::CursorFormat::kMonochrome;
  mono.Width = 32;
  mono.Height = 64;  // AND mask over XOR mask
  mono.Pitch = 4;
  mono.Data = base::Blob(base::Bytes(256, 0));
  // A copy of the colour shape, hotspot included, so its expected box is the same and only the
  // hash and format differ.
  proto::CursorShape masked = colour;
  masked.Hash = 9;
  masked.Format = proto::CursorFormat::kMaskedColor;

  struct Case {
    const char* Name;
    const proto::CursorShape* Shape;
    std::uint64_t ShapeHash;
    bool Visible;
    bool Shown;
    PointerKind Kind;
    Box Rect;
  };
  // The pointer is at (10, 20) in each case. The colour hotspot (1, 2) moves the box to (9, 18);
  // the monochrome box has half the data's 64 rows.
  const Case cases[] = {
      {"colour", &colour, 7, true, true, PointerKind::kColor, {9, 18, 4, 4}},
      {"other hash", &colour, 8, true, false, PointerKind::kColor, {}},
      {"hidden", &colour, 7, false, false, PointerKind::kColor, {}},
      {"no shape", nullptr, 7, true, false, PointerKind::kColor, {}},
      {"monochrome", &mono, 8, true, true, PointerKind::kMonochrome, {10, 20, 32, 32}},
      {"masked", &masked, 9, true, true, PointerKind::kMaskedColor, {9, 18, 4, 4}},
  };
  auto main = FakeImage::Blank(64, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RenderFrame frame = Frame(main);
    frame.Shape = c.Shape;
    frame.Pointer.Visible = c.Visible;
    frame.Pointer.X = 10;
    frame.Pointer.Y = 20;
    frame.Pointer.ShapeHash = c.ShapeHash;
    ASSERT_TRUE(Render(frame));
    const DrawArgs& d = gpu_->Draws.back();
    EXPECT_EQ(d.PointerShown, c.Shown);
    if (c.Shown) {
      EXPECT_EQ(d.Kind, c.Kind);
      EXPECT_EQ(d.Pointer, c.Rect);
    }
  }
  // The texture is made once per shape hash, not per frame.
  ASSERT_EQ(gpu_->Cursors.size(), 3u);
  EXPECT_EQ(gpu_->Cursors[1].Kind, PointerKind::kMonochrome);
  // The upload gets both masks, so its height is 64 although the pointer is drawn 32 high.
  EXPECT_EQ(gpu_->Cursors[1].Height, 64);
  RenderFrame frame = Frame(main);
  frame.Shape = &masked;
  frame.Pointer.Visible = true;
  frame.Pointer.ShapeHash = masked.Hash;
  ASSERT_TRUE(Render(frame));  // the shape already in the texture
  EXPECT_EQ(gpu_->Cursors.size(), 3u);
  EXPECT_TRUE(gpu_->Draws.back().PointerShown);
  frame.Shape = &colour;
  frame.Pointer.ShapeHash = colour.Hash;
  ASSERT_TRUE(Render(frame));  // back to an earlier shape: its hash differs from the texture's
  EXPECT_EQ(gpu_->Cursors.size(), 4u);
}

TEST_F(RendererTest, HeldStoreUploadsOnlyWhatChanged) {
  auto main = FakeImage::Blank(64, 48);
  exact::Held held;
  held.Keep = true;
  // Cells are 64 pixels wide and high, and those at the right and bottom edges are cut short:
  // 200x100 gives 4 columns and 2 rows.
  held.Reset(exact::Grid{200, 100}, exact::Point{3, 4});
  RenderFrame frame = Frame(main);
  frame.Held = &held;
  ASSERT_TRUE(Render(frame));
  ASSERT_EQ(gpu_->Exacts.size(), 1u);
  EXPECT_EQ(gpu_->Exacts[0].Columns, 4);
  EXPECT_EQ(gpu_->Exacts[0].Rows, 2);
  EXPECT_FALSE(gpu_->Draws.back().ExactOn);  // nothing held yet
  EXPECT_TRUE(gpu_->ExactPixels.empty());

  // Column 3, row 1 starts at (192, 64), which leaves only 8x36 pixels inside the grid; the byte
  // count and the expected box follow from that.
  ASSERT_TRUE(held.Tile(exact::Run{3, 1, 1, 1}, base::Bytes(8 * 36 * 4, 1)));
  ASSERT_TRUE(Render(frame));
  EXPECT_EQ(gpu_->Exacts.size(), 1u);
  ASSERT_EQ(gpu_->ExactPixels.size(), 1u);
  EXPECT_EQ(gpu_->ExactPixels[0], (Box{192, 64, 8, 36}));
  EXPECT_TRUE(gpu_->Draws.back().ExactOn);
  EXPECT_EQ(gpu_->Draws.back().ExactX, 3);
  EXPECT_EQ(gpu_->Draws.back().ExactY, 4);

  ASSERT_TRUE(Render(frame));  // nothing changed: nothing uploaded
  EXPECT_EQ(gpu_->ExactPixels.size(), 1u);

  // Another store makes the textures anew and uploads its whole area.
  exact::Held other;
  other.Keep = true;
  other.Reset(exact::Grid{200, 100}, exact::Point{});
  ASSERT_TRUE(other.Tile(exact::Run{0, 0, 1, 1}, base::Bytes(64 * 64 * 4, 1)));
  // Takes the store's pending changes before the renderer sees them, so the full upload below can
  // only come from the change of store.
  other.Changed();
  frame.Held = &other;
  ASSERT_TRUE(Render(frame));
  EXPECT_EQ(gpu_->Exacts.size(), 2u);
  EXPECT_EQ(gpu_->ExactPixels.back(), (Box{0, 0, 200, 100}));

  // A reset of the same store at the same size does too.
  other.Reset(exact::Grid{200, 100}, exact::Point{});
  // Only one tile is set after the reset, yet the whole 200x100 area is expected, since the new
  // textures start without any of the store's pixels.
  ASSERT_TRUE(other.Tile(exact::Run{1, 1, 1, 1}, base::Bytes(64 * 36 * 4, 2)));
  const int cells_before = gpu_->ExactCells;
  ASSERT_TRUE(Render(frame));
  EXPECT_EQ(gpu_->Exacts.size(), 3u);
  EXPECT_EQ(gpu_->ExactPixels.back(), (Box{0, 0, 200, 100}));
  // The reset and the new tile together lead to a single upload of the cells.
  EXPECT_EQ(gpu_->ExactCells, cells_before + 1);
}

// Each case breaks one backend call through a pointer to the FakeGPU member that controls it, with
// a new renderer so that no state carries over.
TEST_F(RendererTest, EachFailingStepGivesItsError) {
  struct Case {
    const char* Name;
    bool FakeGPU::*Knob;
    const char* Want;
  };
  const Case cases[] = {
      {"convert", &FakeGPU::ConvertWorks, "convert NV12 image"},
      {"draw", &FakeGPU::DrawWorks, "draw converted image"},
      {"exact textures", &FakeGPU::ExactWorks, "create exact pixel textures"},
      {"exact pixels", &FakeGPU::ExactPixelsWork, "upload exact pixels"},
      {"exact cells", &FakeGPU::ExactCellsWork, "upload exact cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto gpu = std::make_shared<FakeGPU>();
    Renderer renderer(std::make_unique<FakeBackend>(gpu));
    exact::Held held;
    held.Keep = true;
    // A 64x48 grid is a single cell, cut to 48 rows. Filling it makes the frame reach the pixel
    // and cell uploads as well as the draw.
    held.Reset(exact::Grid{64, 48}, exact::Point{});
    ASSERT_TRUE(held.Tile(exact::Run{0, 0, 1, 1}, base::Bytes(64 * 48 * 4, 1)));
    RenderFrame frame = Frame(FakeImage::Blank(64, 48));
    frame.Held = &held;
    (*gpu).*c.Knob = false;
    auto status = renderer.Render(64, 48, frame);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.Want);
    // The error returns before Present, so an incomplete frame is not shown.
    EXPECT_EQ(gpu->Presents, 0);
    // One release comes from the constructor, the other from the failed Render.
    EXPECT_EQ(gpu->Unlocks, 2);  // released on the way out as well
  }
  // Textures that could not be made are made again on the next frame.
  gpu_->ExactWorks = false;
  exact::Held held;
  held.Reset(exact::Grid{64, 48}, exact::Point{});
  RenderFrame frame = Frame(FakeImage::Blank(64, 48));
  frame.Held = &held;
  ASSERT_FALSE(Render(frame));
  gpu_->ExactWorks = true;
  ASSERT_TRUE(Render(frame));
  // The fake counts the failed attempt too, so two entries mean one failure and one retry.
  EXPECT_EQ(gpu_->Exacts.size(), 2u);
}

TEST_F(RendererTest, FramesWithoutPictureOrSize) {
  int toolkit_calls = 0;
  DrawToolkit toolkit = [&](int w, int h) {
    ++toolkit_calls;
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    return base::Ok();
  };
  // Zero width is a success without any work: the context is not made current, and the toolkit is
  // not called either, as the count of 1 further down confirms.
  ASSERT_TRUE(renderer_.Render(0, 48, Frame(FakeImage::Blank(64, 48)), toolkit));
  EXPECT_EQ(gpu_->Begins, 0);
  EXPECT_EQ(gpu_->Presents, 0);

  // An empty frame skips conversion and drawing, but the toolkit still runs and the result is
  // presented.
  ASSERT_TRUE(renderer_.Render(64, 48, RenderFrame{}, toolkit));
  EXPECT_EQ(toolkit_calls, 1);
  EXPECT_EQ(gpu_->Presents, 1);
  EXPECT_TRUE(gpu_->Draws.empty());
  // The context is released after every call.
  EXPECT_EQ(gpu_->Unlocks, 2);  // once after construction, once after the frame

  auto status = renderer_.Render(64, 48, RenderFrame{}, [](int, int) -> base::Status {
    return base::Fail("toolkit draw failed");
  });
  ASSERT_FALSE(status);
  // The toolkit's own error comes back unchanged.
  EXPECT_EQ(status.error().Message(), "toolkit draw failed");
}

// A failed swap and a failed Begin must both give the device-lost error, because the owner reacts
// to that class by making a new renderer.
TEST_F(RendererTest, DeviceLossAndClosing) {
  gpu_->PresentWorks = false;
  auto status = Render(RenderFrame{});
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrDeviceLost));
  gpu_->BeginWorks = false;
  status = Render(RenderFrame{});
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrDeviceLost));

  // Begin still fails at this point, so Close has to free the backend without a current context.
  // The second call finds no backend and does nothing, which keeps Frees at 1.
  renderer_.Close();
  renderer_.Close();
  EXPECT_EQ(gpu_->Frees, 1);
  status = Render(RenderFrame{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "renderer closed");
}

}  // namespace
}  // namespace quarn::linuxgpu
