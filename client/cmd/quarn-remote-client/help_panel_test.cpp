/*
 * Checks the help panel from its texts up to its drawn card. The first tests need no ImGui: they
 * cover the key names, the order and translation of the rows, how Update combines clicks with F1,
 * and the card's placement. The drawing tests run Layout in a headless ImGui context and look for
 * palette colours to tell what was drawn, with simulated pointer and wheel input for scrolling and
 * closing. Clicks made in a frame take effect only with the following Update, so the tests call it
 * themselves between frames.
 */
#include "client/cmd/quarn-remote-client/help_panel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/internal/i18n/i18n_test_util.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {
namespace {

TEST(LocalKeysTest, ReplacesEveryWinPlus) {
  // Covers two matches in a row, a match inside a sentence, and words that begin with "Win" but
  // lack the plus and must stay.
  const struct {
    std::string In;
    std::string Want;
  } cases[] = {
      {"Win+Shift+A", "Super+Shift+A"},
      {"", ""},
      {"Win+Win+", "Super+Super+"},
      {"and Win+Shift+A closes it", "and Super+Shift+A closes it"},
      {"Windows viewer, Win key", "Windows viewer, Win key"},
      {"Win", "Win"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalKeys(c.In), c.Want) << c.In;
}

TEST(HelpRowsTest, RowsInOrderWithLocalKeys) {
  const std::vector<HelpRow> rows = HelpRows();
  // 8 key rows, 11 player rows and 14 assist rows. An assertion, because the indexes below would
  // run past the end of a shorter list; a new row changes this count and the indexes after it.
  ASSERT_EQ(rows.size(), 33U);
  EXPECT_EQ(rows[0].Keys, "Super+Shift+A");
  EXPECT_EQ(rows[1].Keys, "Super+Shift+M");
  EXPECT_TRUE(rows[1].Does.ends_with("it closes the Assist bar, and Super+Shift+A closes it"));
  EXPECT_EQ(rows[2].Keys, "Super+Shift+D");
  EXPECT_EQ(rows[3].Keys, "F1  or  Help");
  EXPECT_EQ(rows[6].Keys, "Alt+Shift+F1–F4");
  EXPECT_EQ(rows[7].Keys, "Alt+Shift+F8");
  EXPECT_EQ(rows[7].Does, "Pipeline statistics");
  EXPECT_EQ(rows[8].Keys, "Select");  // the player's rows follow
  EXPECT_EQ(rows[18].Keys, "←  →");
  EXPECT_EQ(rows[19].Keys, "Point");  // then the assist rows
  EXPECT_EQ(rows[21].Keys, "Shift+↑  Shift+↓");
  EXPECT_EQ(rows[32].Keys, "Esc (remote side)");
  for (const HelpRow& row : rows) {
    EXPECT_EQ(row.Keys.find("Win+"), std::string::npos) << row.Keys;
    EXPECT_EQ(row.Does.find("Win+"), std::string::npos) << row.Does;
  }
  // The key help is the first eight rows, in English.
  const std::vector<HelpRow> keys = KeyHelp();
  // KeyHelp must still say "Win+" here, although HelpRows, which is built on it, shows "Super+".
  ASSERT_EQ(keys.size(), 8U);
  EXPECT_EQ(keys[0].Keys, "Win+Shift+A");
}

TEST(HelpRowsTest, TranslatedTextsGetLocalKeysToo) {
  // The keys are the English source texts, and both translations contain "Win+" themselves. This
  // shows that the local name goes in after the lookup; the other way round, neither entry would
  // be found.
  const i18n::testing::ScopedCatalog catalog("de", R"json({
    "Win+Shift+A": "Win+Umschalt+A",
    "Pipeline statistics": "Statistik (Win+F8 nicht)"
  })json");
  const std::vector<HelpRow> rows = HelpRows();
  ASSERT_EQ(rows.size(), 33U);
  EXPECT_EQ(rows[0].Keys, "Super+Umschalt+A");
  EXPECT_EQ(rows[7].Does, "Statistik (Super+F8 nicht)");
  EXPECT_EQ(rows[1].Keys, "Super+Shift+M");  // untranslated: the source
}

TEST(HelpPanelTest, UpdateAppliesClicksThenToggle) {
  // Open is the state before, Help and Close are numbers of clicks, Toggle is F1. For {false, 0,
  // 1, true, true}, Close does nothing to a shut panel and F1 then opens it.
  const struct {
    bool Open;
    int Help;
    int Close;
    bool Toggle;
    bool Want;
  } cases[] = {
      {false, 1, 0, false, true},  {true, 1, 0, false, false},
      {false, 0, 0, true, true},   {false, 2, 0, false, false},  // two clicks in one frame
      {false, 1, 0, true, false},  {true, 1, 0, true, true},     // Help and F1 cancel out
      {false, 1, 1, false, false}, {true, 1, 1, false, false},   // Close always wins
      {true, 0, 1, false, false},  {false, 0, 1, false, false},
      {false, 0, 1, true, true},   {true, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    HelpPanel panel;
    // A new panel is shut, and Update is the way to open it.
    if (c.Open) panel.Update(true);
    for (int i = 0; i < c.Help; ++i) panel.Button().Click();
    for (int i = 0; i < c.Close; ++i) panel.Close().Click();
    panel.Update(c.Toggle);
    EXPECT_EQ(panel.Open(), c.Want)
        << c.Open << " help " << c.Help << " close " << c.Close << " toggle " << c.Toggle;
    // A click left over would be applied again in the next frame.
    EXPECT_EQ(panel.Button().Pending + panel.Close().Pending, 0);
  }
}

TEST(HelpPanelTest, CardPlace) {
  using Place = std::optional<HelpCardPlace>;
  // The cases come in pairs on either side of a limit. At scale 2 the least height is 240 px:
  // bottom 400 and top 144 leave 400 - 144 - 16 = 240 and pass, while 399 leaves 239 and gives no
  // place. The margins stay 8 px at both scales.
  const struct {
    float Scale;
    int Width;
    int Bottom;
    int Top;
    Place Want;
  } cases[] = {
      {1, 1400, 900, 72, HelpCardPlace{140, 80, 1120, 812}},
      {1, 1136, 900, 72, HelpCardPlace{8, 80, 1120, 812}},
      {1, 800, 600, 0, HelpCardPlace{8, 8, 784, 584}},
      {1, 216, 600, 72, HelpCardPlace{8, 80, 200, 512}},  // 200 dp: shown
      {1, 210, 600, 72, std::nullopt},                    // 194 px < 200 dp
      {1, 800, 208, 72, HelpCardPlace{8, 80, 784, 120}},  // 136 px below the bar
      {1, 800, 207, 72, std::nullopt},
      {2, 2800, 1800, 144, HelpCardPlace{280, 152, 2240, 1640}},
      {2, 415, 1800, 144, std::nullopt},
      {2, 800, 400, 144, HelpCardPlace{8, 152, 784, 240}},  // 120 dp
      {2, 800, 399, 144, std::nullopt},
      {1, 0, 0, 0, std::nullopt},
      {1, -50, -100, 72, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaceHelpCard(toolkit::Metric{c.Scale, c.Scale}, c.Width, c.Bottom, c.Top), c.Want)
        << c.Scale << " " << c.Width << "x" << c.Bottom << " top " << c.Top;
  }
}

// The panel drawn in a bare ImGui context with the viewer's fonts.
class HelpPanelDrawTest : public ::testing::Test {
 protected:
  // Draws one frame and returns the rectangle Layout reports. The sizes are passed to Layout
  // directly, so a test can use a small window without changing the 1400 x 900 display.
  toolkit::Rect frame(HelpPanel& panel, int width, int height, int top) {
    toolkit::Rect drawn;
    imgui_.Frame([&] { drawn = panel.Layout(imgui_.Scale(), width, height, top); });
    return drawn;
  }

  toolkit::testing::HeadlessImGui imgui_{ImVec2(1400, 900)};
};

TEST_F(HelpPanelDrawTest, DrawsTheCardOnlyWhenOpenAndRoomy) {
  ASSERT_TRUE(imgui_.Ready());
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  HelpPanel panel;
  EXPECT_EQ(frame(panel, 1400, 900, 72), toolkit::Rect{});
  // The card's outline is drawn in palette.Line, so the absence of that colour shows that no card
  // was drawn.
  EXPECT_FALSE(imgui_.Find(palette.Line));

  panel.Update(true);
  const toolkit::Rect card = frame(panel, 1400, 900, 72);
  EXPECT_EQ(card.X0, 140);
  EXPECT_EQ(card.X1, 1260);
  EXPECT_EQ(card.Y0, 80);
  // The height depends on how the fonts wrap the rows, so only loose bounds are checked; 892 is
  // the window's 900 px less the 8 px margin.
  EXPECT_GT(card.Y1, 300);
  EXPECT_LE(card.Y1, 892);
  const auto border = imgui_.Find(palette.Line);
  ASSERT_TRUE(border);
  // The outline's anti-aliased fringe reaches a pixel further.
  EXPECT_NEAR(border->X0, 140, 1.5);
  EXPECT_NEAR(border->X1, 1260, 1.5);
  EXPECT_NEAR(border->Y0, 80, 1.5);
  EXPECT_NEAR(border->Y1, card.Y1, 1.5);
  EXPECT_TRUE(imgui_.Find(palette.Accent));  // the keys column

  // Too narrow or too low: nothing, though the panel stays open.
  EXPECT_EQ(frame(panel, 210, 900, 72), toolkit::Rect{});
  EXPECT_FALSE(imgui_.Find(palette.Line));
  EXPECT_EQ(frame(panel, 1400, 207, 72), toolkit::Rect{});
  EXPECT_TRUE(panel.Open());

  // A short window: the card keeps within the space, the list scrolls.
  const toolkit::Rect low = frame(panel, 1400, 400, 72);
  EXPECT_EQ(low.Y0, 80);
  EXPECT_LE(low.Y1, 392);
  // Space for the card is 400 - 72 - 16 = 312 px, from 80 to 392. A bottom edge this close to 392
  // means that the rows needed more than there was.
  EXPECT_GE(low.Y1, 390);
}

TEST_F(HelpPanelDrawTest, HelpButtonIsPrimaryWhileOpenEvenWhenTheCardIsNot) {
  ASSERT_TRUE(imgui_.Ready());
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  HelpPanel panel;
  const auto button = [&] {
    imgui_.Frame([&] {
      ToolbarItem item = panel.ToolbarButton(imgui_.Scale());
      EXPECT_EQ(item.Label, "Help");
      // The item has 8 dp of space added to the plain button; comparing with 7 leaves room for
      // rounding.
      EXPECT_GT(item.Size.x, ActionButtonSize(imgui_.Scale(), "Help").x + 7);
      item.Draw(item.Size.x);
      // At 210 px the card is not drawn. That matters, since its key column uses the accent colour
      // too and would hide a button that failed to change.
      panel.Layout(imgui_.Scale(), 210, 900, 72);
    });
  };
  button();
  EXPECT_FALSE(imgui_.Find(palette.Accent));
  panel.Update(true);
  button();
  EXPECT_TRUE(imgui_.Find(palette.Accent));
  EXPECT_FALSE(imgui_.Find(palette.Line));  // no card at 210 px
}

TEST_F(HelpPanelDrawTest, CloseButtonClosesAndTheListKeepsItsScroll) {
  ASSERT_TRUE(imgui_.Ready());
  HelpPanel panel;
  panel.Update(true);
  // A short card: the rows scroll. The wheel over the list moves it.
  const toolkit::Rect card = frame(panel, 1400, 400, 72);
  const float list_x = static_cast<float>(card.X0 + 300);
  // 40 px above the card's bottom edge is past the 14 dp inset and so inside the list.
  const float list_y = static_cast<float>(card.Y1 - 40);
  for (int i = 0; i < 4; ++i) {
    imgui_.Pointer(list_x, list_y, false);
    // Set again for each frame, because ImGui clears the wheel when a frame ends. Negative values
    // scroll down.
    ImGui::GetIO().MouseWheel = -3;
    frame(panel, 1400, 400, 72);
  }
  // One more frame without wheel input, so that the scroll has settled before it is read.
  frame(panel, 1400, 400, 72);
  const float scrolled = panel.ListScroll();
  EXPECT_GT(scrolled, 0);

  // The Close button sits at the header's right end.
  const auto close = [&](bool down) {
    // The button ends at the 14 dp inset from the right and top edges, so 30 px in from both lands
    // on it.
    imgui_.Pointer(static_cast<float>(card.X1 - 30), static_cast<float>(card.Y0 + 30), down);
    frame(panel, 1400, 400, 72);
  };
  // Hover, press and release each get a frame of their own, as ImGui works out a click from the
  // changes between frames.
  close(false);
  close(true);
  close(false);
  panel.Update(false);
  EXPECT_FALSE(panel.Open());
  // This frame without the card also makes the panel forget that the list was shown, which is what
  // triggers the restore below.
  EXPECT_EQ(frame(panel, 1400, 400, 72), toolkit::Rect{});

  panel.Update(true);
  imgui_.Pointer(-1, -1, false);
  frame(panel, 1400, 400, 72);
  // The first frame restores the scroll; the second checks that it holds once ImGui keeps it
  // again.
  frame(panel, 1400, 400, 72);
  EXPECT_FLOAT_EQ(panel.ListScroll(), scrolled);
}

}  // namespace
}  // namespace quarn::remote_client
