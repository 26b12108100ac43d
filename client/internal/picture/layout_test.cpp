/*
 * Checks how a picture is placed in a view, when scroll bars appear, and which drawing operations
 * the layout records. The geometry and bar tests compare results with tables of expected values.
 * The layout and overlay tests record into an Ops list, look at the raw operations or pass the
 * list to Flatten, and then push image pixels through the resulting transform to see where they
 * land. The last tests give Flatten an outer transform, nested clips, a surplus pop and paints
 * that show nothing.
 */
#include "client/internal/picture/layout.h"

#include <variant>

#include <gtest/gtest.h>

namespace quarn::picture {
namespace {

constexpr auto kAuto = LayoutMode::kAuto;
constexpr auto kOne = LayoutMode::kOneToOne;
constexpr auto kFit = LayoutMode::kFit;

// Dst is in view pixels, Src in picture pixels. Auto shows the picture one to one once the view
// holds all of it and shrinks it otherwise; fit also enlarges. For fit in 2000 x 1200 the width
// limits the scale to 2000 / 1920, the height becomes 1125, and the 75 spare rows split into 37
// above and 38 below.
TEST(GeometryTest, Placements) {
  struct Case {
    int ViewW, ViewH, SrcW, SrcH;
    LayoutMode Mode;
    Rect Dst;
    Rect Src;
    bool One;
  };
  const Rect whole = MakeRect(0, 0, 1920, 1080);
  const Case cases[] = {
      {1280, 720, 1920, 1080, kAuto, MakeRect(0, 0, 1280, 720), whole, false},
      {2000, 1200, 1920, 1080, kAuto, MakeRect(40, 60, 1960, 1140), whole, true},
      {2000, 1200, 1920, 1080, kFit, MakeRect(0, 37, 2000, 1162), whole, false},
      // 562.5 rows in single precision round up.
      {1000, 700, 1920, 1080, kAuto, MakeRect(0, 68, 1000, 631), whole, false},
      {1000, 700, 1920, 1080, kOne, MakeRect(0, 0, 1000, 700), MakeRect(0, 0, 1000, 700), true},
      {1920, 1080, 1920, 1080, kAuto, whole, whole, true},
      // A smaller picture one to one is centred, not cut.
      {3000, 2000, 1920, 1080, kOne, MakeRect(540, 460, 2460, 1540), whole, true},
      // Unknown modes behave as fit.
      {2000, 1200, 1920, 1080, static_cast<LayoutMode>(7), MakeRect(0, 37, 2000, 1162), whole,
       false},
      {0, 0, 1920, 1080, kAuto, Rect{}, whole, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.ViewW << "x" << c.ViewH << " mode " << static_cast<int>(c.Mode));
    Placement p = Geometry(c.ViewW, c.ViewH, c.SrcW, c.SrcH, c.Mode);
    EXPECT_EQ(p.Destination, c.Dst);
    EXPECT_EQ(p.Source, c.Src);
    EXPECT_EQ(p.OneToOne, c.One);
  }
}

// A picture side of zero or less gives a default placement, unlike the empty view in the table
// above, which still reports the whole source.
TEST(GeometryTest, NoPictureGivesNothing) {
  EXPECT_EQ(Geometry(1000, 700, 0, 1080, kAuto), Placement{});
  EXPECT_EQ(Geometry(1000, 700, 1920, -1, kOne), Placement{});
}

// The offset is clamped so that the visible part stays inside the picture: 1920 - 1000 = 920 is
// the largest offset across, so 5000 becomes 920, and -3 becomes 0.
TEST(GeometryTest, ScrollMovesOnlyOneToOneSource) {
  Placement p = GeometryAt(1000, 700, 1920, 1080, kOne, Point{5000, -3});
  EXPECT_EQ(p.Source, MakeRect(920, 0, 1920, 700));
  EXPECT_EQ(p.Destination, MakeRect(0, 0, 1000, 700));

  // Both offsets lie within the limits of 920 and 380 (1080 - 700), so they are used unchanged.
  p = GeometryAt(1000, 700, 1920, 1080, kOne, Point{17, 300});
  EXPECT_EQ(p.Source, MakeRect(17, 300, 1017, 1000));

  // Fit shows the whole picture, so there is nothing to scroll and the offset has no effect.
  p = GeometryAt(1000, 700, 1920, 1080, kFit, Point{17, 300});
  EXPECT_EQ(p.Source, MakeRect(0, 0, 1920, 1080));
}

// Want holds the room left for the picture, then the horizontal and the vertical bar. One bar can
// force the other: content 995 wide fits in 1000, but its 800 rows need a vertical bar, which
// leaves 990 columns, so a horizontal bar follows and leaves 690 rows. Auto mode, or content with
// a side of 0, gets no bars.
TEST(BarsTest, Decisions) {
  struct Case {
    Point Content;
    LayoutMode Mode;
    ScrollBars Want;
  };
  const Case cases[] = {
      {{1000, 700}, kOne, {1000, 700, false, false}},
      // The vertical bar takes the room the wider-by-one content needed.
      {{1001, 695}, kOne, {990, 690, true, true}},
      {{900, 800}, kOne, {990, 700, false, true}},
      {{995, 800}, kOne, {990, 690, true, true}},
      {{1200, 500}, kOne, {1000, 690, true, false}},
      {{5000, 5000}, kAuto, {1000, 700, false, false}},
      {{0, 5000}, kOne, {1000, 700, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Content.X << "x" << c.Content.Y);
    EXPECT_EQ(Bars(1000, 700, c.Content, c.Mode, 10), c.Want);
  }
  // A bar thicker than the view leaves at least one pixel.
  EXPECT_EQ(Bars(5, 5, Point{50, 50}, kOne, 10), (ScrollBars{1, 1, true, true}));
}

// Where the transform of a draw puts image pixel (x, y).
std::pair<float, float> mapped(const Draw& d, float x, float y) {
  // The clip is not applied, so the corner just past the last pixel can be mapped too.
  return {x * d.Transform.ScaleX + d.Transform.OffsetX,
          y * d.Transform.ScaleY + d.Transform.OffsetY};
}

// The filter stays at its default, linear, so a nearest filter in a recorded op was set by the
// layout.
ImageOp texture(int w, int h) {
  ImageOp op;
  op.Texture = 7;
  op.Width = w;
  op.Height = h;
  return op;
}

TEST(LayoutModeAtTest, RecordsClipTransformsImageAndPops) {
  Ops ops;
  LayoutContext ctx{{{}, {2000, 1200}}, &ops};
  Placement p = LayoutModeAt(texture(1920, 1080), ctx, Point{1920, 1080}, kAuto, Point{});
  ASSERT_EQ(p.Destination, MakeRect(40, 60, 1960, 1140));

  const auto& list = ops.List();
  // A wrong count ends the test here, before the indexing below could run past the list.
  ASSERT_EQ(list.size(), 10u);
  // std::get throws if the entry is another kind of operation, so these lines check the order as
  // well as the values.
  EXPECT_EQ(std::get<ClipOp>(list[0]).Clip, p.Destination);
  EXPECT_EQ(std::get<TransformOp>(list[1]).Transform, Affine::Translate(40, 60));
  EXPECT_EQ(std::get<TransformOp>(list[2]).Transform, Affine::Scale(1, 1));
  EXPECT_EQ(std::get<TransformOp>(list[3]).Transform, Affine::Translate(0, 0));
  // One to one samples the nearest pixel whatever the op asked for.
  EXPECT_EQ(std::get<ImageOp>(list[4]).Filter, Filter::kNearest);
  EXPECT_TRUE(std::holds_alternative<PaintOp>(list[5]));
  // Four pops balance the one clip and the three transforms, which leaves the caller's state as it
  // was.
  for (int i = 6; i < 10; ++i) EXPECT_TRUE(std::holds_alternative<PopOp>(list[i]));
}

TEST(LayoutModeAtTest, DrawsMapSourceOntoDestination) {
  struct Case {
    Point View;
    LayoutMode Mode;
    Point Scroll;
    Filter Sampling;
  };
  const Case cases[] = {
      {{1280, 720}, kAuto, {}, Filter::kLinear},
      {{1000, 700}, kOne, {5000, -3}, Filter::kNearest},
      {{2000, 1200}, kFit, {30, 30}, Filter::kLinear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.View.X << "x" << c.View.Y);
    Ops ops;
    LayoutContext ctx{{{}, c.View}, &ops};
    Placement p = LayoutModeAt(texture(1920, 1080), ctx, Point{1920, 1080}, c.Mode, c.Scroll);
    auto draws = Flatten(ops);
    ASSERT_EQ(draws.size(), 1u);
    const Draw& d = draws[0];
    EXPECT_EQ(d.Image.Filter, c.Sampling);
    // No transform surrounds the recording, so the clip in window coordinates equals the
    // destination.
    EXPECT_EQ(d.Clip, (RectF{float(p.Destination.Min.X), float(p.Destination.Min.Y),
                             float(p.Destination.Max.X), float(p.Destination.Max.Y)}));
    // Two opposite corners fix both scale and offset on each axis. In the scrolled case the source
    // (920, 0)-(1920, 700) has to land on (0, 0)-(1000, 700), a shift of -920 across.
    auto [x0, y0] = mapped(d, float(p.Source.Min.X), float(p.Source.Min.Y));
    auto [x1, y1] = mapped(d, float(p.Source.Max.X), float(p.Source.Max.Y));
    EXPECT_FLOAT_EQ(x0, float(p.Destination.Min.X));
    EXPECT_FLOAT_EQ(y0, float(p.Destination.Min.Y));
    EXPECT_FLOAT_EQ(x1, float(p.Destination.Max.X));
    EXPECT_FLOAT_EQ(y1, float(p.Destination.Max.Y));
  }
}

// With a view of no width the source is still reported, but not even a clip and its pop are
// recorded.
TEST(LayoutModeAtTest, EmptyDestinationRecordsNothing) {
  Ops ops;
  LayoutContext ctx{{{}, {0, 700}}, &ops};
  Placement p = LayoutModeAt(texture(1920, 1080), ctx, Point{1920, 1080}, kAuto, Point{});
  EXPECT_TRUE(p.Destination.Empty());
  EXPECT_EQ(p.Source, MakeRect(0, 0, 1920, 1080));
  EXPECT_TRUE(ops.List().empty());
}

// The overlay's position is given in picture pixels and scaled like the picture: 960 x 1280 / 1920
// = 640 and 540 x 720 / 1080 = 360.
TEST(OverlayTest, FollowsThePictureMapping) {
  Ops ops;
  LayoutContext ctx{{{}, {1280, 720}}, &ops};
  auto image = std::make_shared<const RGBA>(RGBA::New(32, 32));
  const Rect dst = MakeRect(0, 0, 1280, 720);
  const Rect src = MakeRect(0, 0, 1920, 1080);
  Overlay(image, Point{960, 540}, dst, ctx, src);

  const auto& list = ops.List();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(std::get<ClipOp>(list[0]).Clip, dst);
  EXPECT_EQ(std::get<TransformOp>(list[1]).Transform, Affine::Translate(640, 360));
  const Affine scale = std::get<TransformOp>(list[2]).Transform;
  EXPECT_FLOAT_EQ(scale.ScaleX, 1280.0f / 1920.0f);
  EXPECT_EQ(std::get<ImageOp>(list[3]).Filter, Filter::kLinear);
  // Shared pointers compare by address, so the op must hold this very picture and not a copy.
  EXPECT_EQ(std::get<ImageOp>(list[3]).Pixels, image);

  auto draws = Flatten(ops);
  ASSERT_EQ(draws.size(), 1u);
  auto [x, y] = mapped(draws[0], 32, 32);
  EXPECT_FLOAT_EQ(x, 640 + 32 * 1280.0f / 1920.0f);
  EXPECT_FLOAT_EQ(y, 360 + 32 * 720.0f / 1080.0f);
}

// The visible source starts at column 920, so picture column 1000 lands at 1000 - 920 = 80, while
// row 10 stays where it is.
TEST(OverlayTest, ScrolledSourceShiftsTheOverlay) {
  Ops ops;
  LayoutContext ctx{{{}, {1000, 700}}, &ops};
  Overlay(std::make_shared<const RGBA>(RGBA::New(4, 4)), Point{1000, 10}, MakeRect(0, 0, 1000, 700),
          ctx, MakeRect(920, 0, 1920, 700));
  auto draws = Flatten(ops);
  ASSERT_EQ(draws.size(), 1u);
  auto [x, y] = mapped(draws[0], 0, 0);
  EXPECT_FLOAT_EQ(x, 80);
  EXPECT_FLOAT_EQ(y, 10);
}

TEST(OverlayTest, NothingWithoutImageOrSource) {
  Ops ops;
  LayoutContext ctx{{{}, {100, 100}}, &ops};
  Overlay(nullptr, Point{}, MakeRect(0, 0, 100, 100), ctx, MakeRect(0, 0, 100, 100));
  Overlay(std::make_shared<const RGBA>(RGBA::New(4, 4)), Point{}, MakeRect(0, 0, 100, 100), ctx,
          Rect{});
  EXPECT_TRUE(ops.List().empty());
}

// The outer offset is added to the clip and to the mapping alike: 1280 + 100 = 1380 and 720 + 50 =
// 770.
TEST(FlattenTest, OuterTransformMovesClipAndPicture) {
  Ops ops;
  ops.PushTransform(Affine::Translate(100, 50));  // the picture area's origin
  LayoutContext ctx{{{}, {1280, 720}}, &ops};
  LayoutModeAt(texture(1920, 1080), ctx, Point{1920, 1080}, kAuto, Point{});
  ops.Pop();
  ops.Pop();  // one pop too many is ignored
  auto draws = Flatten(ops);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].Clip, (RectF{100, 50, 1380, 770}));
  auto [x, y] = mapped(draws[0], 1920, 1080);
  EXPECT_FLOAT_EQ(x, 1380);
  EXPECT_FLOAT_EQ(y, 770);
}

// The first paint is cut to the overlap (50, 50)-(100, 100). The second still has the image,
// because a pop does not take it away, but its clip is empty. The third has no clip around it but
// an image of no size. One draw is left.
TEST(FlattenTest, NestedClipsIntersectAndEmptyPaintsDrop) {
  Ops ops;
  ops.PushClip(MakeRect(0, 0, 100, 100));
  ops.PushClip(MakeRect(50, 50, 200, 200));
  ops.SetImage(texture(10, 10));
  ops.Paint();
  ops.Pop();
  ops.PushClip(MakeRect(200, 200, 300, 300));  // outside the outer clip
  ops.Paint();
  ops.Pop();
  ops.Pop();
  ops.SetImage(ImageOp{});  // no size
  ops.Paint();
  auto draws = Flatten(ops);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].Clip, (RectF{50, 50, 100, 100}));
}

}  // namespace
}  // namespace quarn::picture
