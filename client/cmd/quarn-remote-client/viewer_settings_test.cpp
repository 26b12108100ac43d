/*
 * Checks the settings page as a two-way mapping between a stored preferences::Viewer record and
 * the choices shown. A record goes in through the constructor, Apply or Rebase and comes out
 * through Values; user input arrives as Pick calls or button clicks, and theme, language and tab
 * changes are taken in by Update. The theme choice and the language catalogue belong to the
 * process and outlive a page, so many tests end by setting the theme back to 0, and tests that
 * depend on the system language fix the environment first.
 */
#include "client/cmd/quarn-remote-client/viewer_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/settings_test_util.h"
#include "client/internal/i18n/i18n.h"

#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {
namespace {

// A record with every field away from its default.
preferences::Viewer unusual() {
  // A field left at its default here would compare equal even if the page dropped it, so a field
  // added to the record needs a line here too.
  preferences::Viewer v;
  v.ListView = true;
  v.Statistics = true;
  v.InputHint = false;
  v.Scale = 2;
  v.ControllerName = "Maria";
  v.FullscreenPinned = true;
  // The offset can be negative, so the page must carry the sign through and not clamp it at zero.
  v.FullscreenOffset = -1200;
  v.RemotePointer = true;
  v.ScreenShortcuts = false;
  v.SyncPanel = true;
  v.SyncHigh = true;
  v.ComputersFilter = "lan";
  v.CommandAsControl = false;
  v.Theme = 1;
  v.Language = "de";
  return v;
}

TEST(ViewerSettingsTest, ValuesAreTheAppliedRecordWithThePagesChoices) {
  ViewerSettings page;
  EXPECT_EQ(page.Values(), preferences::Viewer{});
  EXPECT_EQ(page.Bitrate, "medium");
  EXPECT_EQ(page.Pointer, "local");

  const preferences::Viewer stored = unusual();
  page.Apply(stored);
  EXPECT_EQ(page.Values(), stored) << "every field survives the page";
  EXPECT_EQ(page.Pointer, "remote");

  // The page names and encodes some fields differently from the record: Pinned is
  // FullscreenPinned, Pointer "local" is RemotePointer false, Name is ControllerName and Position
  // is FullscreenOffset.
  page.Pinned = false;
  page.Pointer = "local";
  page.Name = "Jo";
  page.Position = 40;
  // Starting from the stored record makes these four fields the only permitted differences, so an
  // edit that disturbs another field fails.
  preferences::Viewer want = stored;
  want.FullscreenPinned = false;
  want.RemotePointer = false;
  want.ControllerName = "Jo";
  want.FullscreenOffset = 40;
  EXPECT_EQ(page.Values(), want);
  // Apply switched the process to theme 1, which would otherwise carry over into the tests that
  // run later.
  toolkit::SetThemeChoice(0);
}

TEST(ViewerSettingsTest, RebaseTakesTheStoredRecordAndKeepsThePagesOwnChoices) {
  const preferences::Viewer base;
  ViewerSettings page(base);
  page.Scale = "exact";  // chosen here, not saved yet
  page.Name = "Jo";
  preferences::Viewer stored = unusual();  // saved meanwhile by another window
  stored.Language = "de";
  // Rebase merges three records: a field in which the page differs from base keeps the page's
  // value, the others take the stored one. Scale is 1 on the page and 2 in the store, so 1 stays;
  // Statistics was not touched on the page, so the stored true arrives.
  page.Rebase(stored, base);
  preferences::Viewer want = stored;
  want.Scale = 1;
  want.ControllerName = "Jo";
  EXPECT_EQ(page.Values(), want);
  EXPECT_TRUE(page.Statistics) << "the other window's change is on the page";

  // Without choices of its own the page shows the stored record as it is.
  ViewerSettings plain(base);
  plain.Rebase(stored, base);
  EXPECT_EQ(plain.Values(), stored);
  toolkit::SetThemeChoice(0);
}

// Writing Quality directly leaves no mark, while PickQuality sets one if the value differs.
// QualityChanged clears the mark as it reads it, so a caller must act on the first true it gets.
TEST(ViewerSettingsTest, OnlyTheUsersPicksAreReportedOnce) {
  ViewerSettings page;
  page.Quality = "hq";  // the window's own setting
  EXPECT_TRUE(page.HQ());
  EXPECT_FALSE(page.QualityChanged());
  page.PickQuality("hq");
  EXPECT_FALSE(page.QualityChanged()) << "the same value is no change";
  page.PickQuality("fast");
  EXPECT_TRUE(page.QualityChanged());
  EXPECT_FALSE(page.QualityChanged());
  // Both picks are pending before either is read, which shows that the marks are separate: reading
  // the bitrate's does not clear the screen's.
  page.PickBitrate("low");
  page.PickScreen("2");
  EXPECT_TRUE(page.BitrateChanged());
  EXPECT_TRUE(page.ScreenChanged());
  EXPECT_FALSE(page.BitrateChanged());
  EXPECT_FALSE(page.ScreenChanged());
}

TEST(ViewerSettingsTest, TheSavedThemeIsTheProcesssThemeChoice) {
  // A known start value means that the 1 seen below can only come from the page made from the
  // record.
  toolkit::SetThemeChoice(0);
  preferences::Viewer light;
  light.Theme = 1;
  ViewerSettings page(light);
  EXPECT_EQ(page.Theme, "light");
  EXPECT_EQ(toolkit::ThemeChoice(), 1);
  // PickTheme only notes the choice. Update hands it to the toolkit and returns true, and a second
  // Update finds nothing pending and returns false.
  page.PickTheme("system");
  EXPECT_EQ(toolkit::ThemeChoice(), 1) << "taken at the page's update";
  EXPECT_TRUE(page.Update());
  EXPECT_EQ(toolkit::ThemeChoice(), 2);
  EXPECT_EQ(page.Values().Theme, 2);
  EXPECT_FALSE(page.Update());
  toolkit::SetThemeChoice(0);
}

TEST(ViewerSettingsTest, StoredValuesBecomeTheChoicesAndBack) {
  const testing::ScopedLanguageEnv env("C.UTF-8");
  const struct {
    int Stored;
    std::string_view Scale;
    int ScaleBack;
    std::string_view Theme;
    int ThemeBack;
    int ThemeChoice;
  } cases[] = {
      {0, "auto", 0, "dark", 0, 0},
      {1, "exact", 1, "light", 1, 1},
      {2, "fit", 2, "system", 2, 2},
      // A theme above 2 (handed to Apply; the store refuses it) acts as dark.
      {3, "auto", 0, "dark", 0, 0},
  };
  for (const auto& c : cases) {
    preferences::Viewer v;
    // Only the scale is limited to 2, so the last row tests an out-of-range theme alone: scale 2
    // with theme 3 shows "dark", sets choice 0 and saves back as 0.
    v.Scale = std::min(c.Stored, 2);
    v.Theme = c.Stored;
    ViewerSettings page(v);
    EXPECT_EQ(page.Scale, ScaleKey(std::min(c.Stored, 2))) << c.Stored;
    EXPECT_EQ(page.Theme, c.Theme) << c.Stored;
    EXPECT_EQ(toolkit::ThemeChoice(), c.ThemeChoice) << c.Stored;
    EXPECT_EQ(page.Values().Theme, c.ThemeBack) << c.Stored;
  }
  EXPECT_EQ(ScaleValue("fit"), 2);
  EXPECT_EQ(ScaleValue("exact"), 1);
  // An unknown key falls back to 0, which is "auto" for the scale and "dark" for the theme.
  EXPECT_EQ(ScaleValue("zoom"), 0);
  EXPECT_EQ(ThemeValue("purple"), 0);

  // A stored scale 1 shows "exact"; "fit" goes back as 2.
  preferences::Viewer exact;
  exact.Scale = 1;
  ViewerSettings page(exact);
  EXPECT_EQ(page.Scale, "exact");
  page.Scale = "fit";
  EXPECT_EQ(page.Values().Scale, 2);
  toolkit::SetThemeChoice(0);
}

TEST(ViewerSettingsTest, TheLanguageIsTheCatalogueOfTheProcess) {
  // With a German environment, following the system gives "de", which tells it apart from a plain
  // fall back to English.
  const testing::ScopedLanguageEnv env("de_DE.UTF-8");
  // A stored language that is no catalogue's follows the system, and the
  // page stands for the empty language, which the next save stores.
  preferences::Viewer dutch;
  dutch.Language = "nl";
  ViewerSettings page(dutch);
  EXPECT_EQ(page.Language, "system");
  EXPECT_EQ(page.Values().Language, "");
  EXPECT_EQ(i18n::Current(), "de");

  // Menu entry 2 is "de" (entry 0 the system, 1 English); the menu closes.
  (void)i18n::Set("en");
  page.LanguageToggle.Click();
  // Opening the menu changes no setting, so Update returns false although the click was taken;
  // picking an entry returns true.
  EXPECT_FALSE(page.Update());
  EXPECT_TRUE(page.LanguageOpen);
  page.LanguageChoices[2].Click();
  EXPECT_TRUE(page.Update());
  EXPECT_FALSE(page.LanguageOpen);
  EXPECT_EQ(page.Language, "de");
  EXPECT_EQ(i18n::Current(), "de");
  EXPECT_EQ(page.Values().Language, "de");
  page.LanguageChoices[1].Click();
  page.Update();
  EXPECT_EQ(i18n::Current(), "en");
  // Going back to the system entry reads the environment's language again, so the catalogue
  // returns to "de" and does not stay on the "en" picked just before.
  page.LanguageChoices[0].Click();
  page.Update();
  EXPECT_EQ(page.Language, "system");
  EXPECT_EQ(i18n::Current(), "de");

  // A viewer started with "de" stored runs in German once its page exists.
  (void)i18n::Set("en");
  preferences::Viewer german;
  german.Language = "de";
  ViewerSettings started(german);
  EXPECT_EQ(i18n::Current(), "de");
  toolkit::SetThemeChoice(0);
}

// Only a page made from a record, Apply and the user's picks switch the
// process's theme and catalogue: a second window's new page does not undo
// what the first window applied.
TEST(ViewerSettingsTest, ANewPageLeavesTheAppliedThemeAndLanguageAlone) {
  const testing::ScopedLanguageEnv env("C.UTF-8");
  preferences::Viewer stored;
  stored.Theme = 1;
  stored.Language = "de";
  const ViewerSettings first(stored);
  ASSERT_EQ(toolkit::ThemeChoice(), 1);
  ASSERT_EQ(i18n::Current(), "de");
  const ViewerSettings second;
  EXPECT_EQ(toolkit::ThemeChoice(), 1);
  EXPECT_EQ(i18n::Current(), "de");
  // The second page shows its own defaults, dark and system, while the process still runs theme 1
  // in German. A page's fields therefore need not match the process's state.
  EXPECT_EQ(second.Values(), preferences::Viewer{});
  EXPECT_EQ(second.Theme, "dark");
  EXPECT_EQ(second.Language, "system");
  toolkit::SetThemeChoice(0);
}

TEST(ViewerSettingsTest, ATabSwitchShowsTheOtherTabFromItsTop) {
  ViewerSettings page;
  page.List = {3, 12};
  // A click on the tab already shown leaves ScrollTo empty, so the list is not moved; the switch
  // below fills it with the default position, the top.
  page.Tabs[kSettingsTab].Click();
  page.Update();
  EXPECT_EQ(page.Tab, kSettingsTab);
  EXPECT_FALSE(page.ScrollTo) << "the shown tab keeps its place";
  page.Tabs[kSecurityTab].Click();
  page.Update();
  EXPECT_EQ(page.Tab, kSecurityTab);
  // This must be an ASSERT, because the next check dereferences ScrollTo.
  ASSERT_TRUE(page.ScrollTo);
  EXPECT_EQ(*page.ScrollTo, ViewerSettings::ListPosition{});
  toolkit::SetThemeChoice(0);
}

TEST(ViewerSettingsTest, TheColourModeAndBitrateLevels) {
  ViewerSettings page;
  page.SetHQ(true);
  EXPECT_EQ(page.Quality, "hq");
  page.SetHQ(false);
  EXPECT_EQ(page.Quality, "fast");
  // The levels run against the names: "low" is 2 and "high" is 0. Unknown text gets 0 as well, the
  // same as "high".
  const std::pair<std::string_view, int> levels[] = {
      {"low", 2}, {"medium", 1}, {"high", 0}, {"other", 0}};
  for (const auto& [text, level] : levels) {
    page.Bitrate = std::string(text);
    EXPECT_EQ(page.BitrateLevel(), level) << text;
  }
  toolkit::SetThemeChoice(0);
}

// The expected lists are written as enumerator values, so renumbering SettingsRow breaks them even
// when the page shows the same rows.
std::vector<int> rowNumbers(const std::vector<SettingsRow>& rows) {
  std::vector<int> out;
  for (SettingsRow r : rows) out.push_back(static_cast<int>(r));
  return out;
}

TEST(ViewerSettingsTest, EachTabShowsItsRowsByConnection) {
  struct Case {
    int Tab;
    bool Connected;
    std::vector<int> Rows;
    int PINIndex;
  };
  // Connecting adds rows 8, 9 and 10 before 11 on the settings tab and removes row 19 from the
  // security tab. PINIndex is the place of row 15 in the security list: 5 with row 19 ahead of it,
  // 4 without. It follows the connection alone, so tab 2, which has no rows, still gives 5.
  const Case cases[] = {
      {kSettingsTab, false, {0, 2, 3, 4, 5, 6, 7, 17, 11, 13, 18}, 5},
      {kSettingsTab, true, {0, 2, 3, 4, 5, 6, 7, 17, 8, 9, 10, 11, 13, 18}, 4},
      {kSecurityTab, false, {0, 1, 19, 12, 14, 15, 16, 18}, 5},
      {kSecurityTab, true, {0, 1, 12, 14, 15, 16, 18}, 4},
      {2, false, {}, 5},
  };
  for (const Case& c : cases) {
    ViewerSettings page;
    page.Tab = c.Tab;
    page.Connected = c.Connected;
    EXPECT_EQ(rowNumbers(page.Rows()), c.Rows) << c.Tab << " " << c.Connected;
    EXPECT_EQ(page.SecurityPINIndex(), c.PINIndex) << "whatever tab is shown";
  }
}

TEST(ViewerSettingsTest, ANewPageStartsOnTheFirstTabWithItsRelayFormsSetUp) {
  ViewerSettings page;
  EXPECT_EQ(page.Tab, kSettingsTab);
  EXPECT_EQ(page.RelayTab, 0);
  EXPECT_FALSE(page.LanguageOpen);
  EXPECT_EQ(page.List, ViewerSettings::ListPosition{});
  EXPECT_EQ(page.Pin, nullptr);
  EXPECT_EQ(page.PinWork, nullptr);
  // The loop holds every relay form to the same limits and Enter behaviour, so a form set up
  // differently from the others fails here.
  for (const RelayForm& f : page.Relays) {
    EXPECT_EQ(f.Text.MaxChars, 400u);
    EXPECT_EQ(f.Email.MaxChars, 254u);
    EXPECT_EQ(f.Password.MaxChars, 256u);
    EXPECT_EQ(f.Short.MaxChars, 8u);
    EXPECT_FALSE(f.Text.EnterSubmits);
    EXPECT_TRUE(f.Email.EnterSubmits);
    EXPECT_TRUE(f.Password.EnterSubmits);
    EXPECT_FALSE(f.Short.EnterSubmits);
    EXPECT_TRUE(f.Password.Masked);
    EXPECT_FALSE(f.Email.Masked || f.Text.Masked || f.Short.Masked);
  }
}

TEST(ViewerSettingsTest, TheCarriedTableModeAndCommandKeyRoundTrip) {
  preferences::Viewer v;
  v.ListView = true;
  v.CommandAsControl = false;
  ViewerSettings page(v);
  EXPECT_TRUE(page.ListView);
  EXPECT_FALSE(page.CommandControl);
  // Values reads the page's fields at the time of the call, so a direct write shows at once,
  // without an Update.
  page.ListView = false;
  EXPECT_FALSE(page.Values().ListView);
  EXPECT_FALSE(page.Values().CommandAsControl);
  toolkit::SetThemeChoice(0);
}

}  // namespace
}  // namespace quarn::remote_client
