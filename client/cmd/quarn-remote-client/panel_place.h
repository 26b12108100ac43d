// Where the window's panels, its input status box and its centred notices
// stand over the picture, and how long a notice stays. Pure geometry in
// window pixels: offsets and margins are device pixels, sizes in dp scale
// with the metric.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/base/context.h"

namespace quarn::remote_client {

// The space every panel keeps from the window's edges and from the band.
inline constexpr int kPanelMarginPx = 8;

inline constexpr float kSettingsWidthDp = 480;
inline constexpr float kAIPanelWidthDp = 360;
inline constexpr float kAIPanelNarrowWidthDp = 336;
inline constexpr float kSyncPanelWidthDp = 360;
inline constexpr float kSettingsCornerDp = 12;
inline constexpr float kCardCornerDp = 9;

// The full-screen hint and the screen notice stay this long.
inline constexpr std::chrono::seconds kFullscreenHintTime{3};
inline constexpr std::chrono::milliseconds kScreenNoticeShowTime{1500};

// What the places depend on.
struct PanelFrame {
  int Width = 0;   // the window, px
  int Height = 0;  // the window, px
  toolkit::Metric Metric;
  bool Fullscreen = false;
  int PictureTop = 0;
  // The full-screen bar's rectangle (used only in full screen).
  toolkit::Rect Bar;
};

// A panel's place: its top-left corner, a fixed width, and the range of its
// height (MinHeight == MaxHeight: exactly that high).
struct PanelPlace {
  int X = 0;
  int Y = 0;
  int Width = 1;
  int MinHeight = 0;
  int MaxHeight = 1;
  friend bool operator==(const PanelPlace&, const PanelPlace&) = default;
};

// Outside full screen the picture top; in full screen the bottom of the
// full-screen bar, whether or not the bar is shown.
int BandBottom(const PanelFrame& f);
// 8 px below the band bottom.
int PanelTop(const PanelFrame& f);
// The smaller of `max_dp` and the window width - 16 px, at least 1 px.
int PanelWidth(const PanelFrame& f, float max_dp);
// The right-hand column: x = window width - width - 8, never left of 8. With
// `bar_limited` in full screen, the panel's right edge also stays within the
// full-screen bar's right edge (the left limit wins when both cannot hold).
int RightColumnX(const PanelFrame& f, int width, bool bar_limited);

// The settings panel: 480 dp (at most the window - 16 px) in the right-hand
// column (bar-limited), at the band bottom + 8, as high as its content up to
// the window height - band bottom - 16 px.
PanelPlace SettingsPlace(const PanelFrame& f);
// The AI panel: beside the Computers page 336 dp wide, bar-limited, as high
// as its content; beside a picture 360 dp wide from the panel top to 8 px
// above the window's bottom.
PanelPlace AIPanelPlace(const PanelFrame& f, bool computers_page);
// The sync panel: 360 dp, from the panel top to 8 px above the bottom.
PanelPlace SyncPanelPlace(const PanelFrame& f);
// The Computers page: at (8, picture top + 8), up to the window's size - 16
// px across and to 8 px above the bottom.
PanelPlace ComputersPagePlace(const PanelFrame& f);
// The recent computers list: at (20, picture top + 4), up to the window
// width - 40 px and the window height - picture top - 8 px.
PanelPlace RecentListPlace(const PanelFrame& f);

// Which hosted panels a frame draws, by their precedence.
struct PanelFacts {
  bool SettingsOpen = false;
  bool AIOpen = false;
  bool ToolbarShown = false;  // the toolbar, or in full screen the bar
  bool ComputersPage = false;
  bool PlaylistVisible = false;  // the player shows its playlist
  bool SyncLabel = false;        // the sync button is offered
  bool SyncChoice = false;       // the page's sync panel choice is on
  bool AssistActive = false;
};
struct HostedPanels {
  bool Settings = false;
  bool AI = false;
  bool Playlist = false;
  bool Sync = false;
  bool AssistBar = false;
  bool PlayerBar = false;
  friend bool operator==(const HostedPanels&, const HostedPanels&) = default;
};
// An open settings or AI panel hides the playlist, the sync panel and the
// player bar; the playlist hides the sync panel; the Computers page hides
// the playlist, the sync panel and the player bar; the AI panel, the
// playlist and the sync panel need the toolbar shown.
HostedPanels HostedPanelsShown(const PanelFacts& f);

// What the input status box's place depends on.
struct InputBoxFrame {
  int Width = 0;  // the window, px
  int Height = 0;
  toolkit::Metric Metric;
  int PictureTop = 0;
  // A decoded frame is kept, and the bottom of the picture area (0: none).
  bool FrameKept = false;
  int PictureBottom = 0;
};
// The box for a text of `height_dp`: at x 8, at most 720 dp and the window
// width - 16 px wide (at least 1 px); its bottom 8 px above the picture
// area's bottom (when a frame is kept and that bottom is above 0, but no
// lower than the window's bottom), else 8 px above the window's bottom;
// never starting above the picture top.
toolkit::Rect InputStatusBox(const InputBoxFrame& f, float height_dp);

// The full-screen hint's catalog key for the page's screen-shortcuts switch.
inline constexpr std::string_view kLeaveFullscreenHint = i18n::Mark("F11 to leave full screen");
inline constexpr std::string_view kTopEdgeHint =
    i18n::Mark("Move the pointer to the top edge for the controls");
std::string_view FullscreenHintKey(bool screen_shortcuts);

// A notice set at `set_at` and shown for `shown_for`: when it is still shown
// at `now`, the moment it goes; none when it is not (a zero time was never
// set).
std::optional<base::SteadyTime> NoticeEnds(base::SteadyTime set_at,
                                           std::chrono::nanoseconds shown_for,
                                           base::SteadyTime now);

}  // namespace quarn::remote_client
