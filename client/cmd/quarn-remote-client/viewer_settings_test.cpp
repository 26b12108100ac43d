#include "client/cmd/quarn-remote-client/viewer_settings.h"

#include <gtest/gtest.h>

#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {
namespace {

// A record with every field away from its default.
preferences::Viewer unusual() {
  preferences::Viewer v;
  v.ListView = true;
  v.Statistics = true;
  v.InputHint = false;
  v.Scale = 2;
  v.ControllerName = "Maria";
  v.FullscreenPinned = true;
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

  page.Pinned = false;
  page.Pointer = "local";
  page.Name = "Jo";
  page.Position = 40;
  preferences::Viewer want = stored;
  want.FullscreenPinned = false;
  want.RemotePointer = false;
  want.ControllerName = "Jo";
  want.FullscreenOffset = 40;
  EXPECT_EQ(page.Values(), want);
  toolkit::SetThemeChoice(0);
}

TEST(ViewerSettingsTest, RebaseTakesTheStoredRecordAndKeepsThePagesOwnChoices) {
  const preferences::Viewer base;
  ViewerSettings page(base);
  page.Scale = 1;  // chosen here, not saved yet
  page.Name = "Jo";
  preferences::Viewer stored = unusual();  // saved meanwhile by another window
  stored.Language = "de";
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
  page.PickBitrate("low");
  page.PickScreen("2");
  EXPECT_TRUE(page.BitrateChanged());
  EXPECT_TRUE(page.ScreenChanged());
  EXPECT_FALSE(page.BitrateChanged());
  EXPECT_FALSE(page.ScreenChanged());
}

TEST(ViewerSettingsTest, TheSavedThemeIsTheProcesssThemeChoice) {
  toolkit::SetThemeChoice(0);
  preferences::Viewer light;
  light.Theme = 1;
  ViewerSettings page(light);
  EXPECT_EQ(toolkit::ThemeChoice(), 1);
  page.PickTheme(2);
  EXPECT_EQ(toolkit::ThemeChoice(), 1) << "taken at the page's update";
  page.Update();
  EXPECT_EQ(toolkit::ThemeChoice(), 2);
  EXPECT_EQ(page.Values().Theme, 2);
  toolkit::SetThemeChoice(0);
}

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
  page.ListView = false;
  EXPECT_FALSE(page.Values().ListView);
  EXPECT_FALSE(page.Values().CommandAsControl);
  toolkit::SetThemeChoice(0);
}

}  // namespace
}  // namespace quarn::remote_client
