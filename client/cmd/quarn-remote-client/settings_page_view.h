// A plain drawing of the settings page's controls that a window reads: the
// switches (statistics, input status, pinned full-screen controls, screen
// shortcuts), the screen, colour-mode, bitrate and pointer choices, the
// controller name, the picture refresh button and the error line. It stands
// in until the settings pages are drawn in full.
//
// Main thread, inside a frame of the window's ImGui context.
#pragma once

#include <imgui.h>

#include <string_view>

#include "client/cmd/quarn-remote-client/clickable.h"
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

  toolkit::TextField name_{kMaxControllerNameBytes};
  // The text the editor showed last: a change of the page's name from
  // elsewhere is loaded into the editor.
  std::string shown_name_;
  bool loaded_ = false;
  // The rows' height at the last draw (the page is as high as they are).
  float content_height_ = 0;
};

}  // namespace quarn::remote_client
