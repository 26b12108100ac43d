// Decoded pictures from the video decoders through the renderer: software
// images are copied, VAAPI images imported as DMA-BUF where a GPU exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/merge_nv12.h"
#include "client/internal/avcodec/streams_test_util.h"
#include "client/internal/linuxgpu/gl_test_util.h"
#include "client/internal/linuxgpu/renderer.h"

namespace quarn::linuxgpu {
namespace {

// Looks for a DRM render node by the "renderD" name prefix. Passing ec means a /dev/dri that is
// missing or cannot be opened gives false instead of an exception.
bool hasRenderNode() {
  std::error_code ec;
  if (!std::filesystem::exists("/dev/dri", ec)) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Decodes one 64 x 48 H.264 picture, draws it 1:1 and compares it with the
// CPU conversion of the decoder's own NV12 bytes.
void drawDecoded(bool hardware) {
  auto stream = avcodec::testing::Encode(avcodec::testing::Spec("h264"));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  if (!stream->Unavailable.empty()) GTEST_SKIP() << stream->Unavailable;
  auto decoder = hardware ? avcodec::NewHardware("h264") : avcodec::New("h264");
  // Only a missing hardware decoder skips the test; a software decoder that cannot be made fails
  // at the next assertion.
  if (hardware && !decoder) GTEST_SKIP() << "no VAAPI decoder: " << decoder.error().Message();
  ASSERT_TRUE(decoder.has_value()) << decoder.error().Message();
  ASSERT_TRUE(decoder->Submit(stream->Packets[0], 0).has_value());
  auto image = decoder->ReceiveImage();
  ASSERT_TRUE(image.has_value()) << image.error().Message();
  ASSERT_EQ(image->Hardware(), hardware);
  // Taken before the image is moved into the frame below; these bytes are the reference for the
  // final comparison.
  auto nv12 = image->NV12();
  ASSERT_TRUE(nv12.has_value()) << nv12.error().Message();

  testing::OffscreenGL gl(64, 48, /*software=*/!hardware);
  if (!gl.Unavailable().empty()) GTEST_SKIP() << gl.Unavailable();
  auto renderer = New(gl.Window(), 64, 48);
  ASSERT_TRUE(renderer.has_value()) << renderer.error().Message();
  RenderFrame frame;
  frame.Main = WrapImage(std::move(*image));
  // Equal source and display boxes mean no scaling, so drawn and expected pixels can be compared
  // index by index.
  frame.Display = {0, 0, 64, 48};
  frame.Source = {0, 0, 64, 48};
  ASSERT_TRUE((*renderer)->Render(64, 48, frame).has_value());
  // Pixels alone cannot tell an import from a copy, so the counters check which path ran.
  EXPECT_EQ((*renderer)->ImagesImported(), hardware ? 1u : 0u);
  EXPECT_EQ((*renderer)->ImportFallbacks(), 0u);
  const auto pixels = gl.Read();
  auto want = avcodec::MergeNV12(*nv12, std::nullopt, 64, 48);
  ASSERT_TRUE(want.has_value());
  int worst = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Skips the fourth byte of each pixel: indices 4, 5 and 6 are compared, 7 is not.
    if (i % 4 != 3) worst = std::max(worst, std::abs(pixels[i] - want->Pix[i]));
  }
  // Allows one step per channel: 128 against 129 passes, 128 against 130 fails.
  EXPECT_LE(worst, 1);
  (*renderer)->Close();
}

TEST(DecodedImage, SoftwarePictureIsCopiedAndDrawn) { drawDecoded(false); }

TEST(DecodedImage, VAAPIPictureIsImportedWithoutCopy) {
  // A render node does not guarantee VAAPI decoding, so drawDecoded can still skip later.
  if (!hasRenderNode()) {
    GTEST_SKIP() << "no /dev/dri render node here: DMA-BUF import needs a GPU with VAAPI";
  }
  drawDecoded(true);
}

}  // namespace
}  // namespace quarn::linuxgpu
