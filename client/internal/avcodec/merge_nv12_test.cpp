/*
 * Checks the NV12 to RGBA merge: colour values, refused inputs, chroma placement and buffer reuse.
 * Literal RGBA values pin the conversion itself. The placement tests then use convert, which runs
 * a single colour through a 2 x 2 picture without aux, as their reference, so they show which
 * chroma bytes a pixel took and lean on the matrix test for the colours.
 */
#include "client/internal/avcodec/merge_nv12.h"

#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "client/internal/avcodec/limits.h"

namespace quarn::avcodec {
namespace {

using Pixel = std::array<int, 4>;

Pixel at(const RGBAImage& img, int x, int y) {
  // Indexing by Width instead of Stride works because the merge packs its rows, with a stride of 4
  // * width.
  const std::uint8_t* p = &img.Pix[4 * (static_cast<std::size_t>(y) * img.Width + x)];
  return {p[0], p[1], p[2], p[3]};
}

// A flat NV12 picture: every luma byte Y, every chroma pair (U, V).
base::Bytes flat(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  base::Bytes b(NV12Size(w, h), y);
  for (std::size_t i = static_cast<std::size_t>(w) * h; i < b.size(); i += 2) {
    b[i] = u;
    b[i + 1] = v;
  }
  return b;
}

// What one pixel of luma Y and chroma (U, V) becomes, by way of a 2 x 2
// picture without aux.
Pixel convert(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  // Pixel (0, 0) takes the main picture's chroma pair with or without aux, and in a flat picture
  // any pixel would give the same answer.
  auto img = MergeNV12(flat(2, 2, y, u, v), std::nullopt, 2, 2);
  EXPECT_TRUE(img.has_value());
  return at(*img, 0, 0);
}

TEST(MergeNV12, ConvertsWithTheLimitedRangeMatrix) {
  struct Case {
    std::array<std::uint8_t, 3> Yuv;
    Pixel RGBA;
  };
  // The red case traced: c = 76309 * 47 = 3586523, d = -26, e = 112. Red comes to 16778059 >> 16 =
  // 256 and clamps to 255, green to 71041 >> 16 = 1, blue to 19903 >> 16 = 0.
  for (const Case& c : std::vector<Case>{
           {{16, 128, 128}, {0, 0, 0, 255}},
           {{235, 128, 128}, {255, 255, 255, 255}},
           {{0, 128, 128}, {0, 0, 0, 255}},          // below black clamps
           {{255, 128, 128}, {255, 255, 255, 255}},  // above white clamps
           {{63, 102, 240}, {255, 1, 0, 255}},       // BT.709 red, fixed-point rounding
       }) {
    EXPECT_EQ(convert(c.Yuv[0], c.Yuv[1], c.Yuv[2]), c.RGBA)
        << int(c.Yuv[0]) << "," << int(c.Yuv[1]) << "," << int(c.Yuv[2]);
  }
}

TEST(MergeNV12, RefusesPlanesThatDoNotFit) {
  struct Case {
    int W, H;
    std::size_t Main, Aux;  // aux 0: none
  };
  const std::size_t ok = NV12Size(4, 4);
  // A 4 x 4 picture takes 24 bytes, so the first three cases are one byte off in one plane set. In
  // the others the main length agrees with width * height * 3 / 2, even for -2 x -2, whose product
  // is positive, so only the size check can refuse them. 16386 x 2 is even and small in area but
  // exceeds the side limit.
  for (const Case& c : std::vector<Case>{
           {4, 4, ok, ok - 1},
           {4, 4, ok, ok + 1},
           {4, 4, ok - 1, 0},
           {1, 2, 3, 0},
           {2, 1, 3, 0},
           {3, 4, 18, 0},
           {0, 0, 0, 0},
           {-2, -2, 6, 0},
           {16386, 2, NV12Size(16386, 2), 0},
       }) {
    base::Bytes main(c.Main, 16);
    std::optional<base::Bytes> aux;
    if (c.Aux != 0) aux = base::Bytes(c.Aux, 16);
    auto img = MergeNV12(main, aux ? std::optional<base::ByteView>(*aux) : std::nullopt, c.W, c.H);
    ASSERT_FALSE(img.has_value()) << c.W << "x" << c.H;
    EXPECT_EQ(img.error().Message(), "invalid HQ image planes");
  }
}

// Bytes 0 to 7 are the two luma rows; the pairs (54, 34) and (102, 240) follow, one for each
// block.
TEST(MergeNV12, WithoutAuxEachChromaPairServesItsBlock) {
  // 4 x 2: two blocks, left green-ish, right red-ish.
  base::Bytes main = {100, 110, 120, 130, 140, 150, 160, 170, 54, 34, 102, 240};
  auto img = MergeNV12(main, std::nullopt, 4, 2);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width, 4);
  EXPECT_EQ(img->Stride, 16);
  EXPECT_EQ(at(*img, 0, 0), convert(100, 54, 34));
  EXPECT_EQ(at(*img, 1, 0), convert(110, 54, 34));
  EXPECT_EQ(at(*img, 0, 1), convert(140, 54, 34));
  EXPECT_EQ(at(*img, 1, 1), convert(150, 54, 34));
  EXPECT_EQ(at(*img, 2, 0), convert(120, 102, 240));
  EXPECT_EQ(at(*img, 3, 1), convert(170, 102, 240));
}

TEST(MergeNV12, AuxGivesEveryPixelItsOwnChroma) {
  constexpr int kW = 4, kH = 4;
  base::Bytes main(NV12Size(kW, kH));
  for (std::size_t i = 0; i < main.size(); ++i) main[i] = static_cast<std::uint8_t>(60 + i);
  // Every aux byte distinct, so a byte taken from the wrong place shows.
  base::Bytes aux(NV12Size(kW, kH));
  // 24 bytes running from 20 to 181, so the cast never wraps and no value repeats.
  for (std::size_t i = 0; i < aux.size(); ++i) aux[i] = static_cast<std::uint8_t>(7 * i + 20);
  auto img = MergeNV12(main, std::optional<base::ByteView>(aux), kW, kH);
  ASSERT_TRUE(img.has_value());

  auto aux_luma = [&](int col, int row) { return aux[row * kW + col]; };
  auto aux_pair = [&](int bx, int by, int k) { return aux[kW * kH + by * kW + 2 * bx + k]; };
  auto main_pair = [&](int bx, int by, int k) { return main[kW * kH + by * kW + 2 * bx + k]; };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Example: pixel (3, 2) lies in block (1, 1) on an even row, so U is aux luma (1, 1) =
      // aux[5] = 55 and V is aux luma (3, 1) = aux[7] = 69.
      const int bx = x / 2, by = y / 2;
      std::uint8_t u, v;
      if (x % 2 == 0 && y % 2 == 0) {
        u = main_pair(bx, by, 0), v = main_pair(bx, by, 1);
      } else if (y % 2 == 0) {  // odd x: top-left and top-right quadrants
        u = aux_luma(bx, by), v = aux_luma(bx + kW / 2, by);
      } else if (x % 2 == 0) {  // odd y: bottom-left and bottom-right quadrants
        u = aux_luma(bx, by + kH / 2), v = aux_luma(bx + kW / 2, by + kH / 2);
      } else {
        u = aux_pair(bx, by, 0), v = aux_pair(bx, by, 1);
      }
      EXPECT_EQ(at(*img, x, y), convert(main[y * kW + x], u, v)) << x << "," << y;
    }
  }
}

TEST(MergeNV12, FillsABufferOfThePictureSizeAndNoOther) {
  constexpr int kW = 4, kH = 2;
  const base::Bytes planes = flat(kW, kH, 120, 90, 160);
  const auto fresh = MergeNV12(planes, std::nullopt, kW, kH);
  ASSERT_TRUE(fresh.has_value());
  struct Case {
    std::size_t Size;
    bool Kept;
  };
  // The picture needs 4 * 2 * 4 = 32 bytes; one byte short, one pixel too long and empty must each
  // lead to new memory.
  for (const Case c : {Case{kW * kH * 4, true}, Case{kW * kH * 4 - 1, false},
                       Case{kW * kH * 4 + 4, false}, Case{0, false}}) {
    SCOPED_TRACE(c.Size);
    // Stale bytes of an earlier picture must all be overwritten.
    base::Bytes into(c.Size, 0xAB);
    // Taken before the move, since into no longer owns the storage afterwards. A replacement is
    // allocated while the old block still exists, so equal addresses do mean reuse.
    const std::uint8_t* before = into.data();
    auto img = MergeNV12(planes, std::nullopt, kW, kH, std::move(into));
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->Pix, fresh->Pix);
    EXPECT_EQ(img->Pix.data() == before, c.Kept);
  }
}

}  // namespace
}  // namespace quarn::avcodec
