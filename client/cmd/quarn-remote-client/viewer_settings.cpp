#include "client/cmd/quarn-remote-client/viewer_settings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>
#include <utility>

#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {

namespace {

constexpr SettingsRow kSettingsTabRows[] = {
    SettingsRow::kTabs,
    SettingsRow::kPicture,
    SettingsRow::kStatistics,
    SettingsRow::kInputHint,
    SettingsRow::kFullscreen,
    SettingsRow::kScalingHeading,
    SettingsRow::kScaleAndPointer,
    SettingsRow::kAppearance,
    SettingsRow::kSeparator,
    SettingsRow::kRefresh,
    SettingsRow::kSecureAttention,
    SettingsRow::kSavedNote,
    SettingsRow::kBuild,
    SettingsRow::kError,
};
constexpr SettingsRow kSecurityTabRows[] = {
    SettingsRow::kTabs,        SettingsRow::kName,   SettingsRow::kLanguage,
    SettingsRow::kFingerprint, SettingsRow::kRelays, SettingsRow::kViewerPIN,
    SettingsRow::kHomeGroup,   SettingsRow::kError,
};

}  // namespace

std::vector<SettingsRow> ShownRows(int tab, bool connected) {
  std::span<const SettingsRow> table;
  if (tab == kSettingsTab) table = kSettingsTabRows;
  if (tab == kSecurityTab) table = kSecurityTabRows;
  std::vector<SettingsRow> rows;
  for (SettingsRow r : table) {
    if (connected && r == SettingsRow::kLanguage) continue;
    if (!connected && (r == SettingsRow::kSeparator || r == SettingsRow::kRefresh ||
                       r == SettingsRow::kSecureAttention)) {
      continue;
    }
    rows.push_back(r);
  }
  return rows;
}

void FormEditor::Set(std::string text) {
  Wipe();
  Text = std::move(text);
  Reload = true;
}

void FormEditor::Wipe() {
  OPENSSL_cleanse(Text.data(), Text.size());
  Text.clear();
  Reload = true;
}

void RelayForm::Init() {
  Text.MaxChars = 400;
  Email.MaxChars = 254;
  Email.EnterSubmits = true;
  Password.MaxChars = 256;
  Password.EnterSubmits = true;
  Password.Masked = true;
  Short.MaxChars = 8;
}

ViewerSettings::ViewerSettings(const preferences::Viewer& viewer) {
  for (RelayForm& f : Relays) f.Init();
  Apply(viewer);
}

int ViewerSettings::SecurityPINIndex() const {
  const std::vector<SettingsRow> rows = ShownRows(kSecurityTab, Connected);
  const auto it = std::find(rows.begin(), rows.end(), SettingsRow::kViewerPIN);
  return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
}

void ViewerSettings::Apply(const preferences::Viewer& viewer) {
  applied_ = viewer;
  ListView = viewer.ListView;
  CommandControl = viewer.CommandAsControl;
  Pinned = viewer.FullscreenPinned;
  Statistics = viewer.Statistics;
  InputHint = viewer.InputHint;
  ScreenShortcuts = viewer.ScreenShortcuts;
  SyncPanel = viewer.SyncPanel;
  SyncHigh = viewer.SyncHigh;
  Position = viewer.FullscreenOffset;
  Name = viewer.ControllerName;
  Pointer = std::string(viewer.RemotePointer ? kPointerRemote : kPointerLocal);
  Scale = viewer.Scale;
  Theme = viewer.Theme;
  Language = viewer.Language;
  toolkit::SetThemeChoice(Theme);
}

preferences::Viewer ViewerSettings::Values() const {
  preferences::Viewer v = applied_;
  v.ListView = ListView;
  v.CommandAsControl = CommandControl;
  v.FullscreenPinned = Pinned;
  v.Statistics = Statistics;
  v.InputHint = InputHint;
  v.ScreenShortcuts = ScreenShortcuts;
  v.SyncPanel = SyncPanel;
  v.SyncHigh = SyncHigh;
  v.FullscreenOffset = Position;
  v.ControllerName = Name;
  v.RemotePointer = Pointer == kPointerRemote;
  v.Scale = Scale;
  v.Theme = Theme;
  v.Language = Language;
  return v;
}

void ViewerSettings::Rebase(const preferences::Viewer& stored, const preferences::Viewer& base) {
  const preferences::Viewer page = Values();
  preferences::Viewer next = stored;
  // The fields the page edits (those Values() writes).
  const auto keep = [&](auto preferences::Viewer::*field) {
    if (page.*field != base.*field) next.*field = page.*field;
  };
  keep(&preferences::Viewer::ListView);
  keep(&preferences::Viewer::CommandAsControl);
  keep(&preferences::Viewer::FullscreenPinned);
  keep(&preferences::Viewer::Statistics);
  keep(&preferences::Viewer::InputHint);
  keep(&preferences::Viewer::ScreenShortcuts);
  keep(&preferences::Viewer::SyncPanel);
  keep(&preferences::Viewer::SyncHigh);
  keep(&preferences::Viewer::FullscreenOffset);
  keep(&preferences::Viewer::ControllerName);
  keep(&preferences::Viewer::RemotePointer);
  keep(&preferences::Viewer::Scale);
  keep(&preferences::Viewer::Theme);
  keep(&preferences::Viewer::Language);
  Apply(next);
}

void ViewerSettings::Update() {
  if (take(theme_changed_)) toolkit::SetThemeChoice(Theme);
  for (std::size_t i = 0; i < Tabs.size(); ++i) {
    if (Tabs[i].Clicked()) Tab = static_cast<int>(i);
  }
}

void ViewerSettings::PickScreen(std::string screen) {
  if (screen == Screen) return;
  Screen = std::move(screen);
  screen_changed_ = true;
}

void ViewerSettings::PickQuality(std::string quality) {
  if (quality == Quality) return;
  Quality = std::move(quality);
  quality_changed_ = true;
}

void ViewerSettings::PickBitrate(std::string bitrate) {
  if (bitrate == Bitrate) return;
  Bitrate = std::move(bitrate);
  bitrate_changed_ = true;
}

void ViewerSettings::PickTheme(int theme) {
  if (theme == Theme) return;
  Theme = theme;
  theme_changed_ = true;
}

}  // namespace quarn::remote_client
