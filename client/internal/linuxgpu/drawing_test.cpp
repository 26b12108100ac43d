// The drawing program on a real OpenGL ES 3 context (Mesa's software
// renderer), compared with the CPU conversion of the same pictures.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "client/internal/avcodec/merge_nv12.h"
#include "client/internal/linuxgpu/fake_backend.h"
#include "client/internal/linuxgpu/gl_test_util.h"
#include "client/internal/linuxgpu/renderer.h"
#include "client/internal/linuxgpu/zq_graphics.h"
#include "internal/exact/held.h"

namespace quarn::linuxgpu {
namespace {

using testing::FakeImage;
using testing::OffscreenGL;

constexpr std::uint8_t kBackground[4] = {12, 19, 28, 255};

std::vector<std::uint8_t> randomNV12(int width, int height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3 / 2);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A window-sized pbuffer with a renderer on it; skips where EGL cannot give one.
class DrawingTest : public ::testing::Test {
 protected:
  void Open(int width, int height) {
    gl_.emplace(width, height);
    if (!gl_->Unavailable().empty()) GTEST_SKIP() << gl_->Unavailable();
    auto r = New(gl_->Window(), width, height);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    renderer_ = std::move(*r);
  }

  std::vector<std::uint8_t> Draw(const RenderFrame& frame) {
    auto status = renderer_->Render(gl_->Width(), gl_->Height(), frame);
    EXPECT_TRUE(status.has_value()) << status.error().Message();
    return gl_->Read();
  }

  const std::uint8_t* At(const std::vector<std::uint8_t>& pixels, int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * gl_->Width() + x) * 4;
  }

  void TearDown() override {
    if (renderer_) renderer_->Close();
    renderer_.reset();
    gl_.reset();
  }

  std::optional<OffscreenGL> gl_;
  std::unique_ptr<Renderer> renderer_;
};

// Compares the window's rectangle at (x0, y0) with an RGBA picture; returns
// the largest difference of any channel.
int maxDifference(const std::vector<std::uint8_t>& window, int window_width, int x0, int y0,
                  const avcodec::RGBAImage& want) {
  int worst = 0;
  for (int y = 0; y < want.Height; ++y) {
    for (int x = 0; x < want.Width; ++x) {
      const std::uint8_t* got =
          window.data() + (static_cast<std::size_t>(y0 + y) * window_width + x0 + x) * 4;
      const std::uint8_t* exp =
          want.Pix.data() + (static_cast<std::size_t>(y) * want.Width + x) * 4;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - exp[c]));
    }
  }
  return worst;
}

TEST_F(DrawingTest, OneToOneMatchesTheCPUMerge) {
  Open(80, 60);
  const int w = 64;
  const int h = 48;
  const auto main_bytes = randomNV12(w, h, 1);
  const auto aux_bytes = randomNV12(w, h, 2);
  struct Case {
    const char* Name;
    bool Aux;
    int Tolerance;  // the unrefined path converts in floating point
  };
  for (const Case& c : {Case{"refined", true, 0}, Case{"plain", false, 1}}) {
    SCOPED_TRACE(c.Name);
    RenderFrame frame;
    frame.Main = FakeImage::Make(w, h, main_bytes);
    if (c.Aux) frame.Aux = FakeImage::Make(w, h, aux_bytes);
    frame.Display = {8, 6, 8 + w, 6 + h};
    frame.Source = {0, 0, w, h};
    const auto pixels = Draw(frame);
    auto want = avcodec::MergeNV12(
        main_bytes, c.Aux ? std::optional<base::ByteView>(aux_bytes) : std::nullopt, w, h);
    ASSERT_TRUE(want.has_value());
    EXPECT_LE(maxDifference(pixels, gl_->Width(), 8, 6, *want), c.Tolerance);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{79, 59}, std::pair{7, 30}, std::pair{72, 30}}) {
      EXPECT_EQ(std::vector<std::uint8_t>(At(pixels, x, y), At(pixels, x, y) + 4),
                std::vector<std::uint8_t>(kBackground, kBackground + 4))
          << x << "," << y;
    }
  }
  EXPECT_EQ(renderer_->ImagesUploaded(), 3u);  // main and aux, then main alone
}

TEST_F(DrawingTest, NoPictureShowsTheBackground) {
  Open(16, 8);
  const auto pixels = Draw(RenderFrame{});
  for (int i = 0; i < 16 * 8; ++i) {
    ASSERT_EQ(pixels[4 * i], 12);
    ASSERT_EQ(pixels[4 * i + 1], 19);
    ASSERT_EQ(pixels[4 * i + 2], 28);
  }
}

// Held cells, cut at the grid's right and bottom edges, over a picture whose
// grid starts away from the picture's origin.
TEST_F(DrawingTest, HeldCellsShowExactPixelsAndTheRestShowsVideo) {
  const int w = 100;
  const int h = 70;
  Open(w, h);
  const auto main_bytes = randomNV12(w, h, 3);
  const auto aux_bytes = randomNV12(w, h, 4);
  exact::Held held;
  held.Keep = true;
  held.Reset(exact::Grid{96, 68}, exact::Point{4, 2});  // 2 x 2 cells, the last cut to 32 x 4
  std::mt19937 rng(5);
  for (exact::Run run : {exact::Run{1, 0, 1, 1}, exact::Run{1, 1, 1, 1}, exact::Run{0, 1, 1, 1}}) {
    const exact::Rect r = held.Grid().Pixels(run);
    base::Bytes tile(static_cast<std::size_t>(r.Dx()) * r.Dy() * 4);
    for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
    ASSERT_TRUE(held.Tile(run, tile).has_value());
  }
  RenderFrame frame;
  frame.Main = FakeImage::Make(w, h, main_bytes);
  frame.Aux = FakeImage::Make(w, h, aux_bytes);
  frame.Display = {0, 0, w, h};
  frame.Source = {0, 0, w, h};
  frame.Held = &held;
  const auto pixels = Draw(frame);

  auto want = avcodec::MergeNV12(main_bytes, aux_bytes, w, h);
  ASSERT_TRUE(want.has_value());
  const auto video = want->Pix;
  held.Compose(exact::RGBAImage{want->Pix, want->Stride, exact::Rect{0, 0, w, h}});
  EXPECT_EQ(maxDifference(pixels, w, 0, 0, *want), 0);
  // The fixture does what it claims: cell (0, 0) shows video, (1, 1) exact pixels.
  const auto px = [&](const std::vector<std::uint8_t>& p, int x, int y) {
    return std::vector<std::uint8_t>(p.begin() + (y * w + x) * 4, p.begin() + (y * w + x) * 4 + 3);
  };
  EXPECT_EQ(px(want->Pix, 10, 10), px(video, 10, 10));
  EXPECT_NE(px(want->Pix, 99, 69), px(video, 99, 69));

  // Dropping every cell shows the video everywhere again.
  held.Reset(exact::Grid{96, 68}, exact::Point{4, 2});
  const auto cleared = Draw(frame);
  auto plain = avcodec::MergeNV12(main_bytes, aux_bytes, w, h);
  EXPECT_EQ(maxDifference(cleared, w, 0, 0, *plain), 0);
}

// Halving a 3840 x 2160 quadrant pattern (black where x < 1920 equals
// y < 1080, white elsewhere).
TEST_F(DrawingTest, Scaling) {
  Open(1920, 1080);
  const int w = 3840;
  const int h = 2160;
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      nv12[static_cast<std::size_t>(y) * w + x] = ((x < w / 2) == (y < h / 2)) ? 16 : 235;
  }
  auto main = FakeImage::Make(w, h, nv12);
  struct Case {
    const char* Name;
    exact::Rect Display;
    exact::Rect Source;
    bool Sharp;
    PassInfo Want;
  };
  const Case cases[] = {
      {"halved, sharp", {0, 0, 1920, 1080}, {0, 0, w, h}, true, {2, 1920, 2160}},
      {"halved, bilinear", {0, 0, 1920, 1080}, {0, 0, w, h}, false, {1, 0, 0}},
      {"narrowed only", {0, 0, 1920, 1080}, {0, 540, w, 1080}, true, {2, 1920, 540}},
      {"enlarged", {0, 0, 1920, 1080}, {1600, 800, 1600 + 480, 800 + 270}, true, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RenderFrame frame;
    frame.Main = main;
    frame.Display = c.Display;
    frame.Source = c.Source;
    frame.Sharp = c.Sharp;
    const auto pixels = Draw(frame);
    const PassInfo got = LastPasses(*renderer_->Native());
    EXPECT_EQ(got.Passes, c.Want.Passes);
    EXPECT_EQ(got.Width, c.Want.Width);
    EXPECT_EQ(got.Height, c.Want.Height);
    if (c.Source != exact::Rect{0, 0, w, h}) continue;
    // Away from the edges the filter keeps flat areas exact; the edges stay
    // where they were, the top-left quadrant black.
    for (auto [x, y, value] :
         {std::tuple{100, 100, 0}, std::tuple{1800, 100, 255}, std::tuple{100, 1000, 255},
          std::tuple{1800, 1000, 0}, std::tuple{956, 500, 0}, std::tuple{963, 500, 255},
          std::tuple{500, 536, 0}, std::tuple{500, 543, 255}}) {
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(At(pixels, x, y)[ch], value, 1) << x << "," << y;
    }
    // The cubic filter mixes both sides of the middle; the bilinear one,
    // sampling exactly between two source pixels, does not.
    if (c.Sharp) {
      EXPECT_GT(At(pixels, 959, 500)[1], 2);
      EXPECT_LT(At(pixels, 960, 500)[1], 253);
    } else {
      EXPECT_EQ(At(pixels, 959, 500)[1], 0);
      EXPECT_EQ(At(pixels, 960, 500)[1], 255);
    }
  }
}

// A 2 x 1 colour pointer, a 2 x 1 masked pointer and an 8 x 1 monochrome one
// over an exactly known picture.
TEST_F(DrawingTest, PointerCompositing) {
  const int w = 16;
  const int h = 8;
  Open(w, h);
  const auto main_bytes = randomNV12(w, h, 6);
  const auto aux_bytes = randomNV12(w, h, 7);
  auto want = avcodec::MergeNV12(main_bytes, aux_bytes, w, h);
  ASSERT_TRUE(want.has_value());
  const auto picture = [&](int x, int y) {
    const std::uint8_t* p = want->Pix.data() + (y * w + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const auto inverted = [&](int x, int y) {
    auto c = picture(x, y);
    for (int& v : c) v = 255 - v;
    return c;
  };
  using RGB = std::array<int, 3>;
  const RGB black{0, 0, 0};
  const RGB white{255, 255, 255};
  struct Case {
    const char* Name;
    proto::CursorFormat Format;
    std::uint16_t Width;
    std::uint16_t Height;
    std::uint16_t Pitch;
    base::Bytes Data;
    std::vector<RGB> Want;       // pixels from (5, 3) to the right
    std::vector<RGB> WantBelow;  // from (5, 4), for a pointer two rows high
  };
  const std::vector<Case> cases = {
      {"colour",
       proto::CursorFormat::kColor,
       2,
       1,
       8,
       {0, 0, 255, 255, 0, 255, 0, 0},  // opaque red, transparent green
       {{255, 0, 0}, picture(6, 3), picture(7, 3)}},
      {"masked",
       proto::CursorFormat::kMaskedColor,
       2,
       1,
       8,
       {255, 255, 255, 255, 0, 255, 0, 0},  // white with alpha: inverts; green without: replaces
       {inverted(5, 3), {0, 255, 0}, picture(7, 3)}},
      {"monochrome",
       proto::CursorFormat::kMonochrome,
       8,
       2,
       1,
       {0x30, 0x50},  // AND over XOR: black, white, picture, inverted, then black
       {black, white, picture(7, 3), inverted(8, 3), black, black, black, black, picture(13, 3)}},
      {"colour, rows padded by two bytes",
       proto::CursorFormat::kColor,
       1,
       2,
       6,
       {0, 0, 255, 255, 9, 9, 255, 0, 0, 255, 9, 9},  // opaque red over opaque blue
       {{255, 0, 0}, picture(6, 3)},
       {{0, 0, 255}, picture(6, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    proto::CursorShape shape;
    shape.Format = c.Format;
    shape.Width = c.Width;
    shape.Height = c.Height;
    shape.Pitch = c.Pitch;
    shape.Data = base::Blob(c.Data);
    shape.Hash = proto::CursorHash(shape);
    RenderFrame frame;
    frame.Main = FakeImage::Make(w, h, main_bytes);
    frame.Aux = FakeImage::Make(w, h, aux_bytes);
    frame.Display = {0, 0, w, h};
    frame.Source = {0, 0, w, h};
    frame.Shape = &shape;
    frame.Pointer.Visible = true;
    frame.Pointer.X = 5;
    frame.Pointer.Y = 3;
    frame.Pointer.ShapeHash = shape.Hash;
    const auto pixels = Draw(frame);
    for (std::size_t i = 0; i < c.Want.size(); ++i) {
      const std::uint8_t* got = At(pixels, 5 + static_cast<int>(i), 3);
      EXPECT_EQ((RGB{got[0], got[1], got[2]}), c.Want[i]) << "pixel " << i;
    }
    // The rows above and below are untouched.
    const std::uint8_t* above = At(pixels, 5, 2);
    EXPECT_EQ((RGB{above[0], above[1], above[2]}), picture(5, 2));
    for (std::size_t i = 0; i < c.WantBelow.size(); ++i) {
      const std::uint8_t* got = At(pixels, 5 + static_cast<int>(i), 4);
      EXPECT_EQ((RGB{got[0], got[1], got[2]}), c.WantBelow[i]) << "pixel below " << i;
    }
    const int after = c.WantBelow.empty() ? 4 : 5;
    const std::uint8_t* below = At(pixels, 5, after);
    EXPECT_EQ((RGB{below[0], below[1], below[2]}), picture(5, after));
  }
}

// Mesa's surfaceless display has no DMA-BUF import: a hardware picture is
// copied instead, and still drawn right.
TEST_F(DrawingTest, HardwarePictureWithoutImportIsCopied) {
  Open(32, 16);
  const auto main_bytes = randomNV12(32, 16, 8);
  RenderFrame frame;
  frame.Main = FakeImage::Make(32, 16, main_bytes, /*hardware=*/true);
  frame.Display = {0, 0, 32, 16};
  frame.Source = {0, 0, 32, 16};
  const auto pixels = Draw(frame);
  EXPECT_EQ(renderer_->ImportFallbacks(), 1u);
  EXPECT_EQ(renderer_->ImagesUploaded(), 1u);
  EXPECT_EQ(renderer_->ImagesImported(), 0u);
  auto want = avcodec::MergeNV12(main_bytes, std::nullopt, 32, 16);
  ASSERT_TRUE(want.has_value());
  EXPECT_LE(maxDifference(pixels, 32, 0, 0, *want), 1);
}

TEST(NativeLayer, NullAndBadArgumentsAreRefused) {
  const std::uint8_t bytes[16] = {};
  ZQDMAPlanes planes{};
  EXPECT_EQ(zq_graphics_new(nullptr, nullptr, nullptr, 4, 4), nullptr);
  EXPECT_STREQ(zq_graphics_name(nullptr), "");
  EXPECT_STREQ(zq_graphics_device(nullptr), "");
  EXPECT_EQ(zq_graphics_begin(nullptr, 4, 4), 0);
  zq_graphics_unlock(nullptr);
  EXPECT_EQ(zq_graphics_upload(nullptr, 0, 4, 4, bytes, nullptr), 0);
  EXPECT_EQ(zq_graphics_upload(nullptr, 0, 4, 4, nullptr, &planes), 0);
  EXPECT_EQ(zq_graphics_convert(nullptr, 1), 0);
  zq_graphics_cursor(nullptr, 1, 1, 1, 4, bytes);
  EXPECT_EQ(zq_graphics_exact(nullptr, 4, 4, 1, 1), 0);
  EXPECT_EQ(zq_graphics_exact_pixels(nullptr, 0, 0, 1, 1, 1, bytes), 0);
  EXPECT_EQ(zq_graphics_exact_cells(nullptr, bytes), 0);
  EXPECT_EQ(zq_graphics_draw(nullptr, 0, 0, 4, 4, 0, 0, 4, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(zq_graphics_last_passes(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(zq_graphics_wait(0, 1), -1);
  zq_graphics_delete_fence(0);
  EXPECT_EQ(zq_graphics_present(nullptr), 0);
  EXPECT_EQ(zq_graphics_commit(nullptr, nullptr), -1);
  zq_graphics_free(nullptr);
  Commit(nullptr, nullptr);
  auto renderer = New(WindowGL{}, 4, 4);
  ASSERT_FALSE(renderer.has_value());
  EXPECT_EQ(renderer.error().Message(), "create EGL OpenGL ES 3 renderer");
}

TEST_F(DrawingTest, BadArgumentsOnALiveContext) {
  Open(8, 8);
  ASSERT_TRUE(gl_->Unavailable().empty());
  auto backend = NewGLBackend(gl_->Window(), 8, 8);  // a second layer on the same context
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(backend->Name().find(" / "), std::string::npos) << backend->Name();
  std::vector<std::uint8_t> nv12(6 * 4 * 3 / 2, 0);
  struct Case {
    const char* Name;
    int Slot;
    int Width;
    int Height;
  };
  for (const Case& c : {Case{"slot 2", 2, 6, 4}, Case{"width 1", 0, 1, 4},
                        Case{"odd width", 0, 5, 4}, Case{"slot -1", -1, 6, 4}}) {
    EXPECT_FALSE(backend->Upload(c.Slot, c.Width, c.Height, nv12.data(), nullptr)) << c.Name;
  }
  // Without slot textures nothing converts or draws.
  EXPECT_FALSE(backend->Convert(false));
  EXPECT_FALSE(backend->Draw(DrawArgs{{0, 0, 4, 4}, {0, 0, 4, 4}}));
  ASSERT_TRUE(backend->Upload(0, 6, 4, nv12.data(), nullptr));
  EXPECT_FALSE(backend->Convert(true));  // no aux textures
  EXPECT_TRUE(backend->Convert(false));
  // Exact pixels outside their rows or beyond the given bytes are refused.
  ASSERT_TRUE(backend->Exact(8, 8, 1, 1));
  std::vector<std::uint8_t> pixels(8 * 8 * 4, 0);
  EXPECT_TRUE(backend->ExactPixels(Box{0, 0, 8, 8}, 8, pixels));
  EXPECT_FALSE(backend->ExactPixels(Box{4, 0, 8, 8}, 8, pixels));
  EXPECT_FALSE(backend->ExactPixels(Box{0, 4, 8, 8}, 8, pixels));
  // A DMA-BUF import on a display without the extension fails cleanly.
  avcodec::DMAPlanes planes;
  planes.FD = {-1, -1};
  EXPECT_FALSE(backend->Upload(0, 6, 4, nullptr, &planes));
  backend->Free();
  backend->Free();
}

}  // namespace
}  // namespace quarn::linuxgpu
