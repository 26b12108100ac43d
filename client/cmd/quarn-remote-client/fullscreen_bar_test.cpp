#include "client/cmd/quarn-remote-client/fullscreen_bar.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quarn::remote_client {
namespace {

const ui::Metric kOne{1, 1};

TEST(FullscreenBarTest, GeometryAt1920By1080) {
  struct Case {
    FullscreenBarButtons buttons;
    int offset;
    ui::Rect bar;
  };
  const Case cases[] = {
      {{}, 0, {736, 6, 1184, 46}},
      {{}, -5000, {8, 6, 456, 46}},
      {{}, -9999, {8, 6, 456, 46}},
      {{}, 5000, {1464, 6, 1912, 46}},
      {{}, 9999, {1464, 6, 1912, 46}},
      {{.AI = true, .Postit = true, .Record = true}, 0, {638, 6, 1282, 46}},
      {{.Record = true}, 0, {698, 6, 1222, 46}},
  };
  for (const Case& c : cases) {
    const auto areas = FullscreenControlAreas(1920, 1080, kOne, c.offset, c.buttons, 0);
    EXPECT_EQ(areas.Bar, c.bar) << c.offset << " " << areas.Bar.X0 << ".." << areas.Bar.X1;
  }
  const auto centred = FullscreenControlAreas(1920, 1080, kOne, 0, {}, 0);
  EXPECT_EQ(centred.Handle, (ui::Rect{912, 0, 1008, 8}));
  // The eight widths by the buttons held.
  EXPECT_EQ(FullscreenBaseWidthDp({}), 448);
  EXPECT_EQ(FullscreenBaseWidthDp({.AI = true}), 496);
  EXPECT_EQ(FullscreenBaseWidthDp({.Postit = true}), 520);
  EXPECT_EQ(FullscreenBaseWidthDp({.Record = true}), 524);
  EXPECT_EQ(FullscreenBaseWidthDp({.AI = true, .Postit = true}), 568);
  EXPECT_EQ(FullscreenBaseWidthDp({.AI = true, .Record = true}), 572);
  EXPECT_EQ(FullscreenBaseWidthDp({.Postit = true, .Record = true}), 596);
  EXPECT_EQ(FullscreenBaseWidthDp({.AI = true, .Postit = true, .Record = true}), 644);
}

TEST(FullscreenBarTest, ExtraWidthScaleAndNarrowWindows) {
  // Translated labels widen the bar; dp scale with the metric.
  EXPECT_EQ(FullscreenControlAreas(1920, 1080, kOne, 0, {}, 30).Bar, (ui::Rect{721, 6, 1199, 46}));
  EXPECT_EQ(FullscreenControlAreas(1920, 1080, kOne, 0, {}, -30).Bar, (ui::Rect{736, 6, 1184, 46}));
  const ui::Metric two{2, 2};
  const auto big = FullscreenControlAreas(3840, 2160, two, -5000, {}, 0);
  EXPECT_EQ(big.Bar, (ui::Rect{16, 12, 912, 92}));
  EXPECT_EQ(big.Handle, (ui::Rect{368, 0, 560, 16}));
  // Narrower than the bar + 16 dp: W - 16 wide, centred, the offset moot.
  for (int offset : {-5000, 0, 5000}) {
    EXPECT_EQ(FullscreenControlAreas(300, 200, kOne, offset, {}, 0).Bar, (ui::Rect{8, 6, 292, 46}));
  }
  // Tiny windows keep a bar of at least one pixel inside the window.
  const auto tiny = FullscreenControlAreas(10, 4, kOne, 0, {}, 0);
  EXPECT_EQ(tiny.Bar, (ui::Rect{5, 3, 6, 4}));
  EXPECT_EQ(tiny.Handle, (ui::Rect{0, 0, 10, 4}));
  // The handle stays inside the window by the bar's right end.
  const auto right = FullscreenControlAreas(500, 300, kOne, 5000, {}, 0);
  EXPECT_LE(right.Handle.X1, 500);
}

TEST(FullscreenBarTest, RevealStripHandleAndBar) {
  const auto areas = FullscreenControlAreas(1920, 1080, kOne, 0, {}, 0);
  struct Case {
    int x, y;
    bool can_pan_up;
    bool reveals;
  };
  const Case cases[] = {
      {100, 0, false, true},   {100, 1, false, true},   {100, 2, false, false},
      {100, 0, true, false},   {950, 0, true, true},    {950, 7, true, true},
      {800, 20, true, true},   {800, 46, false, false}, {-1, 0, false, false},
      {1920, 0, false, false}, {1183, 45, true, true},  {1184, 45, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FullscreenRevealAt(c.x, c.y, 1920, 1080, kOne, areas, c.can_pan_up), c.reveals)
        << c.x << "," << c.y << " pan " << c.can_pan_up;
  }
}

TEST(FullscreenBarTest, DragStoresTheOffsetWhereTheBarIsHeld) {
  const ui::Rect centred{736, 6, 1184, 46};
  // The left edge from 736 to 100: grabbed 20 px into the bar, released
  // 636 px further left.
  EXPECT_EQ(FullscreenOffsetAt(-616, 20, centred, 1920, kOne), -4368);
  EXPECT_EQ(FullscreenOffsetAt(20, 20, centred, 1920, kOne), 0);
  EXPECT_EQ(FullscreenOffsetAt(-10000, 20, centred, 1920, kOne), -5000);
  EXPECT_EQ(FullscreenOffsetAt(1e9f, 20, centred, 1920, kOne), 5000);
  // No free room: 0 whatever the pointer does.
  EXPECT_EQ(FullscreenOffsetAt(-500, 0, ui::Rect{8, 6, 292, 46}, 300, kOne), 0);

  FullscreenBarDrag drag;
  using Kind = FullscreenBarDrag::Event::Kind;
  // Moves and releases without a press are ignored.
  drag.Push({Kind::kDrag, 500});
  drag.Push({Kind::kRelease, 500});
  auto r = drag.Update(centred, 1920, 123, kOne);
  EXPECT_EQ(r.Offset, 123);
  EXPECT_FALSE(r.Ended);
  // A press, a move (stored as it moves), then the release ends the drag.
  drag.Push({Kind::kPress, 20});
  drag.Push({Kind::kDrag, 0});
  r = drag.Update(centred, 1920, 0, kOne);
  EXPECT_TRUE(drag.Dragging());
  EXPECT_FALSE(r.Ended);
  const ui::Rect moved = FullscreenControlAreas(1920, 1080, kOne, r.Offset, {}, 0).Bar;
  EXPECT_EQ(moved.X0, 716);
  // Without events the offset stays.
  EXPECT_EQ(drag.Update(moved, 1920, r.Offset, kOne).Offset, r.Offset);
  drag.Push({Kind::kRelease, 20 - 616});
  r = drag.Update(moved, 1920, r.Offset, kOne);
  EXPECT_TRUE(r.Ended);
  EXPECT_FALSE(drag.Dragging());
  EXPECT_EQ(FullscreenControlAreas(1920, 1080, kOne, r.Offset, {}, 0).Bar.X0, 100);
  // A cancel ends a drag and keeps the offset reached.
  drag.Push({Kind::kPress, 5});
  drag.Push({Kind::kDrag, 105});
  r = drag.Update(centred, 1920, 0, kOne);
  drag.Cancel();
  const auto cancelled = drag.Update(centred, 1920, r.Offset, kOne);
  EXPECT_TRUE(cancelled.Ended);
  EXPECT_EQ(cancelled.Offset, r.Offset);
  EXPECT_FALSE(drag.Dragging());
}

TEST(FullscreenBarTest, TranslatedLabelsWidenTheBarButNeverNarrowIt) {
  // Every character 6 px wide; the catalogs below translate some labels.
  const auto measure = [](std::string_view s) { return static_cast<float>(s.size() * 6); };
  const auto with = [](std::map<std::string, std::string> catalog) {
    return [catalog](std::string_view s) {
      const auto it = catalog.find(std::string(s));
      return it != catalog.end() ? it->second : std::string(s);
    };
  };
  const FullscreenBarButtons all{.AI = true, .Postit = true, .Record = true};
  EXPECT_EQ(FullscreenLabelsExtra(kOne, all, with({}), measure), 0);
  // Computers +3 chars, Window +2, Settings +1: 36 px; AI and post-it count
  // only when present.
  const auto wider = with({{"Computers", "Computers..."},
                           {"Window", "Window.."},
                           {"Settings", "Settings."},
                           {"AI", "AI++"},
                           {"Post-it", "Post-it+"}});
  EXPECT_EQ(FullscreenLabelsExtra(kOne, {}, wider, measure), 36);
  EXPECT_EQ(FullscreenLabelsExtra(kOne, {.AI = true}, wider, measure), 48);
  EXPECT_EQ(FullscreenLabelsExtra(kOne, all, wider, measure), 54);
  // All narrower: the bar keeps its base width.
  EXPECT_EQ(FullscreenLabelsExtra(
                kOne, all, with({{"Computers", "C"}, {"Window", "W"}, {"Settings", "S"}}), measure),
            0);
  // The pin label counts by the wider of its two texts, from 37 dp; the
  // record button from 64 dp with 18 dp of inset.
  EXPECT_EQ(FullscreenLabelsExtra(kOne, {}, with({{"Pin", "Anheften"}}), measure), 11);
  EXPECT_EQ(FullscreenLabelsExtra(kOne, {}, with({{"Pinned", "Angeheftet"}}), measure), 23);
  EXPECT_EQ(FullscreenLabelsExtra(kOne, {.Record = true}, with({{"Record", "Aufnehmen"}}), measure),
            8);
  EXPECT_EQ(FullscreenLabelsExtra(kOne, {}, with({{"Record", "Aufnehmen"}}), measure), 0);
}

}  // namespace
}  // namespace quarn::remote_client
