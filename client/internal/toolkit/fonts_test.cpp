/*
 * Builds atlases from the installed font files, without a window, GL or an ImGui context, and
 * inspects the fonts in them. Two tests call Build for fresh atlases and check the glyphs and the
 * size of each role. The last one goes through Shared, whose state lasts as long as the process,
 * and compares addresses.
 */
#include "client/internal/toolkit/fonts.h"

#include <gtest/gtest.h>

namespace quarn::toolkit {
namespace {

TEST(FontsTest, EveryTextSymbolIsAGlyphInEveryRole) {
  auto fonts = Fonts::Build(Metric{1, 1});
  ASSERT_TRUE(fonts) << fonts.error().Message();
  const ImWchar symbols[] = {
      0x00B7, 0x2192, 0x2190, 0x2191, 0x2193, 0x2264, 0x25B4, 0x25B6, 0x25BE,
      0x25CF, 0x2039, 0x203A, 0x2212, 0x2013, 0x2014, 0x2026, 0x2019, 0x2713,
      0x2022, 0x00D7, 0x00E9, 0x00DF, 0x0141, 0x0142, 0x0151, 0x017E,  // Latin-1 and Extended-A
      0x0410, 0x042F, 0x0430, 0x044F, 0x0451, 0x0456,                  // Cyrillic
  };
  for (int role = 0; role < kFontRoles; ++role) {
    ImFont* font = (*fonts)->Get(static_cast<FontRole>(role));
    ASSERT_NE(font, nullptr);
    // This role holds printable ASCII only, so the symbols would be missing. Visible is not
    // checked for it because a space has no pixels.
    if (static_cast<FontRole>(role) == FontRole::kCode) {
      for (const ImWchar c : {ImWchar('0'), ImWchar('9'), ImWchar(' ')}) {
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "code U+" << std::hex << c;
      }
      continue;
    }
    for (const ImWchar c : symbols) {
      // The plain lookup would return the fallback glyph for a missing character and hide the gap.
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
      ASSERT_NE(glyph, nullptr) << "role " << role << " U+" << std::hex << c;
      EXPECT_TRUE(glyph->Visible) << "role " << role << " U+" << std::hex << c;
    }
  }
}

TEST(FontsTest, SizesFollowTheScale) {
  // In FontRole order, as in kRoleFaces: a size changed there has to change here too.
  const float sp[kFontRoles] = {16, 14, 13, 12, 20, 13, 11, 11.5f, 13, 18, 48, 14, 12, 14, 24, 34};
  for (const float scale : {1.0f, 2.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    auto fonts = Fonts::Build(Metric{scale, scale});
    ASSERT_TRUE(fonts) << fonts.error().Message();
    for (int role = 0; role < kFontRoles; ++role) {
      // Sizes are whole pixels: 13 sp at scale 1.5 is 19.5 and becomes 20.
      EXPECT_EQ((*fonts)->Get(static_cast<FontRole>(role))->FontSize,
                static_cast<float>(Metric{scale, scale}.Sp(sp[role])));
    }
  }
}

// Windows of one scale share an atlas, also one after the other; another
// scale has its own.
TEST(FontsTest, WindowsOfOneScaleShareTheAtlas) {
  auto first = Fonts::Shared(Metric{1, 1});
  ASSERT_TRUE(first) << first.error().Message();
  auto again = Fonts::Shared(Metric{1, 1});
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  auto other = Fonts::Shared(Metric{2, 2});
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ((*other)->Get(FontRole::kBody)->FontSize, 32);
  // Scale 1 is still in use: it is shared, though scale 2 was built since.
  auto third = Fonts::Shared(Metric{1, 1});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->get(), first->get());
  // The last one built outlives its windows for the next one.
  const Fonts* two = other->get();
  // Leaves only the reference that Shared itself keeps for the last atlas built.
  other->reset();
  auto next = Fonts::Shared(Metric{2, 2});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get(), two);
}

}  // namespace
}  // namespace quarn::toolkit
