/*
 * Runs the toolkit's widgets in a headless ImGui context and checks the sizes they return, the
 * colours they pick and where their vertices land. The drawing tests give each part a colour of
 * its own, and Find then looks that part up by colour in the finished frame. Clicks are played
 * over several frames: Pointer sets the position and button for the frame that follows, so a click
 * takes one frame pressed and one released, and the result is read after the release.
 */
#include "client/internal/toolkit/widgets.h"

#include <gtest/gtest.h>

#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::toolkit {
namespace {

TEST(MonitorIconTest, RectanglesForTheSize) {
  struct Case {
    int S;
    Rect Screen, Stand, Foot;
  };
  // With whole-number division the screen ends at 3S/4, the foot starts at S - 3, and the outer
  // edges keep 1 px free. For S = 24 that gives 18, 21 and 23. For S = 7 the stand would run from
  // 5 up to 4, so the expected rectangle has these swapped, 4 to 5.
  const Case cases[] = {
      {24, {1, 1, 23, 18}, {11, 18, 13, 21}, {6, 21, 18, 23}},
      {48, {1, 1, 47, 36}, {23, 36, 25, 45}, {12, 45, 36, 47}},
      // So small that the stand's corners cross: it is normalised.
      {7, {1, 1, 6, 5}, {2, 4, 4, 5}, {1, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.S);
    const MonitorIconShape shape = MonitorIconGeometry(c.S);
    EXPECT_EQ(shape.Size, c.S);
    EXPECT_EQ(shape.Screen, c.Screen);
    EXPECT_EQ(shape.Stand, c.Stand);
    EXPECT_EQ(shape.Foot, c.Foot);
  }
}

TEST(MonitorIconTest, DrawsStandAndFootAtTwentyFourDp) {
  testing::HeadlessImGui ui(ImVec2(200, 200));
  ASSERT_TRUE(ui.Ready());
  const Color ink{1, 2, 3, 255};
  const Color reference{4, 5, 6, 255};
  ImVec2 size;
  ui.Frame([&] {
    size = MonitorIcon(ui.Scale(), ink, 24);
    // A 2 px line on y = 100 shows how far ImGui's vertices reach out of a
    // stroke's centre line.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathLineTo(ImVec2(50, 100));
    draw->PathLineTo(ImVec2(90, 100));
    draw->PathStroke(ToImColor(reference), 0, 2);
  });
  EXPECT_EQ(size.x, 24);
  EXPECT_EQ(size.y, 24);
  const auto line = ui.Find(reference);
  ASSERT_TRUE(line);
  // Y0 is the line's topmost vertex, so reach is half the 2 px thickness plus whatever
  // anti-aliasing adds. Measuring it keeps the expectations below free of ImGui's own fringe
  // width.
  const float reach = 100 - line->Y0;
  // The outline is stroked on the screen rectangle (1, 1)-(23, 18) itself,
  // so its bottom edge meets the stand that starts on row 18.
  std::optional<testing::Box> outline;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int n = 0; n < data->CmdListsCount; ++n) {
    for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
      // The stand's top vertices on row 18 pass this test as well, but at x 11 to 13 they lie
      // inside the outline and cannot widen the box.
      if (v.col != ToImColor(ink) || v.pos.y > 18 + reach + 0.01f) continue;  // not stand or foot
      // The first vertex seeds the box; starting from zeros would pin X0 and Y0 at 0.
      if (!outline) outline = testing::Box{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
      outline->X0 = std::min(outline->X0, v.pos.x);
      outline->Y0 = std::min(outline->Y0, v.pos.y);
      outline->X1 = std::max(outline->X1, v.pos.x);
      outline->Y1 = std::max(outline->Y1, v.pos.y);
    }
  }
  ASSERT_TRUE(outline);
  EXPECT_NEAR(outline->X0, 1 - reach, 0.01);
  EXPECT_NEAR(outline->Y0, 1 - reach, 0.01);
  EXPECT_NEAR(outline->X1, 23 + reach, 0.01);
  EXPECT_NEAR(outline->Y1, 18 + reach, 0.01);
  const auto box = ui.Find(ink);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Y1, 23);  // the foot's bottom edge
}

TEST(ActionButtonTest, Colours) {
  const Palette& p = kDarkPalette;
  struct Case {
    bool Primary, Input;
    ButtonColors Want;
  };
  // Without input a plain button changes only its text colour; the surface stays the same.
  const Case cases[] = {
      {false, true, {p.Surface, p.Text}},
      {false, false, {p.Surface, p.MutedText}},
      {true, true, {p.Accent, p.AccentText}},
      {true, false, {p.Accent, p.AccentText}},  // primary ignores disabled input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Primary << c.Input);
    EXPECT_EQ(ActionButtonColors(p, c.Primary, c.Input), c.Want);
  }
}

TEST(ActionButtonTest, SizeIsLabelPlusInsetAndDisabledTakesNoClick) {
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input);
    // A fresh context for each case keeps the press and hover state of one from reaching the next.
    testing::HeadlessImGui ui(ImVec2(400, 200));
    ASSERT_TRUE(ui.Ready());
    ImVec2 label;
    ButtonResult result;
    auto frame = [&] {
      ui.Frame([&] {
        // CalcTextSize measures in the current font, so the expected size needs the small font
        // pushed around it.
        ImGui::PushFont(FontFor(FontRole::kSmall));
        label = ImGui::CalcTextSize("Connect");
        ImGui::PopFont();
        result = ActionButton(ui.Scale(), "connect", "Connect", false, input);
      });
    };
    // The pointer first rests on the button with nothing pressed, so that the next frame sees a
    // new press.
    ui.Pointer(20, 10, false);
    frame();
    // The 28 is 14 on each side; the next test relies on the same 14 for the label's left edge.
    EXPECT_EQ(result.Size.x, label.x + 28);
    EXPECT_EQ(result.Size.y, label.y + 22);
    // The muted label without input, the text colour with it.
    EXPECT_TRUE(ui.Find(input ? kDarkPalette.Text : kDarkPalette.MutedText));
    ui.Pointer(20, 10, true);
    frame();
    ui.Pointer(20, 10, false);
    frame();
    EXPECT_EQ(result.Clicked, input);
  }
}

// A text from outside (a computer's name holding "##" or "###") is drawn
// whole and leaves the buttons their own IDs.
TEST(ActionButtonTest, TheTextIsDrawnAsItStands) {
  testing::HeadlessImGui ui(ImVec2(400, 200));
  ASSERT_TRUE(ui.Ready());
  const char* text = "Lab##PC###x";
  ImVec2 full;
  ImVec2 head;
  ButtonResult first;
  ButtonResult second;
  auto frame = [&] {
    ui.Frame([&] {
      ImGui::PushFont(FontFor(FontRole::kSmall));
      // The false argument keeps the part after "##" in the measured width.
      full = ImGui::CalcTextSize(text, nullptr, false);
      head = ImGui::CalcTextSize("Lab");
      ImGui::PopFont();
      // Both buttons show the same text, so only the separate ID argument can tell them apart.
      first = ActionButton(ui.Scale(), "first", text, false, true);
      second = ActionButton(ui.Scale(), "second", text, false, true);
    });
  };
  ui.Pointer(20, 100, false);
  frame();
  EXPECT_EQ(first.Size.x, full.x + 28);
  const auto label = ui.Find(kDarkPalette.Text);
  ASSERT_TRUE(label);
  EXPECT_GT(label->X1, 14 + head.x + 20) << "the text goes on after \"##\"";
  EXPECT_LE(label->X1, 14 + full.x + 1);
  // The second button lies below the first, so the first's height plus half its own lands inside
  // it. If the IDs were shared, this click could show up on the wrong button.
  const float y = first.Size.y + second.Size.y / 2;
  ui.Pointer(20, y, true);
  frame();
  ui.Pointer(20, y, false);
  frame();
  EXPECT_TRUE(second.Clicked);
  EXPECT_FALSE(first.Clicked);
}

TEST(PanelTest, CardIsNeverSmallerThanTheMinimum) {
  const Color fill{9, 9, 9, 255};
  const Color border{8, 8, 8, 255};
  struct Case {
    ImVec2 Content, Minimum, Want;
  };
  const Case cases[] = {
      {{40, 20}, {100, 60}, {100, 60}},   // small content: the caller's minimum
      {{150, 80}, {100, 60}, {150, 80}},  // large content: the content
      {{150, 20}, {100, 60}, {150, 60}},  // each axis on its own
  };
  for (const Case& c : cases) {
    testing::HeadlessImGui ui(ImVec2(400, 300));
    ASSERT_TRUE(ui.Ready());
    ImVec2 size;
    ui.Frame([&] {
      size = Panel(ui.Scale(), fill, border, 12, c.Minimum, [&] {
        // Dummy reserves the space in ImGui's layout, while the returned value tells Panel the
        // content's size.
        ImGui::Dummy(c.Content);
        return c.Content;
      });
    });
    EXPECT_EQ(size.x, c.Want.x);
    EXPECT_EQ(size.y, c.Want.y);
    const auto box = ui.Find(fill);
    ASSERT_TRUE(box);
    EXPECT_NEAR(box->X1 - box->X0, c.Want.x, 1.01);  // inside the anti-aliased fringe
    EXPECT_NEAR(box->Y1 - box->Y0, c.Want.y, 1.01);
    EXPECT_TRUE(ui.Find(border));
  }
}

TEST(SwitchTest, ClickFlipsItAndOnlyTheOnTrackTakesTheGivenColour) {
  testing::HeadlessImGui ui(ImVec2(200, 100));
  ASSERT_TRUE(ui.Ready());
  const Color accent{7, 200, 9, 255};
  // Lives outside the frame function because Switch writes the new state into it and reads it
  // again in the next frame.
  bool on = false;
  SwitchResult result;
  auto frame = [&] {
    ui.Frame([&] { result = Switch(ui.Scale(), "sync", "Quarn Sync for pc1", on, accent); });
  };
  frame();
  EXPECT_EQ(result.Size.x, 36);
  EXPECT_EQ(result.Size.y, 20);
  EXPECT_FALSE(result.Changed);
  EXPECT_FALSE(ui.Find(accent)) << "off keeps the theme's frame colour";

  // A press and release inside flips it once.
  ui.Pointer(10, 10, true);
  frame();
  ui.Pointer(10, 10, false);
  frame();
  EXPECT_TRUE(result.Changed);
  EXPECT_TRUE(on);
  // Changed holds for one frame only, while the state itself stays on. The track looked up below
  // is the one drawn by this frame.
  frame();
  EXPECT_FALSE(result.Changed);
  const auto track = ui.Find(accent);
  ASSERT_TRUE(track);
  EXPECT_NEAR(track->X1 - track->X0, 36, 1.01);
}

}  // namespace
}  // namespace quarn::toolkit
