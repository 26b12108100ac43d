/*
 * Checks that a theme choice selects the light or dark palette, and that applying it fills a given
 * theme and changes what later palette reads return. The choice and the current palette are shared
 * by the whole process, so each test sets a choice, calls UsePalette and only then reads.
 */
#include "client/internal/toolkit/palette.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quarn::toolkit {
namespace {

class PaletteTest : public ::testing::Test {
 protected:
  // Puts back choice 0, the dark palette, so no test inherits the last one's state.
  void TearDown() override {
    SetThemeChoice(0);
    UsePalette(nullptr);
  }
};

TEST_F(PaletteTest, OnlyChoiceOneIsLight) {
  struct Case {
    std::int32_t Choice;
    bool Dark;
  };
  // The closing 1 and 0 switch to light and back after a run of dark cases.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{2, true}, Case{7, true}, Case{-1, true},
                       Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.Choice);
    SetThemeChoice(c.Choice);
    // A fresh theme per case, so no colour can be left over from the previous one.
    Theme theme;
    UsePalette(&theme);
    const Palette& want = c.Dark ? kDarkPalette : kLightPalette;
    EXPECT_EQ(CurrentPalette(), want);
    EXPECT_EQ(PaletteDark(), c.Dark);
    EXPECT_EQ(theme.Background, want.Background);
    EXPECT_EQ(theme.Foreground, want.Text);
    EXPECT_EQ(theme.ContrastBackground, want.Accent);
    EXPECT_EQ(theme.ContrastForeground, want.AccentText);
    EXPECT_EQ(theme.TextSizeSp, 16);
  }
  // The loop compares only against the constants; these literals pin their values.
  EXPECT_EQ(kLightPalette.Background, (Color{0xF2, 0xF5, 0xF8, 255}));
  EXPECT_EQ(kDarkPalette.Background, (Color{0x0C, 0x13, 0x1C, 255}));
}

TEST_F(PaletteTest, OneWindowSwitchesThePaletteForAll) {
  SetThemeChoice(1);
  UsePalette(nullptr);  // the first window's frame, without a theme
  EXPECT_FALSE(PaletteDark());
  Theme other;  // a second window's theme only follows at its own frame
  EXPECT_EQ(other.Background, Color{});
  UsePalette(&other);
  EXPECT_EQ(other.Background, kLightPalette.Background);
}

TEST_F(PaletteTest, OverlayIsTheBackgroundAtAlpha235) {
  for (const std::int32_t choice : {0, 1}) {
    SetThemeChoice(choice);
    UsePalette(nullptr);
    Color want = CurrentPalette().Background;
    want.A = 235;
    EXPECT_EQ(UiOverlay(), want);
  }
  EXPECT_TRUE(ThemeSystemLabel().empty());
}

// Readers on other threads always see one whole set while windows switch it.
TEST_F(PaletteTest, ReadersSeeWholeSetsWhileSwitching) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!stop.load()) {
      // One copy serves both comparisons, so a switch between them cannot count as torn.
      const Palette p = CurrentPalette();
      if (!(p == kDarkPalette) && !(p == kLightPalette)) torn.fetch_add(1);
    }
  });
  // Even i picks dark and odd i light; the last, 19999, leaves light for TearDown to reset.
  for (int i = 0; i < 20000; ++i) {
    SetThemeChoice(i % 2);
    UsePalette(nullptr);
  }
  // The reader's loop ends only on this flag, so it must be set before the join.
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace quarn::toolkit
