#include "client/cmd/quarn-remote-client/screen_buttons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {
namespace {

TEST(ScreenNoticeTest, PlacementByWindowSize) {
  struct Case {
    int Width, Bottom, Top;
    float Scale;
    ScreenNoticePlace Want;
  };
  const Case cases[] = {
      // 16 px clear of each side, about the middle less 28 dp.
      {300, 600, 60, 1, {16, 272, 268, 508}},
      // At most 360 dp, centred.
      {1000, 800, 60, 1, {320, 372, 360, 708}},
      {2000, 1600, 120, 2, {640, 744, 720, 1448}},
      // A low window keeps the card 16 px under the top.
      {400, 150, 100, 1, {20, 116, 360, 18}},
      // Never below one pixel.
      {20, 40, 30, 1, {9, 46, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Bottom));
    EXPECT_EQ(ScreenNoticePlacement(toolkit::Metric{c.Scale, c.Scale}, c.Width, c.Bottom, c.Top),
              c.Want);
  }
}

// The card as drawn: its fill where the placement puts it, as tall as its
// text, and never taller than the band allows.
TEST(ScreenNoticeTest, TheCardIsDrawnAtItsPlaceAndCutToTheBand) {
  toolkit::testing::HeadlessImGui ui(ImVec2(300, 600));
  ASSERT_TRUE(ui.Ready());
  toolkit::Rect card;
  ui.Frame([&] { card = ScreenNoticeLayout(ui.Scale(), 300, 600, 60, "Screen 2 of 2"); });
  EXPECT_EQ(card.X0, 16);
  EXPECT_EQ(card.X1, 284);
  EXPECT_EQ(card.Y0, 272);
  // One 16 sp line and 14 dp above and below.
  EXPECT_GT(card.Y1 - card.Y0, 28 + 14);
  EXPECT_LT(card.Y1 - card.Y0, 28 + 24);
  const auto fill = ui.Find(toolkit::UiOverlay());
  ASSERT_TRUE(fill);
  EXPECT_NEAR(fill->X0, 16, 1);
  EXPECT_NEAR(fill->X1, 284, 1);
  EXPECT_NEAR(fill->Y1, card.Y1, 1);

  // A long text wraps onto more lines; in a low band it is cut off.
  std::string longer;
  for (int i = 0; i < 100; ++i) longer += "That screen is gone · ";
  ui.Frame([&] { card = ScreenNoticeLayout(ui.Scale(), 300, 600, 60, longer); });
  EXPECT_EQ(card.Y1 - card.Y0, 600 - 60 - 32);
  ui.Frame([&] { card = ScreenNoticeLayout(ui.Scale(), 300, 120, 60, "Screen 2 of 2"); });
  EXPECT_EQ(card.Y0, 76);
  EXPECT_EQ(card.Y1 - card.Y0, 120 - 60 - 32);
}

// Sixteen buttons, each clickable where it is drawn, the shown one in the
// accent colour.
TEST(ScreenButtonsTest, EveryButtonTakesItsOwnClicks) {
  toolkit::testing::HeadlessImGui ui(ImVec2(2000, 200));
  ASSERT_TRUE(ui.Ready());
  std::array<Clickable, 16> buttons;
  ToolbarItem row;
  const auto layout = [&] {
    row = ScreenButtonsLayout(ui.Scale(), buttons, 3);
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    row.Draw(row.Size.x);
  };
  // Where each button should be: after the caption and 6 dp, its label and
  // 11 dp each side, then 4 dp.
  std::vector<float> lefts;
  std::vector<float> widths;
  float end = 0;
  ui.Frame([&] {
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kCaption));
    float x = ImGui::CalcTextSize("Screen").x + 6;
    ImGui::PopFont();
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
    for (int i = 1; i <= 16; ++i) {
      lefts.push_back(x);
      widths.push_back(ImGui::CalcTextSize(std::to_string(i).c_str()).x + 22);
      x += widths.back() + 4;
    }
    ImGui::PopFont();
    end = x;
  });
  ui.Frame(layout);
  EXPECT_EQ(row.Label, "Screen 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  EXPECT_FLOAT_EQ(row.Size.x, end);

  const auto accent = ui.Find(toolkit::CurrentPalette().Accent);
  ASSERT_TRUE(accent);
  EXPECT_NEAR(accent->X0, lefts[2], 1);
  EXPECT_NEAR(accent->X1, lefts[2] + widths[2], 1);
  // Within a pixel; the rounded corners' vertices come from the C library's
  // sine and cosine, whose last bits differ between processors.
  EXPECT_NEAR(accent->Y1 - accent->Y0, row.Size.y, 1.01);

  for (const int i : {0, 2, 9, 15}) {
    const float x = lefts[static_cast<std::size_t>(i)] + widths[static_cast<std::size_t>(i)] / 2;
    ui.Pointer(x, row.Size.y / 2, true);
    ui.Frame(layout);
    ui.Pointer(x, row.Size.y / 2, false);
    ui.Frame(layout);
    for (int j = 0; j < 16; ++j) {
      EXPECT_EQ(buttons[static_cast<std::size_t>(j)].Pending, j == i ? 1 : 0) << i << " " << j;
    }
    for (Clickable& b : buttons) b.Clear();
  }
}

TEST(ScreenButtonsTest, NoButtonsNoRow) {
  toolkit::testing::HeadlessImGui ui(ImVec2(200, 200));
  ASSERT_TRUE(ui.Ready());
  const ToolbarItem row = ScreenButtonsLayout(ui.Scale(), {}, 1);
  EXPECT_FALSE(row.Draw);
}

}  // namespace
}  // namespace quarn::remote_client
