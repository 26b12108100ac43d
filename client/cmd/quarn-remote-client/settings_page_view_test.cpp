#include "client/cmd/quarn-remote-client/settings_page_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/settings_test_util.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {
namespace {

TEST(SettingsRowsTest, PictureRowFollowsTheConnection) {
  ViewerSettings page;
  page.ScreenCount = 3;
  page.HQReason = "the agent's encoder";
  page.LockOffered = true;
  // Not connected: everything disabled, no chooser, no reason, no box.
  PictureRowParts off = PictureRowFor(page, false);
  EXPECT_TRUE(off.Screens.empty());
  EXPECT_FALSE(off.QualityEnabled || off.HQEnabled || off.BitrateEnabled || off.LockBox);
  EXPECT_EQ(off.HQReasonLine, "");

  PictureRowParts on = PictureRowFor(page, true);
  EXPECT_EQ(on.Screens, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(on.QualityEnabled && on.BitrateEnabled && on.LockBox);
  EXPECT_FALSE(on.HQEnabled);
  EXPECT_EQ(on.HQReasonLine, "HQ unavailable: the agent's encoder");

  page.ScreenCount = 1;
  page.HQReason.clear();
  page.HelvoSession = true;
  on = PictureRowFor(page, true);
  EXPECT_TRUE(on.Screens.empty());
  EXPECT_TRUE(on.HQEnabled);
  EXPECT_EQ(on.HQReasonLine, "");
  EXPECT_FALSE(on.LockBox) << "never in a Helvo session";
}

TEST(SettingsRowsTest, TheActionRowAsksForAdminRightsInHelvoSessions) {
  const ActionRowParts plain = ActionRowFor(false, true);
  EXPECT_EQ(plain.Button, "Send Ctrl+Alt+Del");
  EXPECT_EQ(plain.Note, "");
  EXPECT_TRUE(plain.Enabled);
  EXPECT_FALSE(plain.AdminRights);
  const ActionRowParts helvo = ActionRowFor(true, true);
  EXPECT_EQ(helvo.Button, "Ask for admin rights");
  EXPECT_EQ(helvo.Note,
            "The person at the computer sees the Windows prompt. After Yes the session "
            "reconnects, and windows that need admin rights can be controlled.");
  EXPECT_TRUE(helvo.AdminRights);
  EXPECT_FALSE(ActionRowFor(true, false).Enabled) << "view-only";
  EXPECT_FALSE(ActionRowFor(false, false).Enabled);
}

TEST(SettingsRowsTest, TheLanguageMenuNamesTheSystemLanguageNatively) {
  const testing::ScopedLanguageEnv env("de_DE.UTF-8");
  const std::vector<std::string> labels = LanguageMenuLabels();
  ASSERT_EQ(labels.size(), kLanguageChoices);
  EXPECT_EQ(labels[0], "System (Deutsch)");
  EXPECT_EQ(labels[1], "English");
  EXPECT_EQ(labels[10], "Українська");
  EXPECT_EQ(labels[11], "Русский");
  // A page made from a record following the system switches to German.
  ViewerSettings page(preferences::Viewer{});
  EXPECT_EQ(i18n::Current(), "de");
  EXPECT_EQ(LanguageToggleText(page), "Sprache: System (Deutsch) ▾");
  page.SetLanguage("en");
  EXPECT_EQ(LanguageToggleText(page), "Language: English ▾");
  page.LanguageOpen = true;
  page.Language = "fr";
  EXPECT_EQ(LanguageToggleText(page), "Language: Français ▴");
  toolkit::SetThemeChoice(0);
}

// The page drawn in a bare ImGui context.
class SettingsPageDrawTest : public ::testing::Test {
 protected:
  void draw(bool connected = false, bool may_control = true) {
    SettingsPageFrame frame;
    frame.Metric = ui_.Scale();
    frame.Connected = connected;
    frame.MayControl = connected && may_control;
    frame.Keyframe = &keyframe_;
    ui_.Frame([&] { view_.Layout(page_, frame, 480, 4000); });
  }
  // A press and a release at (x, y), each in a drawn frame.
  void click(float x, float y, bool connected = false, bool may_control = true) {
    ui_.Pointer(x, y, true);
    draw(connected, may_control);
    ui_.Pointer(x, y, false);
    draw(connected, may_control);
  }
  float rowHeight(SettingsRow row) {
    const std::vector<SettingsRow> rows = page_.Rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == row) return view_.RowHeights().at(i);
    }
    ADD_FAILURE() << "row not shown";
    return 0;
  }
  // Where the row's 4 dp above begin, as last drawn (the page's margin is
  // 16 dp).
  float rowTop(SettingsRow row) {
    const std::vector<SettingsRow> rows = page_.Rows();
    float top = 16;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == row) return top;
      top += view_.RowHeights().at(i);
    }
    ADD_FAILURE() << "row not shown";
    return 0;
  }
  static float fontSize(toolkit::FontRole role) { return toolkit::FontFor(role)->FontSize; }

  toolkit::testing::HeadlessImGui ui_{ImVec2(600, 4000)};
  ViewerSettings page_;
  SettingsPageView view_;
  Clickable keyframe_;
};

TEST_F(SettingsPageDrawTest, AnEmptyErrorLineIsEightDpHigh) {
  ASSERT_TRUE(ui_.Ready());
  draw();
  // Its 4 dp above and below.
  EXPECT_FLOAT_EQ(rowHeight(SettingsRow::kError), 8);
  page_.ErrorText = "Could not save display settings.";
  draw();
  EXPECT_GT(rowHeight(SettingsRow::kError), 16);
  toolkit::SetThemeChoice(0);
}

TEST_F(SettingsPageDrawTest, TheNameEditorTakesEightyCharacters) {
  ASSERT_TRUE(ui_.Ready());
  page_.Tab = kSecurityTab;
  draw();
  // A click into the editor: below the tabs row, its 4 dp, the label and
  // 8 dp, inside the card's 12 dp.
  const float y = 16 + view_.RowHeights().at(0) + 4 +
                  toolkit::FontFor(toolkit::FontRole::kBody)->FontSize + 8 + 12 + 4;
  ui_.Pointer(60, y, true);
  draw();
  ui_.Pointer(60, y, false);
  draw();
  ASSERT_TRUE(view_.NameEditor().Focused());
  ImGui::GetIO().AddInputCharactersUTF8(std::string(81, 'n').c_str());
  draw();
  EXPECT_EQ(page_.Name, std::string(80, 'n'));
  // A record with the same name leaves the editor alone.
  preferences::Viewer same;
  same.ControllerName = page_.Name;
  page_.Apply(same);
  draw();
  EXPECT_TRUE(view_.NameEditor().Focused());
  toolkit::SetThemeChoice(0);
}

// A theme, a tab and a language clicked on the page are taken by the page
// in the frame of the click, not at the window's next exchange, and ask
// for the windows to be drawn again.
TEST_F(SettingsPageDrawTest, PicksTakeEffectInTheFrameOfTheClick) {
  ASSERT_TRUE(ui_.Ready());
  const testing::ScopedLanguageEnv env("C.UTF-8");
  toolkit::SetThemeChoice(0);
  draw();
  // "Light", the second of the appearance row's three equal slots, below
  // its heading.
  const float inner = 480 - 2 * 16;
  const float theme_y =
      rowTop(SettingsRow::kAppearance) + 4 + fontSize(toolkit::FontRole::kTiny) + 4 + 6;
  click(16 + inner / 3 + 8, theme_y);
  EXPECT_EQ(page_.Theme, "light");
  EXPECT_EQ(toolkit::ThemeChoice(), 1);
  EXPECT_TRUE(view_.Changed());
  draw();
  EXPECT_FALSE(view_.Changed()) << "a frame without picks";

  // "Security", the right half of the tabs row under the title.
  const float tab_y = 16 + 4 + fontSize(toolkit::FontRole::kTitle) + 10 +
                      (fontSize(toolkit::FontRole::kSmall) + 22) / 2;
  click(16 + inner * 3 / 4, tab_y);
  EXPECT_EQ(page_.Tab, kSecurityTab);
  EXPECT_TRUE(view_.Changed());

  // Entry 2 of the open language menu, "Deutsch": below the toggle, 4 dp
  // of space and the card's 4 dp, the system entry (bold, the current one)
  // and "English".
  page_.LanguageOpen = true;
  draw();
  const float small_entry = fontSize(toolkit::FontRole::kSmall) + 12;
  const float entries = rowTop(SettingsRow::kLanguage) + 4 + fontSize(toolkit::FontRole::kSmall) +
                        8 + 4 + 4 + fontSize(toolkit::FontRole::kStrong) + 12;
  click(16 + 24, entries + small_entry + small_entry / 2);
  EXPECT_EQ(page_.Language, "de");
  EXPECT_EQ(i18n::Current(), "de");
  EXPECT_FALSE(page_.LanguageOpen);
  EXPECT_TRUE(view_.Changed());
  toolkit::SetThemeChoice(0);
}

// Row 10 clicks "Send Ctrl+Alt+Del" only while the window may control the
// computer; view-only it is drawn disabled and a click does nothing.
TEST_F(SettingsPageDrawTest, TheCtrlAltDelRowTakesClicksOnlyWhenTheWindowMayControl) {
  ASSERT_TRUE(ui_.Ready());
  for (const bool may_control : {true, false}) {
    page_.SecureAttention.Clear();
    draw(true, may_control);
    click(16 + 20, rowTop(SettingsRow::kSecureAttention) + 4 + 10, true, may_control);
    EXPECT_EQ(page_.SecureAttention.Clicked(), may_control) << may_control;
    EXPECT_FALSE(page_.AdminRights.Clicked());
  }
  toolkit::SetThemeChoice(0);
}

TEST_F(SettingsPageDrawTest, TheShownTabKeepsItsScrollAndASwitchGoesToTheTop) {
  ASSERT_TRUE(ui_.Ready());
  // A short page scrolled to its fourth row.
  const auto draw_short = [&] {
    SettingsPageFrame frame;
    frame.Metric = ui_.Scale();
    ui_.Frame([&] { view_.Layout(page_, frame, 480, 200); });
  };
  draw_short();
  page_.ScrollTo = ViewerSettings::ListPosition{3, 0};
  draw_short();
  draw_short();
  EXPECT_EQ(page_.List.First, 3);
  page_.Tabs[kSettingsTab].Click();
  page_.Update();
  draw_short();
  draw_short();
  EXPECT_EQ(page_.List.First, 3);
  page_.Tabs[kSecurityTab].Click();
  page_.Update();
  draw_short();
  draw_short();
  EXPECT_EQ(page_.List, ViewerSettings::ListPosition{});

  // A drag up on the page's margin scrolls it down.
  ui_.Pointer(472, 150, true);
  draw_short();
  for (float y = 140; y >= 60; y -= 20) {
    ui_.Pointer(472, y, true);
    draw_short();
  }
  ui_.Pointer(472, 60, false);
  draw_short();
  EXPECT_GT(page_.List.First + page_.List.Offset, 0);
  toolkit::SetThemeChoice(0);
}

}  // namespace
}  // namespace quarn::remote_client
