/*
 * Checks the mapping between window pixels and remote pixels in both directions, and the wheel's
 * own variant of it. Each test builds a Viewport from a window rectangle, a source rectangle,
 * excluded areas and scroll bars, then compares Map, MapWheel and Unmap with points worked out by
 * hand. An empty optional stands for a point that has no counterpart.
 */
#include "client/internal/control/viewport.h"

#include <gtest/gtest.h>

namespace quarn::control {
namespace {

using picture::MakeRect;

TEST(ViewportTest, MapAndUnmap) {
  const Viewport vp{MakeRect(0, 0, 1000, 500), MakeRect(0, 0, 1920, 960), {}, {}};
  struct Case {
    Point Window;
    bool Clamp;
    std::optional<Point> Remote;
  };
  // The scale is 1920 / 1000 = 1.92, and the expected points fit pixel centres: 999.5 * 1.92 =
  // 1919.04 gives 1919. The right and bottom edges are exclusive, so x = 1000 is outside, and
  // clamping treats it as 999.
  const Case cases[] = {
      {{0, 0}, false, Point{0, 0}},          {{500, 250}, false, Point{960, 480}},
      {{999, 499}, false, Point{1919, 959}}, {{1000, 10}, false, std::nullopt},
      {{1000, 10}, true, Point{1919, 20}},   {{-50, -1}, true, Point{0, 0}},
      {{-1, 10}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Window.X << "," << c.Window.Y << " clamp " << c.Clamp);
    EXPECT_EQ(vp.Map(c.Window.X, c.Window.Y, c.Clamp), c.Remote);
  }
  EXPECT_EQ(vp.Unmap(1919, 959), (Point{999, 499}));
  EXPECT_EQ(vp.Unmap(0, 0), (Point{0, 0}));
  EXPECT_EQ(vp.Unmap(1920, 0), std::nullopt);
  EXPECT_EQ(vp.Unmap(-1, 0), std::nullopt);
}

TEST(ViewportTest, EachRemotePixelGetsTheWindowPixelsCentredOnIt) {
  const Viewport vp{MakeRect(0, 0, 2000, 1000), MakeRect(0, 0, 1000, 500), {}, {}};
  EXPECT_EQ(vp.Map(0, 0, false), (Point{0, 0}));
  EXPECT_EQ(vp.Map(1, 1, false), (Point{0, 0}));
  EXPECT_EQ(vp.Map(2, 3, false), (Point{1, 1}));
  // Window pixels 2 and 3 both show remote pixel 1; its centre, 1.5 * 2 = 3, picks pixel 3, which
  // maps back to 1.
  EXPECT_EQ(vp.Unmap(1, 1), (Point{3, 3}));
  // A scrolled source and a display away from the origin.
  const Viewport scrolled{MakeRect(100, 50, 1100, 750), MakeRect(920, 0, 1920, 700), {}, {}};
  EXPECT_EQ(scrolled.Map(100, 50, false), (Point{920, 0}));
  EXPECT_EQ(scrolled.Map(1099, 749, false), (Point{1919, 699}));
  EXPECT_EQ(scrolled.Unmap(1000, 10), (Point{180, 60}));
}

TEST(ViewportTest, EmptyRectanglesMapNothing) {
  const Viewport no_display{Rect{}, MakeRect(0, 0, 10, 10), {}, {}};
  const Viewport no_source{MakeRect(0, 0, 10, 10), Rect{}, {}, {}};
  for (const Viewport* vp : {&no_display, &no_source}) {
    EXPECT_EQ(vp->Map(0, 0, true), std::nullopt);
    EXPECT_EQ(vp->MapWheel(0, 0, true), std::nullopt);
    EXPECT_EQ(vp->Unmap(0, 0), std::nullopt);
  }
}

TEST(ViewportTest, ExcludedAreasAndScrollBars) {
  Viewport vp{MakeRect(0, 0, 1000, 500), MakeRect(0, 0, 1920, 960), {}, {}};
  vp.Exclude = {MakeRect(0, 0, 300, 40)};  // a toolbar over the picture
  vp.Bars = {MakeRect(1000, 0, 1010, 500), MakeRect(0, 500, 1000, 510)};

  EXPECT_EQ(vp.Map(10, 10, false), std::nullopt);
  EXPECT_EQ(vp.Map(10, 10, true), (Point{20, 20}));
  EXPECT_EQ(vp.MapWheel(10, 10, false), std::nullopt);
  // Remote 19 falls on window pixel 10 (19.5 / 1.92 is about 10.2), which the toolbar covers.
  // Remote row 100 falls on window row 52, below the toolbar's end at 40.
  EXPECT_EQ(vp.Unmap(19, 19), std::nullopt);
  EXPECT_EQ(vp.Unmap(19, 100), (Point{10, 52}));

  // The wheel over the vertical bar acts on the last column at that row.
  EXPECT_EQ(vp.MapWheel(1005, 100, false), (Point{1919, 192}));
  EXPECT_EQ(vp.MapWheel(400, 505, false), (Point{768, 959}));
  // Beyond the picture and the bars the wheel does nothing.
  EXPECT_EQ(vp.MapWheel(1020, 100, false), std::nullopt);
  EXPECT_EQ(vp.MapWheel(500, 250, false), (Point{960, 480}));
}

}  // namespace
}  // namespace quarn::control
