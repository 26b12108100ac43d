#include "internal/exact/png_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/exact/decode.h"
#include "internal/exact/libpng_test_util.h"
#include "internal/exact/pictures_test_util.h"

namespace quarn::exact {
namespace {

using testing::Picture;

// Every pixel random, the ignored byte too: all 256 values in every filter.
Picture noise(int w, int h, unsigned seed) { return testing::Speckle(w, h, seed, 256); }

Picture gradient(int w, int h) {
  Picture p = testing::Flat(w, h, 0, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.At(x, y)[0] = static_cast<std::uint8_t>(x * 3 + y);
      p.At(x, y)[1] = static_cast<std::uint8_t>(x * 7 - y * 5);
      p.At(x, y)[2] = static_cast<std::uint8_t>(y * 2);
    }
  }
  return p;
}

codec::Image whole(const Picture& p) { return {p.Pix.data(), p.Stride(), p.Width, p.Height}; }

// One writer for every image: its deflate state is reset between them and
// remade when the window changes, which must not show in the bytes.
TEST(PngWriter, WritesLibpngsBytes) {
  const Picture screen = testing::Screen(1920, 1080);
  struct Case {
    std::string Name;
    Picture Pic;
    int X = 0, Y = 0, W = 0, H = 0;  // a part of Pic; W 0 for all of it
  };
  std::vector<Case> cases;
  for (auto [w, h] :
       {std::pair{1, 1}, std::pair{1, 9}, std::pair{9, 1}, std::pair{2, 2}, std::pair{5, 3},
        std::pair{17, 33}, std::pair{63, 64}, std::pair{64, 64}, std::pair{65, 7},
        std::pair{64, 56}, std::pair{512, 64}, std::pair{700, 90}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    cases.push_back({"flat " + size, testing::Flat(w, h, 40, 90, 160)});
    cases.push_back({"gradient " + size, gradient(w, h)});
    cases.push_back({"noise " + size, noise(w, h, static_cast<unsigned>(w * 131 + h))});
    cases.push_back({"speckle " + size, testing::Speckle(w, h, 3)});
    cases.push_back({"photo " + size, testing::Photo(w, h, 2)});
  }
  // Rows 0 and 96 alike and zeros between: deflate finds the repeat 3840
  // bytes back only with the window libpng gives this size (8 KiB, where
  // 4 KiB would hold the image but not the look-ahead too).
  Picture far = testing::Flat(13, 97, 0, 0, 0);
  const Picture row = noise(13, 1, 5);
  std::copy(row.Pix.begin(), row.Pix.end(), far.At(0, 0));
  std::copy(row.Pix.begin(), row.Pix.end(), far.At(0, 96));
  cases.push_back({"far repeat", far});
  // Cells and runs of a desktop, read through the screen's stride.
  for (auto [x, y, w, h] : {std::array{0, 192, 64, 64}, std::array{512, 384, 64, 64},
                            std::array{512, 448, 512, 64}, std::array{1856, 1024, 64, 56},
                            std::array{96, 780, 383, 47}, std::array{0, 0, 1920, 1080}}) {
    cases.push_back(
        {"screen part " + std::to_string(x) + "," + std::to_string(y), Picture{}, x, y, w, h});
  }
  codec::PngWriter writer;
  for (const Case& c : cases) {
    const Picture& p = c.W == 0 ? c.Pic : screen;
    const codec::Image img =
        c.W == 0 ? whole(p)
                 : codec::Image{p.Pix.data() + (static_cast<std::size_t>(c.Y) * p.Width + c.X) * 4,
                                p.Stride(), c.W, c.H};
    base::Bytes want, got;
    ASSERT_TRUE(testing::EncodeWithLibpng(img, want)) << c.Name;
    ASSERT_TRUE(writer.Start(img, got)) << c.Name;
    auto done = writer.Continue(SIZE_MAX);
    ASSERT_TRUE(done) << c.Name << ": " << done.error().Message();
    EXPECT_TRUE(*done) << c.Name;
    EXPECT_TRUE(got == want) << c.Name << ": " << got.size() << " bytes against libpng's "
                             << want.size();
  }
}

TEST(PngWriter, GoesOnFromWhereALimitStoppedIt) {
  // Big enough for several IDAT chunks, so that a stop can fall before,
  // inside and after each.
  const Picture p = testing::Speckle(512, 64, 9);
  base::Bytes want;
  ASSERT_TRUE(testing::EncodeWithLibpng(whole(p), want));
  ASSERT_GT(want.size(), 3u * 8192);

  codec::PngWriter writer, other;
  const Picture photo = testing::Photo(64, 64);
  for (std::size_t step : {std::size_t{1000}, std::size_t{8192}, std::size_t{20000}}) {
    base::Bytes got, other_out;
    ASSERT_TRUE(writer.Start(whole(p), got));
    std::size_t limit = 0;
    for (;;) {
      auto fits = writer.Continue(limit);
      ASSERT_TRUE(fits) << fits.error().Message();
      if (*fits) break;
      EXPECT_LT(limit, want.size()) << "stopped under the size it has";
      // Another writer working in between changes nothing.
      ASSERT_TRUE(other.Start(whole(photo), other_out));
      ASSERT_TRUE(other.Continue(SIZE_MAX));
      limit += step;
    }
    EXPECT_GE(limit, want.size()) << step;
    EXPECT_TRUE(writer.Done());
    EXPECT_TRUE(got == want) << step;
    // Finished: only the size is compared.
    EXPECT_FALSE(*writer.Continue(want.size() - 1));
    EXPECT_TRUE(*writer.Continue(want.size()));
  }
  // Started again half-way through an image: the new one is whole.
  base::Bytes got;
  ASSERT_TRUE(writer.Start(whole(p), got));
  ASSERT_FALSE(*writer.Continue(10000));
  const Picture q = testing::Photo(100, 30);
  base::Bytes want_q;
  ASSERT_TRUE(testing::EncodeWithLibpng(whole(q), want_q));
  ASSERT_TRUE(writer.Start(whole(q), got));
  ASSERT_TRUE(*writer.Continue(SIZE_MAX));
  EXPECT_TRUE(got == want_q);
}

TEST(PngWriter, RefusesTheSizesLibpngRefuses) {
  const Picture p = testing::Flat(4, 4, 1, 2, 3);
  codec::PngWriter writer;
  base::Bytes out;
  for (auto [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 4}, std::pair{4, -3}}) {
    const codec::Image img{p.Pix.data(), p.Stride(), w, h};
    const base::Status st = writer.Start(img, out);
    ASSERT_FALSE(st) << w << "x" << h;
    EXPECT_EQ(st.error().Message(), "png: Invalid IHDR data");
    EXPECT_FALSE(testing::EncodeWithLibpng(img, out)) << w << "x" << h;
    EXPECT_FALSE(writer.Continue(SIZE_MAX)) << "nothing started";
  }
  // libpng's limit of a side, one past it and at it.
  const Picture wide = testing::Flat(1000001, 1, 1, 2, 3);
  EXPECT_FALSE(writer.Start({wide.Pix.data(), wide.Stride(), 1000001, 1}, out));
  EXPECT_FALSE(testing::EncodeWithLibpng({wide.Pix.data(), wide.Stride(), 1000001, 1}, out));
  base::Bytes want;
  ASSERT_TRUE(testing::EncodeWithLibpng({wide.Pix.data(), wide.Stride(), 1000000, 1}, want));
  ASSERT_TRUE(writer.Start({wide.Pix.data(), wide.Stride(), 1000000, 1}, out));
  ASSERT_TRUE(*writer.Continue(SIZE_MAX));
  EXPECT_TRUE(out == want);
  // And the writer is fine for the next image.
  ASSERT_TRUE(writer.Start(whole(p), out));
  ASSERT_TRUE(*writer.Continue(SIZE_MAX));
  auto px = Decode(out, 0, 4, 4);
  ASSERT_TRUE(px) << px.error().Message();
  EXPECT_EQ((*px)[0], 1);
  EXPECT_EQ((*px)[2], 3);
}

}  // namespace
}  // namespace quarn::exact
