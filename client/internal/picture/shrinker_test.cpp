/*
 * Checks the shrinker from its parts up to whole pictures. The filter tables are tested first for
 * their weights, edges and sums, then the split of rows into bands and its threads, and last
 * Shrink itself. The picture tests lean on the earlier ones: an exact copy or an exact flat colour
 * comes out only if each output pixel's weights add up to 16384. Synthetic pictures, either seeded
 * noise or one flat colour, make the expected bytes known or computable in the test.
 */
#include "client/internal/picture/shrinker.h"

#include <array>
#include <atomic>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "client/internal/picture/shrinker_internal.h"

namespace quarn::picture {
namespace {

using internal::Taps;

// Copies out the weights of output pixel i. It reads At[i + 1], so At needs one entry more than
// there are output pixels; the callers with a loop check its size first.
std::vector<std::int32_t> weightsOf(const Taps& t, int i) {
  return {t.Weight.begin() + t.At[i], t.Weight.begin() + t.At[i + 1]};
}

// At equal sizes each output centre falls on a source pixel, where the Catmull-Rom kernel is 1,
// and on whole distances from it the kernel is 0. Outputs 2 to 5 have all five taps inside 0..7,
// so nothing folds there.
TEST(TapsTest, SameSizeCopies) {
  Taps t = internal::newTaps(0, 8, 8);
  ASSERT_EQ(t.At.size(), 9u);
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(t.Start[i], i - 2);
    EXPECT_EQ(weightsOf(t, i), (std::vector<std::int32_t>{0, 0, 16384, 0, 0}));
  }
  // At the edge the taps beyond the picture fold onto pixel 0.
  EXPECT_EQ(t.Start[0], 0);
  // Taps -2 and -1 add their zero weights to pixel 0, which leaves three entries, for pixels 0, 1
  // and 2.
  EXPECT_EQ(weightsOf(t, 0), (std::vector<std::int32_t>{16384, 0, 0}));
}

// Before folding, pixels 0 and 1 both lie 0.5 from the centre of output 0 and weigh the same.
// Pixel 0 also collects the taps at -3, -2 and -1, which brings it to about 0.50 against 0.43 for
// pixel 1.
TEST(TapsTest, HalvingFoldsTheEdgesAndIsSymmetric) {
  Taps t = internal::newTaps(0, 4, 2);
  // Output 0 is centred on 0.5 and spans -3..4, cut to 0..3.
  EXPECT_EQ(t.Start, (std::vector<std::int32_t>{0, 0}));
  auto w0 = weightsOf(t, 0);
  auto w1 = weightsOf(t, 1);
  ASSERT_EQ(w0.size(), 4u);
  EXPECT_EQ(std::accumulate(w0.begin(), w0.end(), 0), 16384);
  // Output 1 is centred on 2.5, the mirror image of 0.5 in 0..3, so its weights read backwards
  // must equal those of output 0.
  EXPECT_EQ(std::vector<std::int32_t>(w1.rbegin(), w1.rend()), w0);
  EXPECT_GT(w0[0], w0[1]);
  EXPECT_GT(w0[1], 0);
}

TEST(TapsTest, WeightsAlwaysAddUpExactly) {
  struct Case {
    int Start, Src, Dst;
  };
  // Mixes whole and uneven ratios, a shrink to one pixel, an enlargement (3 to 10) and starts
  // other than 0. Uneven ratios give weights that need rounding, where a sum could miss 16384 by a
  // few units.
  const Case cases[] = {{0, 3840, 1920}, {5, 3840, 1366}, {0, 1000, 999}, {17, 7, 3},
                        {0, 100, 1},     {0, 1, 1},       {0, 3, 10},     {2, 1080, 563}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Start << " " << c.Src << " -> " << c.Dst);
    Taps t = internal::newTaps(c.Start, c.Src, c.Dst);
    ASSERT_EQ(t.At.size(), static_cast<std::size_t>(c.Dst) + 1);
    for (int i = 0; i < c.Dst; ++i) {
      auto w = weightsOf(t, i);
      ASSERT_EQ(std::accumulate(w.begin(), w.end(), 0), 16384) << "output " << i;
      // The taps must stay within the source indexes: for {17, 7, 3} that is 17..23, so a filter
      // never reads a pixel outside the requested rectangle.
      ASSERT_GE(t.Start[i], c.Start);
      ASSERT_LE(t.Start[i] + static_cast<int>(w.size()), c.Start + c.Src);
    }
  }
}

// The band count is n / 32 rounded down, held between 1 and the processor limit. 100 rows give 3
// bands cut at 100 / 3 = 33 and 200 / 3 = 66, the last one taking the spare row; 1000 rows would
// give 31 but stop at 4. No rows still give one empty band.
TEST(BandsTest, OneBandPer32Rows) {
  using Bands = std::vector<std::pair<int, int>>;
  EXPECT_EQ(internal::bands(31, 4), (Bands{{0, 31}}));
  EXPECT_EQ(internal::bands(64, 4), (Bands{{0, 32}, {32, 64}}));
  EXPECT_EQ(internal::bands(100, 4), (Bands{{0, 33}, {33, 66}, {66, 100}}));
  EXPECT_EQ(internal::bands(1000, 4), (Bands{{0, 250}, {250, 500}, {500, 750}, {750, 1000}}));
  EXPECT_EQ(internal::bands(1000, 1), (Bands{{0, 1000}}));
  EXPECT_EQ(internal::bands(0, 8), (Bands{{0, 0}}));
}

TEST(BandsTest, ParallelCoversEveryRowOnce) {
  // Bands may run on different threads, so the counters are atomic. The check holds for whatever
  // number of bands this machine's processors lead to.
  std::vector<std::atomic<int>> seen(1000);
  base::WorkerPool pool(3);
  internal::parallel(pool, 1000, [&](int from, int to) {
    for (int i = from; i < to; ++i) seen[i]++;
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

// 31 rows make a single band, which must not go to the pool. The call count is checked too,
// because `here` keeps only what the last call stored.
TEST(BandsTest, FewRowsStayOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> calls = 0;
  std::atomic<bool> here = false;
  base::WorkerPool pool(3);
  internal::parallel(pool, 31, [&](int from, int to) {
    ++calls;
    here = std::this_thread::get_id() == caller && from == 0 && to == 31;
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(here.load());
}

// The fixed seed gives the same bytes on each run. Alpha is random as well, so a result that took
// over the source's alpha would show.
RGBA noise(int w, int h, unsigned seed) {
  RGBA img = RGBA::New(w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.Pix) b = static_cast<std::uint8_t>(rng());
  return img;
}

// Alpha is 17 rather than 255, so that a copied alpha differs from the opaque one Shrink must
// write.
RGBA flat(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RGBA img = RGBA::New(w, h);
  for (std::size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = r;
    img.Pix[i + 1] = g;
    img.Pix[i + 2] = b;
    img.Pix[i + 3] = 17;
  }
  return img;
}

// With the weights 0, 0, 16384, 0, 0 in both directions even noise must come back byte for byte;
// every fourth byte is alpha and becomes 255.
TEST(ShrinkerTest, SameSizeCopiesWithOpaqueAlpha) {
  RGBA src = noise(70, 45, 1);
  RGBA dst = RGBA::New(70, 45);
  Shrinker s;
  ASSERT_TRUE(s.Shrink(dst, src, src.Bounds));
  for (std::size_t i = 0; i < src.Pix.size(); ++i) {
    ASSERT_EQ(dst.Pix[i], i % 4 == 3 ? 255 : src.Pix[i]) << i;
  }
}

TEST(ShrinkerTest, FlatColourStaysExact) {
  // One shrinker takes all sizes in turn, so each call after the first finds filters built for
  // another size. The heights 65, 100 and 120 are enough for more than one band.
  const Point sizes[] = {{1, 1}, {7, 3}, {33, 65}, {100, 100}, {250, 120}};
  RGBA src = flat(300, 200, 12, 200, 255);
  Shrinker s;
  for (Point size : sizes) {
    SCOPED_TRACE(testing::Message() << size.X << "x" << size.Y);
    RGBA dst = RGBA::New(size.X, size.Y);
    ASSERT_TRUE(s.Shrink(dst, src, MakeRect(10, 20, 290, 200)));
    for (std::size_t i = 0; i < dst.Pix.size(); i += 4) {
      ASSERT_EQ(dst.Pix[i], 12);
      ASSERT_EQ(dst.Pix[i + 1], 200);
      ASSERT_EQ(dst.Pix[i + 2], 255);
      ASSERT_EQ(dst.Pix[i + 3], 255);
    }
  }
}

// The filter applied in double precision with the same taps: the fixed-point
// result stays within one step of it. Both passes run in several bands.
TEST(ShrinkerTest, MatchesTheFilterInFloatingPoint) {
  RGBA src = noise(300, 170, 2);
  src.Bounds = MakeRect(-20, 5, 280, 175);  // its own origin
  const Rect source = MakeRect(-7, 30, 251, 160);
  RGBA dst = RGBA::New(97, 70);
  dst.Bounds = MakeRect(3, 3, 100, 73);
  Shrinker s;
  ASSERT_TRUE(s.Shrink(dst, src, source));

  // The horizontal taps count columns from src's left edge, here -7 - (-20) = 13, while the
  // vertical ones count rows from the top of `source` and so start at 0. The loops below add the
  // matching origin back.
  Taps across = internal::newTaps(source.Min.X - src.Bounds.Min.X, source.Dx(), 97);
  Taps down = internal::newTaps(0, source.Dy(), 70);
  for (int y = 0; y < 70; ++y) {
    for (int x = 0; x < 97; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int k = down.At[y]; k < down.At[y + 1]; ++k) {
          int row = source.Min.Y + down.Start[y] + (k - down.At[y]);
          for (int h = across.At[x]; h < across.At[x + 1]; ++h) {
            int col = src.Bounds.Min.X + across.Start[x] + (h - across.At[x]);
            v += down.Weight[k] / 16384.0 * across.Weight[h] / 16384.0 *
                 src.Pix[src.Offset(col, row) + c];
          }
        }
        // The kernel has negative lobes, so next to strong contrasts the sum can leave 0..255. The
        // reference is clamped once, after both directions.
        double want = std::clamp(v, 0.0, 255.0);
        int got = dst.Pix[dst.Offset(3 + x, 3 + y) + c];
        ASSERT_NEAR(got, want, 1.0) << x << "," << y << " channel " << c;
      }
    }
  }
}

// A destination inside a wider picture: its rows are written at its stride
// and nothing right of its Bounds changes.
TEST(ShrinkerTest, WritesOnlyTheDestinationBounds) {
  RGBA src = flat(90, 60, 40, 50, 60);
  RGBA dst;
  dst.Bounds = MakeRect(0, 0, 20, 10);
  // Each row holds 30 pixels, 120 bytes, of which Bounds covers the first 20. The filler 0xab
  // differs from all the expected colour and alpha values, so a stray write shows.
  dst.Stride = 30 * 4;
  dst.Pix.assign(static_cast<std::size_t>(dst.Stride) * 10, 0xab);
  Shrinker s;
  ASSERT_TRUE(s.Shrink(dst, src, src.Bounds));
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 30; ++x) {
      const std::uint8_t* px = &dst.Pix[dst.Offset(x, y)];
      const std::array<std::uint8_t, 4> got{px[0], px[1], px[2], px[3]};
      const std::array<std::uint8_t, 4> want =
          x < 20 ? std::array<std::uint8_t, 4>{40, 50, 60, 255}
                 : std::array<std::uint8_t, 4>{0xab, 0xab, 0xab, 0xab};
      ASSERT_EQ(got, want) << x << "," << y;
    }
  }
}

// Compares a shrinker that keeps its filters between calls with a new one for each call; a filter
// kept too long would make the pictures differ.
TEST(ShrinkerTest, RebuildsWhenGeometryChanges) {
  RGBA src = noise(200, 120, 3);
  RGBA moved = src;
  moved.Bounds = MakeRect(10, 0, 210, 120);  // same pixels, another left edge
  const Rect source = MakeRect(20, 10, 180, 110);
  struct Call {
    const RGBA* Src;
    Point Size;
  };
  // The second call changes just the width, the third just src's left edge. That edge moves the
  // first column from 20 - 0 = 20 to 20 - 10 = 10, though size and `source` stay the same. The
  // last call returns to the first geometry.
  const Call calls[] = {{&src, {80, 50}}, {&src, {60, 50}}, {&moved, {60, 50}}, {&src, {80, 50}}};
  Shrinker kept;
  for (const auto& c : calls) {
    RGBA a = RGBA::New(c.Size.X, c.Size.Y);
    RGBA b = RGBA::New(c.Size.X, c.Size.Y);
    ASSERT_TRUE(kept.Shrink(a, *c.Src, source));
    Shrinker fresh;
    ASSERT_TRUE(fresh.Shrink(b, *c.Src, source));
    EXPECT_EQ(a.Pix, b.Pix);
  }
}

TEST(ShrinkerTest, EmptyAndInvalidCalls) {
  RGBA src = noise(50, 50, 4);
  Shrinker s;
  RGBA none = RGBA::New(0, 10);
  EXPECT_TRUE(s.Shrink(none, src, src.Bounds));

  RGBA dst = RGBA::New(10, 10);
  const base::Bytes before = dst.Pix;
  // The rectangle is 0 wide and 15 high: one empty side is enough for a successful call that
  // writes nothing.
  EXPECT_TRUE(s.Shrink(dst, src, MakeRect(5, 5, 5, 20)));
  EXPECT_EQ(dst.Pix, before);

  EXPECT_FALSE(s.Shrink(dst, src, MakeRect(-1, 0, 20, 20)));
  EXPECT_FALSE(s.Shrink(dst, src, MakeRect(0, 0, 20, 51)));
  // One byte short at the very end fails even though the 20 x 20 source never reaches it, since
  // the pixels must hold the whole of Bounds.
  RGBA truncated = src;
  truncated.Pix.resize(truncated.Pix.size() - 1);
  EXPECT_FALSE(s.Shrink(dst, truncated, MakeRect(0, 0, 20, 20)));
  RGBA small = dst;
  // Ten pixels need 40 bytes a row, so a stride of 39 cannot hold Bounds.
  small.Stride = 39;
  EXPECT_FALSE(s.Shrink(small, src, MakeRect(0, 0, 20, 20)));
  EXPECT_EQ(dst.Pix, before);
}

}  // namespace
}  // namespace quarn::picture
