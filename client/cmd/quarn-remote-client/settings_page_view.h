// The drawing of the settings page: the tab row, then the rows of the shown
// tab. The Settings tab has the switches (statistics, input status, pinned
// full-screen controls, screen shortcuts), the screen, colour-mode, bitrate
// and pointer choices and the picture refresh button; the Security tab the
// controller name, the viewer fingerprint, the relay accounts, the viewer
// PIN section and the home group; both
// end with the error line. Rows of sections not built yet take no room.
//
// Main thread, inside a frame of the window's ImGui context.
#pragma once

#include <imgui.h>

#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/settings_relay.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/text_field.h"

namespace quarn::remote_client {

// The longest controller name the page's editor takes, in UTF-8 bytes.
inline constexpr std::size_t kMaxControllerNameBytes = 256;

// What the page is given by its window.
struct SettingsPageFrame {
  toolkit::Metric Metric;
  bool Connected = false;
  // The window's "Refresh picture" button (shown while connected).
  Clickable* Keyframe = nullptr;
};

class SettingsPageView {
 public:
  // Draws `page` at the cursor, `width` px wide and at most `max_height` px
  // high (its rows scroll beyond that); the user's changes go into the
  // page's switches and through its Pick* operations. Returns the size
  // taken.
  ImVec2 Layout(ViewerSettings& page, const SettingsPageFrame& frame, float width,
                float max_height);

  // The controller name editor (a paste target while it has the focus).
  toolkit::TextField& NameEditor() { return name_; }

 private:
  void rows(ViewerSettings& page, const SettingsPageFrame& frame, float width);
  void tabsRow(ViewerSettings& page, const toolkit::Metric& m, float inner);
  void nameRow(ViewerSettings& page, const toolkit::Metric& m, float inner);
  void pictureRow(ViewerSettings& page, const SettingsPageFrame& frame);
  void pointerRow(ViewerSettings& page);

  toolkit::TextField name_{kMaxControllerNameBytes};
  // The relay forms' editors and the home group's path editor.
  RelayEditors relay_editors_;
  toolkit::TextField home_path_;
  // The text the editor showed last: a change of the page's name from
  // elsewhere is loaded into the editor.
  std::string shown_name_;
  bool loaded_ = false;
  // The rows' height at the last draw (the page is as high as they are).
  float content_height_ = 0;
  // Where each shown row started at the last draw, for scrolling to one.
  std::vector<float> row_tops_;
};

}  // namespace quarn::remote_client
