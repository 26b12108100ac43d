#include "client/cmd/quarn-remote-client/settings_page_view.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/settings_test_util.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/i18n/i18n_test_util.h"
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

// "1:1" is no word: it stays as it is in every language, while the other
// scale choices are translated.
TEST(SettingsRowsTest, OneToOneReadsTheSameInEveryLanguage) {
  for (const i18n::Language& l : i18n::Languages()) {
    if (l.Tag == "en") continue;  // the source texts, no catalogue
    const i18n::testing::ScopedCatalog catalog(std::string(l.Tag),
                                               R"json({"1:1": "1 zu 1", "Auto": "Selbst"})json");
    const std::array<std::string, 3> labels = ScaleLabels();
    EXPECT_EQ(labels[0], "Selbst") << l.Tag;
    EXPECT_EQ(labels[1], "1:1") << l.Tag;
  }
}

// Both texts of the screen shortcuts row name the keys of this computer,
// translated or not.
TEST(SettingsRowsTest, TheShortcutRowSaysSuperForWin) {
  const i18n::testing::ScopedCatalog catalog("de", R"json({
    "Screen shortcuts (F11, Alt+Shift+F1–F4)": "Bildschirmtasten (F11, Win+F1–F4)",
    "F11 switches full screen, Alt+Shift+F1–F4 show remote screen 1–4. Off, these keys go to the remote computer; the buttons stay.": "Win+F1–F4 zeigen die Bildschirme."
  })json");
  const ShortcutRowParts parts = ShortcutRowFor();
  EXPECT_EQ(parts.Switch, "Bildschirmtasten (F11, Super+F1–F4)");
  EXPECT_EQ(parts.Note, "Super+F1–F4 zeigen die Bildschirme.");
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
  // Characters 30 to 40 selected, the caret after them.
  ImGuiInputTextState& edit = ImGui::GetCurrentContext()->InputTextState;
  edit.Stb.select_start = 30;
  edit.Stb.select_end = 40;
  edit.Stb.cursor = 40;
  draw();
  // A record with the same name leaves the editor alone: the focus, the
  // caret and the selection stay.
  preferences::Viewer same;
  same.ControllerName = page_.Name;
  page_.Apply(same);
  draw();
  draw();
  EXPECT_TRUE(view_.NameEditor().Focused());
  EXPECT_EQ(edit.Stb.cursor, 40);
  EXPECT_EQ(edit.Stb.select_start, 30);
  EXPECT_EQ(edit.Stb.select_end, 40);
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

// The lock check box under row 2's choices takes a click once the stored
// choice is loaded; while it loads, it is drawn disabled.
TEST_F(SettingsPageDrawTest, TheLockBoxTakesClicksOnceTheChoiceIsLoaded) {
  ASSERT_TRUE(ui_.Ready());
  draw(true);
  const float without = rowHeight(SettingsRow::kPicture);
  page_.LockOffered = true;
  page_.LockOnEnd = false;
  page_.LockLoading = true;
  draw(true);
  // Where row 2 ended without the box, and 8 dp; the box is 22 dp high.
  const float box_y = rowTop(SettingsRow::kPicture) + without - 4 + 8 + 11;
  click(16 + 11, box_y, true);
  EXPECT_FALSE(page_.LockOnEnd);
  EXPECT_FALSE(page_.LockOnEndChanged()) << "disabled while loading";
  page_.LockLoading = false;
  click(16 + 11, box_y, true);
  EXPECT_TRUE(page_.LockOnEnd);
  EXPECT_TRUE(page_.LockOnEndChanged());
  toolkit::SetThemeChoice(0);
}

// The menu's entry for the language in use is bold and in the accent
// colour; the other entries are plain.
TEST_F(SettingsPageDrawTest, TheCurrentLanguageIsBoldInTheAccentColour) {
  ASSERT_TRUE(ui_.Ready());
  toolkit::SetThemeChoice(0);
  page_.Tab = kSecurityTab;
  page_.LanguageOpen = true;
  // The colour of the first "ç" drawn in `role`'s font ("Français" is the
  // only text with one).
  const auto cedilla = [](toolkit::FontRole role) -> std::optional<ImU32> {
    const ImFontGlyph* g = toolkit::FontFor(role)->FindGlyph(U'ç');
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; g != nullptr && data != nullptr && n < data->CmdListsCount; ++n) {
      for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
        if (v.uv.x == g->U0 && v.uv.y == g->V0) return v.col;
      }
    }
    return std::nullopt;
  };
  const ImU32 accent = toolkit::ToImColor(toolkit::CurrentPalette().Accent);
  const ImU32 text = toolkit::ToImColor(toolkit::CurrentPalette().Text);
  ASSERT_NE(accent, text);
  page_.Language = "fr";
  draw();
  EXPECT_EQ(cedilla(toolkit::FontRole::kStrong), accent);
  page_.Language = "de";
  draw();
  EXPECT_EQ(cedilla(toolkit::FontRole::kStrong), std::nullopt);
  EXPECT_EQ(cedilla(toolkit::FontRole::kSmall), text);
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

// A switch of tabs shows the new tab from the top, at its own height, in
// the first frame drawn after the click; a click on the shown tab keeps the
// list where it is.
TEST_F(SettingsPageDrawTest, TheShownTabKeepsItsScrollAndASwitchGoesToTheTop) {
  ASSERT_TRUE(ui_.Ready());
  float height = 0;
  float scroll = 0;
  const auto draw_within = [&](float max_height) {
    SettingsPageFrame frame;
    frame.Metric = ui_.Scale();
    ui_.Frame([&] {
      height = view_.Layout(page_, frame, 480, max_height).y;
      // The list's own scroll as this frame drew it.
      for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(w->Name).find("##settings-page") != std::string_view::npos) {
          scroll = w->Scroll.y;
        }
      }
    });
  };
  const auto draw_short = [&] { draw_within(200); };
  const auto pick_tab = [&](int tab) {
    page_.Tabs[static_cast<std::size_t>(tab)].Click();
    page_.Update();
  };
  // A short page scrolled to its fourth row.
  draw_short();
  page_.ScrollTo = ViewerSettings::ListPosition{3, 0};
  draw_short();
  draw_short();
  EXPECT_EQ(page_.List.First, 3);
  ASSERT_GT(scroll, 0);
  const float scrolled = scroll;
  pick_tab(kSettingsTab);
  draw_short();
  EXPECT_EQ(page_.List.First, 3);
  EXPECT_EQ(scroll, scrolled);
  pick_tab(kSecurityTab);
  draw_short();
  EXPECT_EQ(scroll, 0) << "the first frame of the new tab";
  EXPECT_EQ(page_.List, ViewerSettings::ListPosition{});

  // Tall enough for every row: each tab's first frame after a switch has
  // that tab's height.
  pick_tab(kSettingsTab);
  draw_within(4000);
  draw_within(4000);
  const float settings_height = height;
  pick_tab(kSecurityTab);
  draw_within(4000);
  draw_within(4000);
  const float security_height = height;
  ASSERT_NE(settings_height, security_height);
  pick_tab(kSettingsTab);
  draw_within(4000);
  EXPECT_EQ(height, settings_height);
  pick_tab(kSecurityTab);
  draw_within(4000);
  EXPECT_EQ(height, security_height);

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
