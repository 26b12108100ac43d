#include "client/internal/control/touch_cursor.h"

#include <array>

#include <gtest/gtest.h>

namespace quarn::control {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel at(const picture::RGBA& img, int x, int y) {
  auto o = img.Offset(x, y);
  return {img.Pix[o], img.Pix[o + 1], img.Pix[o + 2], img.Pix[o + 3]};
}

TEST(TouchCursorTest, Size) {
  const std::pair<int, int> cases[] = {{0, 48},  {-5, 48}, {32, 48},   {33, 50},
                                       {40, 60}, {64, 96}, {200, 256}, {171, 256}};
  for (auto [base, want] : cases) EXPECT_EQ(TouchCursorSize(base), want) << base;
}

TEST(TouchCursorTest, SideIsKeptInRange) {
  EXPECT_EQ(TouchCursorImage(300, false).Bounds, picture::MakeRect(0, 0, 256, 256));
  EXPECT_EQ(TouchCursorImage(3, true).Bounds, picture::MakeRect(0, 0, 16, 16));
}

TEST(TouchCursorTest, IdleRings) {
  // At 48: dot 2.304, ring 3.36, inner disc 17.184, disc 19.68, outline
  // 20.88, shadow 23.184.
  const picture::RGBA img = TouchCursorImage(48, false);
  const Pixel transparent{0, 0, 0, 0};
  EXPECT_EQ(at(img, 0, 0), transparent);
  EXPECT_EQ(at(img, 47, 47), transparent);
  EXPECT_EQ(at(img, 24, 0), transparent);
  // Pixel (24, 24) holds samples up to 0.875 px from the centre: all dot.
  EXPECT_EQ(at(img, 24, 24), (Pixel{255, 255, 255, 240}));
  // (34, 24) lies wholly in the inner disc.
  EXPECT_EQ(at(img, 34, 24), (Pixel{94, 234, 192, 61}));
  // (42, 24): 18.1 to 18.9 px out, the disc's rim.
  EXPECT_EQ(at(img, 42, 24), (Pixel{248, 253, 255, 240}));
  // (44, 24): 20.1 to 20.9 px, the outline with two samples in the shadow.
  Pixel outline = at(img, 44, 24);
  EXPECT_EQ(outline, (Pixel{12, 22, 36, 186}));
}

TEST(TouchCursorTest, PressedLooksDifferent) {
  const picture::RGBA img = TouchCursorImage(48, true);
  EXPECT_EQ(at(img, 24, 24), (Pixel{255, 255, 255, 250}));
  EXPECT_EQ(at(img, 34, 24), (Pixel{94, 234, 192, 112}));
  // The pressed disc (16.8) is smaller: 18 px out is outline, not disc.
  EXPECT_EQ(at(img, 42, 24)[0], 12);
}

}  // namespace
}  // namespace quarn::control
