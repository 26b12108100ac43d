/*
 * Computes where panels go in a window, in pixels, and which of them show. Each placement starts
 * from the bottom of the top band, takes a width limited by the window, and then aligns to the
 * right column or the left margin. The functions keep no state, so the same frame always gives the
 * same place.
 */
#include "client/cmd/quarn-remote-client/panel_place.h"

#include <algorithm>

namespace quarn::remote_client {

namespace {

constexpr float kInputBoxMaxWidthDp = 720;

// Keeps sizes positive when the window is smaller than its margins.
int atLeastOne(int v) { return std::max(v, 1); }

}  // namespace

// In fullscreen the band ends with the bar, which is not part of the picture's own top edge; in a
// window it ends where the picture starts.
int BandBottom(const PanelFrame& f) { return f.Fullscreen ? f.Bar.Y1 : f.PictureTop; }

int PanelTop(const PanelFrame& f) { return BandBottom(f) + kPanelMarginPx; }

int PanelWidth(const PanelFrame& f, float max_dp) {
  return atLeastOne(std::min(f.Metric.Dp(max_dp), f.Width - 2 * kPanelMarginPx));
}

// In fullscreen a bar-limited panel also stays left of the bar's right end: in a frame 1000 wide
// with the bar ending at 800, a 300 wide panel starts at 500 at most. The left margin is applied
// last, so a narrow window lets the panel run off the right side, not the left.
int RightColumnX(const PanelFrame& f, int width, bool bar_limited) {
  int x = f.Width - width - kPanelMarginPx;
  if (bar_limited && f.Fullscreen) x = std::min(x, f.Bar.X1 - width);
  return std::max(x, kPanelMarginPx);
}

PanelPlace SettingsPlace(const PanelFrame& f) {
  PanelPlace p;
  p.Width = PanelWidth(f, kSettingsWidthDp);
  p.X = RightColumnX(f, p.Width, true);
  p.Y = BandBottom(f) + kPanelMarginPx;
  p.MinHeight = 0;
  // Two margins come off here because the height is counted from the band; the other panels start
  // from Y, which already includes one.
  p.MaxHeight = atLeastOne(f.Height - BandBottom(f) - 2 * kPanelMarginPx);
  return p;
}

PanelPlace AIPanelPlace(const PanelFrame& f, bool computers_page) {
  PanelPlace p;
  if (computers_page) {
    p.Width = PanelWidth(f, kAIPanelNarrowWidthDp);
    p.X = RightColumnX(f, p.Width, true);
    p.Y = BandBottom(f) + kPanelMarginPx;
    p.MinHeight = 0;
    p.MaxHeight = atLeastOne(f.Height - p.Y - kPanelMarginPx);
    return p;
  }
  p.Width = PanelWidth(f, kAIPanelWidthDp);
  p.X = RightColumnX(f, p.Width, false);
  p.Y = PanelTop(f);
  p.MaxHeight = atLeastOne(f.Height - p.Y - kPanelMarginPx);
  // Equal limits make the panel fill the column whatever its content; on the computers page it may
  // shrink to fit.
  p.MinHeight = p.MaxHeight;
  return p;
}

PanelPlace SyncPanelPlace(const PanelFrame& f) {
  PanelPlace p;
  p.Width = PanelWidth(f, kSyncPanelWidthDp);
  p.X = RightColumnX(f, p.Width, false);
  p.Y = PanelTop(f);
  p.MaxHeight = atLeastOne(f.Height - p.Y - kPanelMarginPx);
  p.MinHeight = p.MaxHeight;
  return p;
}

PanelPlace ComputersPagePlace(const PanelFrame& f) {
  PanelPlace p;
  p.X = kPanelMarginPx;
  p.Y = f.PictureTop + kPanelMarginPx;
  p.Width = atLeastOne(f.Width - 2 * kPanelMarginPx);
  p.MaxHeight = atLeastOne(f.Height - f.PictureTop - 2 * kPanelMarginPx);
  return p;
}

PanelPlace RecentListPlace(const PanelFrame& f) {
  PanelPlace p;
  p.X = 20;
  p.Y = f.PictureTop + 4;
  // Twice the left inset of 20, so a frame 1000 wide gives a list from 20 to 980.
  p.Width = atLeastOne(f.Width - 40);
  p.MaxHeight = atLeastOne(f.Height - f.PictureTop - 8);
  return p;
}

// The playlist and sync panels share a column, so the playlist is decided first and sync yields to
// it. Open settings or AI hide both, even when the AI panel itself is not shown for want of the
// toolbar.
HostedPanels HostedPanelsShown(const PanelFacts& f) {
  HostedPanels h;
  const bool side_free = !f.SettingsOpen && !f.AIOpen;
  h.Settings = f.SettingsOpen;
  h.AI = f.AIOpen && f.ToolbarShown;
  h.Playlist = f.PlaylistVisible && side_free && f.ToolbarShown && !f.ComputersPage;
  h.Sync =
      !h.Playlist && f.SyncLabel && f.SyncChoice && side_free && f.ToolbarShown && !f.ComputersPage;
  h.AssistBar = f.AssistActive;
  h.PlayerBar = side_free && !f.ComputersPage;
  return h;
}

toolkit::Rect InputStatusBox(const InputBoxFrame& f, float height_dp) {
  const int width =
      atLeastOne(std::min(f.Metric.Dp(kInputBoxMaxWidthDp), f.Width - 2 * kPanelMarginPx));
  const int height = f.Metric.Dp(height_dp);
  int bottom = f.Height - kPanelMarginPx;
  // With a frame kept on screen the box sits inside the picture's lower edge, clipped to the
  // window; otherwise it sits at the window's bottom.
  if (f.FrameKept && f.PictureBottom > 0) {
    bottom = std::min(f.PictureBottom, f.Height) - kPanelMarginPx;
  }
  // With bottom 700 and height 60 the box starts at 640. When the picture is too short, its top
  // wins and the box extends below `bottom`.
  const int top = std::max(bottom - height, f.PictureTop);
  return toolkit::Rect{kPanelMarginPx, top, kPanelMarginPx + width, top + height};
}

std::string_view FullscreenHintKey(bool screen_shortcuts) {
  return screen_shortcuts ? kLeaveFullscreenHint : kTopEdgeHint;
}

std::optional<base::SteadyTime> NoticeEnds(base::SteadyTime set_at,
                                           std::chrono::nanoseconds shown_for,
                                           base::SteadyTime now) {
  // A default time means no notice was set. One set at 10 s for 3 s ends at 13 s: at 12 s that end
  // is returned, and at exactly 13 s nothing is.
  if (set_at == base::SteadyTime{}) return std::nullopt;
  const base::SteadyTime end = set_at + shown_for;
  if (now >= end) return std::nullopt;
  return end;
}

}  // namespace quarn::remote_client
