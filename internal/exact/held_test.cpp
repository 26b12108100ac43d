/*
 * Drives the Held store and the op Queue and checks what each reports afterwards. The Held tests
 * run mostly on a 100 x 70 picture, whose 64-pixel cells give two columns and two rows with narrow
 * edge cells. Input goes in as blue, green, red and comes out of Pixels and Compose as red, green,
 * blue, 255, so the expected bytes are reversed. Changed empties its own record, so its calls must
 * stand exactly where a fresh record is wanted. The Queue tests need only the generation and
 * source of an op.
 */
#include "internal/exact/held.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "internal/exact/queue.h"

namespace quarn::exact {
namespace {

// BGRX pixels of one colour for a rectangle of w x h.
base::Bytes bgrx(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  base::Bytes out;
  // The fourth byte is 7, neither 0 nor 255, so a 255 read back shows that the store wrote its own
  // value.
  for (int i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, 7});
  return out;
}

Op resetOp(std::uint64_t generation, Grid grid, OpOrigin origin = {}) {
  Op op;
  op.Generation = generation;
  op.Reset = true;
  op.Grid = grid;
  op.Origin = origin;
  return op;
}

Op tileOp(std::uint64_t generation, exact::Run run, base::Bytes pixels) {
  Op op;
  op.Generation = generation;
  op.Run = run;
  op.Pixels = std::move(pixels);
  return op;
}

Op clearOp(std::uint64_t generation, Set cells) {
  Op op;
  op.Generation = generation;
  op.Clear = std::move(cells);
  return op;
}

// Each test starts with generation 3, pixels kept and no cell held.
class ExactHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    held_.Keep = true;
    ASSERT_TRUE(held_.Apply(resetOp(3, grid_)));
    // Discards the record of the reset, so a test sees only the changes it makes itself.
    held_.Changed();
  }
  const Grid grid_{100, 70};
  Held held_;
};

TEST_F(ExactHeld, TileChecksItsRunAndSizeAndLeavesTheStoreOnError) {
  struct Case {
    exact::Run Run;
    std::size_t Bytes;
    const base::Error* Err;
  };
  // The right column is 100 - 64 = 36 pixels wide and the bottom row 70 - 64 = 6 high. Sizes count
  // clipped pixels, so two cells across take 100 x 64 and not 128 x 64. With INT_MAX, adding the
  // start 1 to the length would overflow an int.
  const Case cases[] = {
      {{0, 0, 2, 1}, 100 * 64 * 4, nullptr},
      {{1, 1, 1, 1}, 36 * 6 * 4, nullptr},
      {{0, 0, 2, 2}, 100 * 70 * 4, nullptr},
      {{0, 0, 2, 1}, 128 * 64 * 4, &ErrTileOtherSize},
      {{1, 1, 1, 1}, 64 * 64 * 4, &ErrTileOtherSize},
      {{2, 0, 1, 1}, 64 * 64 * 4, &ErrTileOutside},
      {{0, 0, 0, 1}, 0, &ErrTileOutside},
      {{0, 0, 1, 0}, 0, &ErrTileOutside},
      {{-1, 0, 1, 1}, 64 * 64 * 4, &ErrTileOutside},
      {{1, 0, INT_MAX, 1}, 36 * 64 * 4, &ErrTileOutside},
      {{0, 1, 1, INT_MAX}, 64 * 6 * 4, &ErrTileOutside},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps an accepted tile from hiding a later one's partial write.
    Held h;
    h.Keep = true;
    h.Reset(grid_, {});
    // The fill is 9, so even one byte copied before an error breaks the all-zero check below.
    const auto status = h.Tile(c.Run, base::Bytes(c.Bytes, 9));
    if (c.Err == nullptr) {
      EXPECT_TRUE(status) << status.error().Message();
      EXPECT_EQ(h.Count(), std::int64_t{c.Run.W} * c.Run.H);
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::Is(status.error(), *c.Err)) << status.error().Message();
    EXPECT_EQ(h.Count(), 0);
    EXPECT_TRUE(std::ranges::all_of(h.Pixels(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(held_.Tile({0, 0, 2, 1}, base::Bytes(128 * 64 * 4)).error().Message(),
            "exact tile of another size");
  EXPECT_EQ(held_.Tile({2, 0, 1, 1}, base::Bytes(64 * 64 * 4)).error().Message(),
            "exact tile outside the picture");
}

TEST_F(ExactHeld, TileStoresRGBAAndReportsChanges) {
  ASSERT_TRUE(held_.Apply(tileOp(3, {1, 1, 1, 1}, bgrx(36, 6, 10, 20, 30))));
  EXPECT_EQ(held_.Count(), 1);
  // Cells run row by row: column 1, row 1 of a grid two cells wide is 1 * 2 + 1 = 3.
  EXPECT_EQ(held_.Cells()[3], 255);
  EXPECT_EQ(held_.Cells()[0], 0);
  const auto px = held_.Pixels();
  // Byte offsets of the cell's first pixel (64, 64) and the picture's last (99, 69), in rows of
  // 100 pixels.
  const std::size_t at = (64u * 100 + 64) * 4, last = (69u * 100 + 99) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(px.begin() + at, px.begin() + at + 4)),
            (std::vector<std::uint8_t>{30, 20, 10, 255}));
  EXPECT_EQ(px[last], 30);
  EXPECT_EQ(px[at - 4], 0);  // left of the cell: untouched

  HeldChanges c = held_.Changed();
  EXPECT_EQ(c.Changed, (Rect{64, 64, 100, 70}));
  EXPECT_TRUE(c.CellsChanged);
  EXPECT_FALSE(c.Reset);
  c = held_.Changed();
  EXPECT_TRUE(c.Changed.Empty());
  EXPECT_FALSE(c.CellsChanged);

  // Over a held cell: replaced, not counted twice.
  ASSERT_TRUE(held_.Tile({0, 1, 2, 1}, bgrx(100, 6, 1, 2, 3)));
  // The run covers cells 2 and 3; cell 3 was held already, so the count grows by one.
  EXPECT_EQ(held_.Count(), 2);
  EXPECT_EQ(held_.Pixels()[at], 3);
}

TEST_F(ExactHeld, ApplyFollowsGenerationsAndClears) {
  ASSERT_TRUE(held_.Apply(tileOp(3, {0, 0, 2, 1}, bgrx(100, 64, 1, 1, 1))));
  held_.Changed();

  // Ops of another generation are ignored, even bad ones.
  EXPECT_TRUE(held_.Apply(tileOp(2, {9, 9, 1, 1}, {})));
  // A newer generation is ignored just like an older one: only Reset or Follow moves the store on.
  EXPECT_TRUE(held_.Apply(clearOp(4, grid_.Full())));
  EXPECT_EQ(held_.Count(), 2);

  // Clearing cells that are not held changes nothing.
  Set not_held = grid_.Empty();
  // Cells 2 and 3 form the bottom row; the tile above filled 0 and 1.
  not_held.Add(2);
  not_held.Add(3);
  ASSERT_TRUE(held_.Apply(clearOp(3, not_held)));
  EXPECT_FALSE(held_.Changed().CellsChanged);

  // A set shorter than the grid is dropped.
  Set short_set(0);
  ASSERT_TRUE(held_.Apply(clearOp(3, short_set)));
  EXPECT_EQ(held_.Count(), 2);

  Set one = grid_.Empty();
  one.Add(1);
  ASSERT_TRUE(held_.Apply(clearOp(3, one)));
  EXPECT_EQ(held_.Count(), 1);
  EXPECT_EQ(held_.Cells()[1], 0);
  EXPECT_TRUE(held_.Changed().CellsChanged);

  // Follow: the same generation keeps everything, another empties the store.
  EXPECT_FALSE(held_.Follow(3));
  EXPECT_EQ(held_.Count(), 1);
  EXPECT_TRUE(held_.Follow(5));
  EXPECT_EQ(held_.Generation(), 5u);
  EXPECT_EQ(held_.Count(), 0);
  EXPECT_TRUE(held_.Cells().empty());
  EXPECT_TRUE(held_.Pixels().empty());
  EXPECT_TRUE(held_.Changed().Reset);
}

TEST_F(ExactHeld, ComposeMovesByTheOriginAndClipsToThePicture) {
  // The same generation with a new grid is accepted, and Keep stays on from SetUp.
  ASSERT_TRUE(held_.Apply(resetOp(3, Grid{128, 128}, OpOrigin{10, 20})));
  ASSERT_TRUE(held_.Tile({0, 0, 1, 1}, bgrx(64, 64, 0, 0, 200)));

  base::Bytes pix(200 * 4 * 200, 0);
  held_.Compose(RGBAImage{pix, 200 * 4, Rect{0, 0, 200, 200}});
  auto red = [&](int x, int y) { return pix[(static_cast<std::size_t>(y) * 200 + x) * 4]; };
  // Cell 0 is 64 pixels square, so from origin (10, 20) it reaches to (73, 83) inclusive.
  EXPECT_EQ(red(10, 20), 200);
  EXPECT_EQ(red(73, 83), 200);
  EXPECT_EQ(pix[(20 * 200 + 10) * 4 + 3], 255);
  // One point just beyond each side, and one diagonally past the far corner.
  for (auto [x, y] : {std::pair{9, 20}, {74, 20}, {10, 19}, {10, 84}, {74, 84}}) {
    EXPECT_EQ(red(x, y), 0) << x << "," << y;
  }

  // A picture smaller than the grid, with its own origin: only the overlap.
  base::Bytes small(30 * 4 * 30, 0);
  // The rectangle starts inside the cell: x 60 to 73 and y 70 to 83 overlap, 14 x 14 pixels at the
  // buffer's start.
  held_.Compose(RGBAImage{small, 30 * 4, Rect{60, 70, 90, 100}});
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) {
      const bool inside = 60 + x <= 73 && 70 + y <= 83;
      ASSERT_EQ(small[(y * 30 + x) * 4], inside ? 200 : 0) << x << "," << y;
    }
  }

  // A buffer that does not hold the picture's rectangle gets nothing.
  base::Bytes too_short(10, 0);
  held_.Compose(RGBAImage{too_short, 200 * 4, Rect{0, 0, 200, 200}});
  EXPECT_EQ(too_short, base::Bytes(10, 0));
}

TEST(ExactHeldPlain, WithoutKeepOnlyCellsAreHeld) {
  Held h;
  h.Reset(Grid{100, 70}, {});
  ASSERT_TRUE(h.Tile({0, 0, 1, 1}, base::Bytes(64 * 64 * 4)));
  EXPECT_EQ(h.Count(), 1);
  EXPECT_TRUE(h.Pixels().empty());
  // An empty grid has no cells, so even the first cell's run is refused.
  h.Reset(Grid{0, 0}, {});
  EXPECT_TRUE(h.Cells().empty());
  EXPECT_FALSE(h.Tile({0, 0, 1, 1}, base::Bytes(64 * 64 * 4)));
}

Op queued(std::uint64_t generation, std::uint64_t source) {
  Op op;
  op.Generation = generation;
  op.Source = source;
  return op;
}

TEST(ExactQueue, TakeStopsAtTheFrameAndDropsOlderGenerations) {
  Queue q;
  EXPECT_FALSE(q.Waiting());
  q.Push(queued(1, 5));
  q.Push(queued(2, 3));
  q.Push(queued(2, 7));
  // Generation 1 is dropped although its source 5 is within the limit; source 7 stays queued
  // because it lies past 5.
  auto got = q.Take(2, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Generation, 2u);
  EXPECT_EQ(got[0].Source, 3u);
  ASSERT_TRUE(q.Waiting());
  got = q.Take(2, 7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, 7u);
  EXPECT_FALSE(q.Waiting());

  // A later generation waits for its frames.
  q.Push(queued(3, 1));
  EXPECT_TRUE(q.Take(2, 100).empty());
  EXPECT_TRUE(q.Waiting());
}

TEST(ExactQueue, ResetDropsWhatWaits) {
  Queue q;
  for (int i = 0; i < 5; ++i) q.Push(queued(1, i));
  q.Push(resetOp(2, Grid{64, 64}));
  // resetOp leaves Source at 0, so a limit of 0 already releases the reset.
  auto got = q.Take(2, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Reset);
  EXPECT_FALSE(q.Waiting());
}

}  // namespace
}  // namespace quarn::exact
