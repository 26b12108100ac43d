#include "client/cmd/quarn-remote-client/viewer_settings.h"

#include <utility>

#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {

ViewerSettings::ViewerSettings(const preferences::Viewer& viewer) { Apply(viewer); }

void ViewerSettings::Apply(const preferences::Viewer& viewer) {
  applied_ = viewer;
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
