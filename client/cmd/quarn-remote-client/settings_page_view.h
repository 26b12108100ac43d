// The drawing of the settings page: the rows of the shown tab in a list
// that scrolls without a scroll bar and keeps its place between frames.
// The Settings tab has the picture choices of the connected computer (its
// screen, colour mode, bitrate and lock-on-disconnect choice), the
// switches, scaling and pointer, the theme, the picture refresh and the
// Ctrl+Alt+Del or admin-rights button and the build; the Security tab the
// controller name, the language, the viewer fingerprint, the relay
// accounts, the viewer PIN and the home group; both end with the error
// line.
//
// Main thread, inside a frame of the window's ImGui context.
#pragma once

#include <imgui.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/settings_relay.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/text_field.h"

namespace quarn::remote_client {

// What the page is given by its window.
struct SettingsPageFrame {
  toolkit::Metric Metric;
  bool Connected = false;
  // Connected and not view-only.
  bool MayControl = false;
  // The window's "Refresh picture" button (shown while connected).
  Clickable* Keyframe = nullptr;
};

// Row 2's parts: the screen numbers offered (none: no chooser), which
// choices take clicks, the reason line and the lock check box.
struct PictureRowParts {
  std::vector<std::string> Screens;
  bool QualityEnabled = false;
  bool HQEnabled = false;
  bool BitrateEnabled = false;
  std::string HQReasonLine;  // empty: none
  bool LockBox = false;
};
PictureRowParts PictureRowFor(const ViewerSettings& page, bool connected);

// Row 10: the button's text, its note (empty: none) and whether it takes
// clicks.
struct ActionRowParts {
  std::string Button;
  std::string Note;
  bool Enabled = false;
  bool AdminRights = false;  // the button asks for admin rights
};
ActionRowParts ActionRowFor(bool helvo, bool may_control);

// Row 5's screen shortcuts switch and its note, with this computer's key
// names.
struct ShortcutRowParts {
  std::string Switch;
  std::string Note;
};
ShortcutRowParts ShortcutRowFor();

// Row 7's scale choices: "Auto", "1:1" and "Fit".
std::array<std::string, 3> ScaleLabels();

// The language row's texts: the menu's labels (the system entry first,
// then the native names) and the toggle's text.
std::vector<std::string> LanguageMenuLabels();
std::string LanguageToggleText(const ViewerSettings& page);

class SettingsPageView {
 public:
  SettingsPageView();

  // Draws `page` at the cursor, `width` px wide and at most `max_height` px
  // high (its rows scroll beyond that); the user's changes go into the
  // page's switches and through its Pick* operations, and the page's
  // Update takes the theme, language and tab picked. Returns the size
  // taken.
  ImVec2 Layout(ViewerSettings& page, const SettingsPageFrame& frame, float width,
                float max_height);
  // The last Layout changed the theme, the language, the language menu or
  // the tab: the windows draw again to show it.
  bool Changed() const { return changed_; }

  // The controller name editor (a paste target while it has the focus).
  toolkit::TextField& NameEditor() { return name_; }
  // The relay forms' drawn editors.
  RelayEditors& Relays() { return relay_editors_; }
  // The height of each shown row at the last draw, its 4 dp above and
  // below included.
  const std::vector<float>& RowHeights() const { return row_heights_; }

 private:
  void rows(ViewerSettings& page, const SettingsPageFrame& frame, float width);
  float& heightOf(int tab);
  void tabsRow(ViewerSettings& page, const toolkit::Metric& m, float inner);
  void nameRow(ViewerSettings& page, const toolkit::Metric& m, float inner);
  void pictureRow(ViewerSettings& page, const SettingsPageFrame& frame, float inner);
  void fullscreenRow(ViewerSettings& page, const toolkit::Metric& m);
  void scaleRow(ViewerSettings& page, const toolkit::Metric& m, float inner);
  void actionRow(ViewerSettings& page, const SettingsPageFrame& frame);
  void appearanceRow(ViewerSettings& page, const toolkit::Metric& m, float inner);
  void languageRow(ViewerSettings& page, const toolkit::Metric& m, float inner);

  toolkit::TextField name_;
  // The relay forms' editors and the home group's path editor.
  RelayEditors relay_editors_;
  toolkit::TextField home_path_;
  // The text the editor showed last: a change of the page's name from
  // elsewhere is loaded into the editor.
  std::string shown_name_;
  bool loaded_ = false;
  bool changed_ = false;
  // The rows' height at each tab's last draw (the page is as high as they
  // are), so the first frame after a switch has the new tab's height.
  std::array<float, 2> content_heights_{};
  // Where each shown row started at the last draw, for scrolling to one.
  std::vector<float> row_tops_;
  std::vector<float> row_heights_;
};

}  // namespace quarn::remote_client
