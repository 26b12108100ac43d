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
  // A page following the system switches to German.
  ViewerSettings page;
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
  void draw(bool connected = false) {
    SettingsPageFrame frame;
    frame.Metric = ui_.Scale();
    frame.Connected = connected;
    frame.MayControl = connected;
    frame.Keyframe = &keyframe_;
    ui_.Frame([&] { view_.Layout(page_, frame, 480, 4000); });
  }
  float rowHeight(SettingsRow row) {
    const std::vector<SettingsRow> rows = page_.Rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == row) return view_.RowHeights().at(i);
    }
    ADD_FAILURE() << "row not shown";
    return 0;
  }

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
