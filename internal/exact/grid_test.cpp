/*
 * Checks the grid's arithmetic at its edges: cut cells, empty pictures, runs that would overflow,
 * the splitting into runs and the bounding rectangle. The last two tests cover the cell set
 * itself, its byte form and its rule that no bit lies beyond its size.
 */
#include "internal/exact/grid.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace quarn::exact {
namespace {

// 100 x 70 pixels need a second column of 36 pixels and a second row of 6, so cell (1, 1) ends at
// (100, 70) and not at (128, 128).
TEST(ExactGrid, EdgeCellsAreCutToThePicture) {
  const Grid g{100, 70};
  EXPECT_EQ(g.Cols(), 2);
  EXPECT_EQ(g.Rows(), 2);
  EXPECT_EQ(g.Cells(), 4);
  EXPECT_EQ(g.Pixels(exact::Run{1, 1, 1, 1}), (Rect{64, 64, 100, 70}));
  EXPECT_EQ(g.Pixels(exact::Run{0, 0, 2, 1}), (Rect{0, 0, 100, 64}));

  for (const Grid empty : {Grid{0, 70}, Grid{100, 0}, Grid{-5, 70}}) {
    EXPECT_EQ(empty.Cells(), 0);
    EXPECT_TRUE(empty.Runs(empty.Full()).empty());
    EXPECT_FALSE(empty.Fits(exact::Run{0, 0, 1, 1}));
  }
}

// The INT_MAX cases would wrap if a position and a length were added as ints; they must be refused
// like any other run that sticks out.
TEST(ExactGrid, FitsChecksEachSideWithoutOverflow) {
  const Grid g{100, 70};
  EXPECT_TRUE(g.Fits(exact::Run{0, 0, 2, 2}));
  for (const exact::Run r :
       {exact::Run{0, 0, 0, 1}, exact::Run{0, 0, 1, 0}, exact::Run{-1, 0, 1, 1},
        exact::Run{0, -1, 1, 1}, exact::Run{2, 0, 1, 1}, exact::Run{1, 0, 2, 1},
        exact::Run{1, 0, INT_MAX, 1}, exact::Run{INT_MAX, 0, 1, 1}, exact::Run{0, 1, 1, INT_MAX}}) {
    EXPECT_FALSE(g.Fits(r)) << r.X << "," << r.Y << " " << r.W << "x" << r.H;
  }
}

TEST(ExactGrid, RunsAreRowsOfAtMostEightCells) {
  const Grid g{20 * 64, 2 * 64};
  Set s = g.Empty();
  for (int i = 0; i < 20; ++i) s.Add(i);  // the whole first row
  // The gap at column 2 splits the second row, and column 19 must not join anything from the row
  // before.
  for (int x : {0, 1, 3, 19}) s.Add(20 + x);
  const std::vector<exact::Run> want{{0, 0, 8, 1}, {8, 0, 8, 1}, {16, 0, 4, 1},
                                     {0, 1, 2, 1}, {3, 1, 1, 1}, {19, 1, 1, 1}};
  EXPECT_EQ(g.Runs(s), want);
  EXPECT_TRUE(g.Runs(g.Empty()).empty());
}

TEST(ExactGrid, BoundsHoldsEverySetCell) {
  const Grid g{4 * 64, 4 * 64};
  EXPECT_FALSE(g.Bounds(g.Empty()).second);
  Set s = g.Empty();
  // Cells 6 and 12 are (2, 1) and (0, 3). The smallest rectangle around them spans columns 0 to 2
  // and rows 1 to 3, though neither corner cell at its top left or bottom right is set.
  s.Add(1 * 4 + 2);
  s.Add(3 * 4 + 0);
  const auto [b, ok] = g.Bounds(s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b, (exact::Run{0, 1, 3, 3}));
}

TEST(ExactCellSet, ByteForm) {
  struct Case {
    std::vector<std::uint8_t> Bytes;
    std::int64_t Cells;
    const base::Error* Err;  // nullptr: accepted
  };
  // Nine cells take two bytes, lowest bit first, and only bit 0 of the second byte is a cell: 0x02
  // there would be cell 9. The 64 and 65 cell cases sit on either side of a 64-bit word's end.
  const Case cases[] = {
      {{0x01, 0x01}, 9, nullptr},
      {{0xff, 0x01}, 9, nullptr},
      {{0x01, 0x01, 0x00}, 9, &ErrSetSize},
      {{0x01}, 9, &ErrSetSize},
      {{0x00, 0x02}, 9, &ErrSetBeyond},
      {{0x00, 0x80}, 9, &ErrSetBeyond},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 65, nullptr},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 64, nullptr},
      {{}, 0, nullptr},
      {{}, -1, &ErrSetSize},
  };
  for (const Case& c : cases) {
    auto got = SetFromBytes(c.Bytes, c.Cells);
    if (c.Err != nullptr) {
      ASSERT_FALSE(got) << c.Cells;
      EXPECT_TRUE(base::Is(got.error(), *c.Err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ToBytes(), c.Bytes);
  }

  auto s = SetFromBytes(std::vector<std::uint8_t>{0x01, 0x01}, 9);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(s->Has(0));
  EXPECT_TRUE(s->Has(8));
  EXPECT_EQ(SetFromBytes(std::vector<std::uint8_t>{0, 2}, 9).error().Message(),
            "exact: cells beyond the picture");
  EXPECT_EQ(SetFromBytes(std::vector<std::uint8_t>{0, 0, 0}, 9).error().Message(),
            "exact: cell set of another size");
}

TEST(ExactCellSet, NoBitBeyondItsSize) {
  Set s(9);
  s.Fill();
  // Cells 9 and -1 are outside a set of nine and must be ignored, as must the extra cells of the
  // wider set merged in below.
  s.Add(9);
  s.Add(-1);
  EXPECT_EQ(s.Count(), 9);
  Set wide(70);
  wide.Fill();
  s |= wide;
  EXPECT_EQ(s.Count(), 9);
  EXPECT_EQ(s.ToBytes(), (base::Bytes{0xff, 0x01}));
}

}  // namespace
}  // namespace quarn::exact
