/*
 * Runs whole ImGui frames without a visible window and looks at what was drawn and which buttons
 * saw a click. Deferred drawings are checked for their place above the frame's layout and for the
 * way they take or pass the pointer, measuring passes for leaving no trace. The colours serve as
 * marks by which a card is found among the drawn output.
 */
#include "client/internal/toolkit/deferred.h"

#include <gtest/gtest.h>

#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::toolkit {
namespace {

constexpr Color kRed = Hex(0xFF0000);
constexpr Color kBlue = Hex(0x0000FF);

// Starts with one empty frame when the ImGui set-up is ready; each test asserts that readiness
// before it draws.
class DeferredTest : public ::testing::Test {
 protected:
  DeferredTest() : ui_(ImVec2(400, 300)) {
    if (ui_.Ready()) ui_.Frame([] {});
  }
  // A 100 x 100 card in `color` at (x, y) of the window.
  static void card(float x, float y, Color color) {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    Panel(Metric{}, color, color, 0, ImVec2(100, 100), nullptr);
  }
  // Presses and releases at (x, y), then one more frame, each running
  // `layout`.
  void click(float x, float y, const std::function<void()>& layout) {
    // An ImGui button reports its click on release, so press and release each need a frame of
    // their own.
    ui_.Pointer(x, y, true);
    ui_.Frame(layout);
    ui_.Pointer(x, y, false);
    ui_.Frame(layout);
    ui_.Frame(layout);
  }

  testing::HeadlessImGui ui_;
};

// Red is asked for first and covers the same square as blue. Drawn on the spot it would lie
// underneath.
TEST_F(DeferredTest, ADeferredDrawingLiesOverWhatTheFrameDrawsAfterIt) {
  ASSERT_TRUE(ui_.Ready());
  ui_.Frame([] {
    Defer(
        "red", [] { card(10, 10, kRed); }, false);
    card(10, 10, kBlue);
  });
  const auto red = ui_.FirstDrawn(kRed);
  const auto blue = ui_.FirstDrawn(kBlue);
  ASSERT_TRUE(red && blue);
  EXPECT_GT(*red, *blue) << "drawn after, so on top";
}

// A layer that takes input covers the button under it; one that does not
// lets the click through. Nothing is kept for the next frame.
TEST_F(DeferredTest, OnlyALayerThatTakesInputHidesWhatLiesUnderIt) {
  ASSERT_TRUE(ui_.Ready());
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    int under = 0;
    int over = 0;
    // The point clicked, (40, 30), lies inside both buttons, so exactly one counter may rise,
    // depending on `takes`.
    const auto layout = [&] {
      ImGui::SetCursorScreenPos(ImVec2(20, 20));
      if (ImGui::Button("under", ImVec2(80, 40))) ++under;
      Defer(
          "over",
          [&] {
            ImGui::SetCursorScreenPos(ImVec2(0, 0));
            if (ImGui::InvisibleButton("over", ImVec2(400, 300))) ++over;
          },
          takes);
    };
    // Lets the layer appear before the press, as ImGui finds the window under the pointer from the
    // frame before.
    ui_.Frame(layout);
    click(40, 30, layout);
    EXPECT_EQ(under, takes ? 0 : 1);
    EXPECT_EQ(over, takes ? 1 : 0);
    ui_.Frame([] {});
    EXPECT_FALSE(ui_.Find(kRed));
  }
}

TEST_F(DeferredTest, AMeasureDrawsNothingTakesNoClickAndLeavesTheCursor) {
  ASSERT_TRUE(ui_.Ready());
  int clicked = 0;
  ImVec2 measured;
  ImVec2 cursor_before;
  ImVec2 cursor_after;
  bool inside = false;
  const auto layout = [&] {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    cursor_before = ImGui::GetCursorScreenPos();
    // The content draws, moves the cursor, places a button under the later click and defers a
    // card, so each effect that Measure must undo or suppress occurs once. The size is simply what
    // the content returns.
    measured = Measure([&] {
      inside = Measuring();
      card(20, 20, kRed);
      ImGui::SetCursorScreenPos(ImVec2(20, 20));
      if (ImGui::Button("b", ImVec2(80, 40))) ++clicked;
      Defer(
          "blue", [] { card(200, 200, kBlue); }, true);
      return ImVec2(100, 130);
    });
    cursor_after = ImGui::GetCursorScreenPos();
  };
  ui_.Frame(layout);
  // The point lies within the button's 80 x 40 area at (20, 20); the clip rectangle far away is
  // what keeps it from being hovered.
  click(40, 30, layout);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(Measuring());
  EXPECT_EQ(measured.x, 100);
  EXPECT_EQ(measured.y, 130);
  EXPECT_EQ(clicked, 0);
  EXPECT_EQ(cursor_after.x, cursor_before.x);
  EXPECT_EQ(cursor_after.y, cursor_before.y);
  EXPECT_FALSE(ui_.Find(kRed)) << "the recording was thrown away";
  EXPECT_FALSE(ui_.Find(kBlue)) << "no deferred drawing from a measure";
}

}  // namespace
}  // namespace quarn::toolkit
