#include "client/cmd/quarn-remote-client/fullscreen_bar.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {
namespace {

const toolkit::Metric kOne{1, 1};

TEST(FullscreenBarTest, GeometryAt1920By1080) {
  struct Case {
    FullscreenBarButtons Buttons;
    int Offset;
    toolkit::Rect Bar;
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
    const auto areas = FullscreenControlAreas(1920, 1080, kOne, c.Offset, c.Buttons, 0);
    EXPECT_EQ(areas.Bar, c.Bar) << c.Offset << " " << areas.Bar.X0 << ".." << areas.Bar.X1;
  }
  const auto centred = FullscreenControlAreas(1920, 1080, kOne, 0, {}, 0);
  EXPECT_EQ(centred.Handle, (toolkit::Rect{912, 0, 1008, 8}));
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
  EXPECT_EQ(FullscreenControlAreas(1920, 1080, kOne, 0, {}, 30).Bar,
            (toolkit::Rect{721, 6, 1199, 46}));
  EXPECT_EQ(FullscreenControlAreas(1920, 1080, kOne, 0, {}, -30).Bar,
            (toolkit::Rect{736, 6, 1184, 46}));
  const toolkit::Metric two{2, 2};
  const auto big = FullscreenControlAreas(3840, 2160, two, -5000, {}, 0);
  EXPECT_EQ(big.Bar, (toolkit::Rect{16, 12, 912, 92}));
  EXPECT_EQ(big.Handle, (toolkit::Rect{368, 0, 560, 16}));
  // Narrower than the bar + 16 dp: W - 16 wide, centred, the offset moot.
  for (int offset : {-5000, 0, 5000}) {
    EXPECT_EQ(FullscreenControlAreas(300, 200, kOne, offset, {}, 0).Bar,
              (toolkit::Rect{8, 6, 292, 46}));
  }
  // Tiny windows keep a bar of at least one pixel inside the window.
  const auto tiny = FullscreenControlAreas(10, 4, kOne, 0, {}, 0);
  EXPECT_EQ(tiny.Bar, (toolkit::Rect{5, 3, 6, 4}));
  EXPECT_EQ(tiny.Handle, (toolkit::Rect{0, 0, 10, 4}));
  // The handle stays inside the window by the bar's right end.
  const auto right = FullscreenControlAreas(500, 300, kOne, 5000, {}, 0);
  EXPECT_LE(right.Handle.X1, 500);
}

TEST(FullscreenBarTest, RevealStripHandleAndBar) {
  const auto areas = FullscreenControlAreas(1920, 1080, kOne, 0, {}, 0);
  struct Case {
    int X, Y;
    bool CanPanUp;
    bool Reveals;
  };
  const Case cases[] = {
      {100, 0, false, true},   {100, 1, false, true},   {100, 2, false, false},
      {100, 0, true, false},   {950, 0, true, true},    {950, 7, true, true},
      {800, 20, true, true},   {800, 46, false, false}, {-1, 0, false, false},
      {1920, 0, false, false}, {1183, 45, true, true},  {1184, 45, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FullscreenRevealAt(c.X, c.Y, 1920, 1080, kOne, areas, c.CanPanUp), c.Reveals)
        << c.X << "," << c.Y << " pan " << c.CanPanUp;
  }
}

// Edge panning under the bar would scroll the picture away while the user
// reaches for a button.
TEST(FullscreenBarTest, TheBarAndHandleStopEdgePanningWhileTheyCount) {
  const FullscreenAreas areas{.Bar = {100, 6, 600, 46}, .Handle = {300, 0, 400, 8}};
  const std::vector<toolkit::Rect> both{areas.Bar, areas.Handle};
  const base::SteadyTime revealed = base::SteadyTime{} + std::chrono::hours(1);
  const struct {
    const char* Name;
    bool Pinned, Recording;
    std::chrono::milliseconds Since;
    bool Excluded;
  } cases[] = {
      {"just revealed", false, false, std::chrono::milliseconds(0), true},
      {"still revealed", false, false, std::chrono::milliseconds(2999), true},
      {"hidden again", false, false, std::chrono::milliseconds(3000), false},
      {"pinned", true, false, std::chrono::hours(1), true},
      {"recording", false, true, std::chrono::hours(1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FullscreenPanExcluded(areas, c.Pinned, c.Recording, revealed + c.Since, revealed),
              c.Excluded ? both : std::vector<toolkit::Rect>{})
        << c.Name;
  }
}

TEST(FullscreenBarTest, DragStoresTheOffsetWhereTheBarIsHeld) {
  const toolkit::Rect centred{736, 6, 1184, 46};
  // The left edge from 736 to 100: grabbed 20 px into the bar, released
  // 636 px further left.
  EXPECT_EQ(FullscreenOffsetAt(-616, 20, centred, 1920, kOne), -4368);
  EXPECT_EQ(FullscreenOffsetAt(20, 20, centred, 1920, kOne), 0);
  EXPECT_EQ(FullscreenOffsetAt(-10000, 20, centred, 1920, kOne), -5000);
  EXPECT_EQ(FullscreenOffsetAt(1e9f, 20, centred, 1920, kOne), 5000);
  // No free room: 0 whatever the pointer does.
  EXPECT_EQ(FullscreenOffsetAt(-500, 0, toolkit::Rect{8, 6, 292, 46}, 300, kOne), 0);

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
  const toolkit::Rect moved = FullscreenControlAreas(1920, 1080, kOne, r.Offset, {}, 0).Bar;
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

// The bar's row drawn in a bare ImGui context: where its controls go, the
// close button's red while hovered and the pin's face while pinned.
class FullscreenRowTest : public ::testing::TestWithParam<float> {
 protected:
  FullscreenRowTest() : ui_(ImVec2(1400, 200), GetParam()) {
    if (ui_.Ready()) ui_.Frame([] {});
  }
  int dp(float n) const { return ui_.Scale().Dp(n); }
  // The bar of the connected case (524 dp by 40 dp) drawn at the origin.
  std::vector<BarControl> draw(const FullscreenToolbarInput& in) {
    std::vector<BarControl> controls;
    const ImVec2 size(static_cast<float>(dp(524)), static_cast<float>(dp(40)));
    ui_.Frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(0, 0));
      controls = FullscreenToolbar(ui_.Scale(), size, in);
    });
    return controls;
  }
  FullscreenToolbarInput input() {
    FullscreenToolbarInput in;
    in.Pin = &pin_;
    in.Computers = &computers_;
    in.Full = &full_;
    in.Sync = &sync_;
    in.Record = &record_;
    in.Settings = &settings_;
    in.Close = &close_;
    return in;
  }
  static const BarControl* find(const std::vector<BarControl>& row, const std::string& label) {
    for (const BarControl& c : row) {
      if (c.Label == label) return &c;
    }
    ADD_FAILURE() << "no control " << label;
    return nullptr;
  }
  toolkit::testing::HeadlessImGui ui_;
  Clickable pin_, computers_, full_, sync_, record_, settings_, close_;
};

TEST_P(FullscreenRowTest, ControlsStandInTheirOrderWithTheirGaps) {
  ASSERT_TRUE(ui_.Ready());
  FullscreenToolbarInput in = input();
  std::vector<BarControl> row = draw(in);
  std::vector<std::string> labels;
  for (const BarControl& c : row) labels.push_back(c.Label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Drag fullscreen controls left or right", "Pin", "Computers",
                                      "Window", "Record", "Settings", "Close window"}));
  const BarControl* grip = find(row, "Drag fullscreen controls left or right");
  const BarControl* pin = find(row, "Pin");
  const BarControl* computers = find(row, "Computers");
  const BarControl* window = find(row, "Window");
  const BarControl* record = find(row, "Record");
  const BarControl* settings = find(row, "Settings");
  const BarControl* close = find(row, "Close window");
  ASSERT_TRUE(grip && pin && computers && window && record && settings && close);
  EXPECT_EQ(grip->Place.X0, dp(6));
  EXPECT_EQ(grip->Place.X1 - grip->Place.X0, dp(16));
  EXPECT_EQ(grip->Place.Y1 - grip->Place.Y0, dp(24));
  // The pin's "Pin" takes the 37 dp its label keeps: 8 + 14 + 5 + 37 + 8.
  EXPECT_EQ(pin->Place.X0, grip->Place.X1);
  EXPECT_EQ(pin->Place.X1 - pin->Place.X0, dp(72));
  EXPECT_EQ(computers->Place.X0, pin->Place.X1 + dp(8));
  EXPECT_EQ(window->Place.X0, computers->Place.X1 + dp(10));
  // The compact record button brings its 10 dp before it and is 64 dp.
  EXPECT_EQ(record->Place.X0, window->Place.X1);
  EXPECT_EQ(record->Place.X1 - record->Place.X0, dp(10) + dp(64));
  EXPECT_EQ(settings->Place.X0, record->Place.X1 + dp(10));
  // The close button: 28 x 26 dp at the right end, inside the 6 dp inset;
  // every control centred in the bar's 40 dp.
  EXPECT_EQ(close->Place.X1, dp(524) - dp(6));
  EXPECT_EQ(close->Place.X1 - close->Place.X0, dp(28));
  EXPECT_EQ(close->Place.Y1 - close->Place.Y0, dp(26));
  for (const BarControl& c : row) {
    EXPECT_NEAR(c.Place.Y0 + c.Place.Y1, dp(40), 2) << c.Label;
  }

  // A sync label adds its control after "Window", 10 dp on; no session, no
  // record button.
  in.SyncLabel = "Sync";
  in.Record = nullptr;
  row = draw(in);
  labels.clear();
  for (const BarControl& c : row) labels.push_back(c.Label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Drag fullscreen controls left or right", "Pin", "Computers",
                                      "Window", "Sync", "Settings", "Close window"}));
  const BarControl* sync = find(row, "Sync");
  window = find(row, "Window");
  ASSERT_TRUE(sync && window);
  EXPECT_EQ(sync->Place.X0, window->Place.X1);
  EXPECT_GT(sync->Place.X1 - sync->Place.X0, dp(10) + dp(18));
}

TEST_P(FullscreenRowTest, PinnedFaceAndTheHoveredCloseButton) {
  ASSERT_TRUE(ui_.Ready());
  const toolkit::Color accent = toolkit::CurrentPalette().Accent;
  FullscreenToolbarInput in = input();
  std::vector<BarControl> row = draw(in);
  EXPECT_FALSE(ui_.Find(accent).has_value()) << "an unpinned pin is drawn in accent";
  EXPECT_FALSE(ui_.Find(kCloseHoverRed).has_value()) << "red without the pointer";

  in.Pinned = true;
  row = draw(in);
  const BarControl* pin = find(row, "Pinned");
  ASSERT_TRUE(pin);
  const std::optional<toolkit::testing::Box> face = ui_.Find(accent);
  ASSERT_TRUE(face.has_value());
  EXPECT_NEAR(face->X0, pin->Place.X0, 1.01);
  EXPECT_NEAR(face->X1, pin->Place.X1, 1.01);

  // The pointer over the close button: red under the cross, within it; a
  // click there is the close button's.
  const BarControl* close = find(row, "Close window");
  ASSERT_TRUE(close);
  const float x = static_cast<float>(close->Place.X0 + close->Place.X1) / 2;
  const float y = static_cast<float>(close->Place.Y0 + close->Place.Y1) / 2;
  ui_.Pointer(x, y, false);
  draw(in);
  ui_.Pointer(x, y, true);
  draw(in);
  ui_.Pointer(x, y, false);
  draw(in);
  const std::optional<toolkit::testing::Box> red = ui_.Find(kCloseHoverRed);
  ASSERT_TRUE(red.has_value());
  EXPECT_NEAR(red->X0, close->Place.X0, 1.01);
  EXPECT_NEAR(red->X1, close->Place.X1, 1.01);
  EXPECT_NEAR(red->Y1 - red->Y0, dp(26), 1.01);
  EXPECT_EQ(close_.Pending, 1);
  EXPECT_EQ(pin_.Pending + settings_.Pending + full_.Pending, 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, FullscreenRowTest, ::testing::Values(1.0f, 2.0f));

}  // namespace
}  // namespace quarn::remote_client
