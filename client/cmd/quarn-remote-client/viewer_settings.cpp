/*
 * Keeps the settings page's state and converts it to and from the stored preferences record, in
 * which scale and theme are numbers while the page uses string keys. Apply remembers a record and
 * loads it into the fields; Values lays the fields back over that record, and Rebase merges in a
 * record stored in the meantime. The Pick operations change a field and raise a flag, which Update
 * takes for the theme and the matching Changed method for the others. Theme and language reach
 * beyond the page, to the whole process.
 */
#include "client/cmd/quarn-remote-client/viewer_settings.h"

#include <algorithm>
#include <span>
#include <utility>

#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/palette.h"
#include "internal/base/wipe.h"

namespace quarn::remote_client {

namespace {

// Table order is the order on the page. ShownRows only leaves rows out, so a row missing from both
// tables is never shown.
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

// Settings has 14 rows when connected and 11 when not; Security has 7 when connected and 8 when
// not, as the language row goes the other way.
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

std::string_view ScaleKey(int scale) {
  if (scale == 1) return kScaleExact;
  if (scale == 2) return kScaleFit;
  return kScaleAuto;
}

// Unknown input falls back to auto in both directions: a stored 7 becomes "auto" and is written
// back as 0.
int ScaleValue(std::string_view key) {
  if (key == kScaleExact) return 1;
  if (key == kScaleFit) return 2;
  return 0;
}

std::string_view ThemeKey(int theme) {
  if (theme == 1) return kThemeLight;
  if (theme == 2) return kThemeSystem;
  return kThemeDark;
}

int ThemeValue(std::string_view key) {
  if (key == kThemeLight) return 1;
  if (key == kThemeSystem) return 2;
  return 0;
}

// A stored tag the catalogue does not support turns into "system" here, so a later Values() no
// longer carries that tag.
std::string LanguageKey(std::string_view stored) {
  return i18n::Supported(stored) ? std::string(stored) : std::string(kLanguageSystem);
}

std::string LanguageValue(std::string_view key) {
  return key == kLanguageSystem ? std::string() : std::string(key);
}

void FormEditor::Set(std::string text) {
  // Wiping comes first, since the move may release the old buffer with its characters still in it.
  Wipe();
  Text = std::move(text);
  Reload = true;
}

FormEditor::~FormEditor() {
  // Only masked editors are wiped here, whereas Set and Wipe clear the old text of any editor.
  if (Masked) base::Wipe(Text);
}

void FormEditor::Wipe() {
  base::Wipe(Text);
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

ViewerSettings::ViewerSettings() {
  for (RelayForm& f : Relays) f.Init();
  load(applied_);
}

ViewerSettings::ViewerSettings(const preferences::Viewer& viewer) {
  for (RelayForm& f : Relays) f.Init();
  Apply(viewer);
}

// The index depends on Connected: the PIN row is at 5 with the language row shown and at 4 without
// it.
int ViewerSettings::SecurityPINIndex() const {
  const std::vector<SettingsRow> rows = ShownRows(kSecurityTab, Connected);
  const auto it = std::find(rows.begin(), rows.end(), SettingsRow::kViewerPIN);
  return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
}

void ViewerSettings::Apply(const preferences::Viewer& viewer) {
  applied_ = viewer;
  // Must precede the theme call, which reads the page's Theme field. An out-of-range stored theme
  // such as 5 has become "dark" by then, so the toolkit gets 0.
  load(viewer);
  toolkit::SetThemeChoice(ThemeValue(Theme));
  SetLanguage(viewer.Language);
}

// Fields are assigned directly, so no change flag is raised. A preference added here also needs
// its line in Values() and in Rebase().
void ViewerSettings::load(const preferences::Viewer& viewer) {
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
  Scale = std::string(ScaleKey(viewer.Scale));
  Theme = std::string(ThemeKey(viewer.Theme));
  Language = LanguageKey(viewer.Language);
}

void ViewerSettings::SetLanguage(std::string_view tag) {
  // The key is normalised first and the catalogue is set from the result, so an unsupported tag
  // follows the system instead of reaching i18n::Set.
  Language = LanguageKey(tag);
  (void)i18n::Set(LanguageValue(Language));
}

// The qualifier is needed because this member hides the free function of the same name.
int ViewerSettings::BitrateLevel() const { return remote_client::BitrateLevel(Bitrate); }

preferences::Viewer ViewerSettings::Values() const {
  // Starting from the applied record carries along any preference the page has no field for.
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
  v.Scale = ScaleValue(Scale);
  v.Theme = ThemeValue(Theme);
  v.Language = LanguageValue(Language);
  return v;
}

void ViewerSettings::Rebase(const preferences::Viewer& stored, const preferences::Viewer& base) {
  // Taken before Apply overwrites the fields, otherwise the unsaved choices would be lost.
  const preferences::Viewer page = Values();
  preferences::Viewer next = stored;
  // The fields the page edits (those Values() writes).
  const auto keep = [&](auto preferences::Viewer::*field) {
    // With base scale 0, page 2 and stored 1, the page's 2 wins; with base theme 0, page 0 and
    // stored 1, the stored 1 stays.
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
  // The merged record also becomes the applied one, and its theme and language take effect in the
  // process.
  Apply(next);
}

bool ViewerSettings::Update() {
  bool changed = false;
  if (take(theme_changed_)) {
    toolkit::SetThemeChoice(ThemeValue(Theme));
    changed = true;
  }
  while (LanguageToggle.Clicked()) LanguageOpen = !LanguageOpen;
  const std::span<const i18n::Language> languages = i18n::Languages();
  for (std::size_t i = 0; i < LanguageChoices.size(); ++i) {
    if (!LanguageChoices[i].Clicked()) continue;
    LanguageChoices[i].Clear();
    // Entry 0 is "system" and entry i stands for languages[i - 1], so entry 3 picks languages[2].
    // The bound check covers a catalogue shorter than the fixed array of entries.
    if (i == 0) {
      SetLanguage(kLanguageSystem);
    } else if (i - 1 < languages.size()) {
      SetLanguage(languages[i - 1].Tag);
    }
    LanguageOpen = false;
    // Set even when the language already in use is clicked, unlike PickTheme, which ignores an
    // equal value.
    changed = true;
  }
  for (std::size_t i = 0; i < Tabs.size(); ++i) {
    if (!Tabs[i].Clicked()) continue;
    Tabs[i].Clear();
    // A click on the tab already shown keeps its scroll position.
    if (static_cast<int>(i) == Tab) continue;
    Tab = static_cast<int>(i);
    ScrollTo = ListPosition{};
  }
  return changed;
}

void ViewerSettings::PickScreen(std::string screen) {
  // An equal pick raises no flag. Going from "1" to "2" and back before the window polls still
  // leaves the flag set, so a reported change may carry the earlier value.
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

void ViewerSettings::PickTheme(std::string theme) {
  if (theme == Theme) return;
  Theme = std::move(theme);
  // The toolkit follows only at the next Update(), though Values() already returns the new theme.
  theme_changed_ = true;
}

void ViewerSettings::PickLockOnEnd(bool lock) {
  if (lock == LockOnEnd) return;
  LockOnEnd = lock;
  lock_changed_ = true;
}

}  // namespace quarn::remote_client
