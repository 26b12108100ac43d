// The floating bar that carries a window's controls in full screen: where it
// stands (its width by the buttons it holds, the user's offset from -5000 at
// the left end of its free room to 5000 at the right end), what reveals it,
// its sideways drag, the extra room translated labels claim, and its row of
// controls. Geometry is in window pixels; sizes in dp become pixels with the
// frame's metric and everything after that is integer arithmetic.
// Main thread, inside a frame (the pure functions anywhere).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/viewer/recording.h"
#include "internal/base/clock.h"

namespace quarn::remote_client {

// The offset's range: the left end, the middle is 0.
inline constexpr int kFullscreenOffsetLimit = 5000;

// Which of the optional buttons the bar holds; each widens it.
struct FullscreenBarButtons {
  bool AI = false;
  bool Postit = false;
  bool Record = false;  // while connected
};
// 448 dp, plus 48 with AI, 72 with post-it, 76 with record.
int FullscreenBaseWidthDp(const FullscreenBarButtons& buttons);

struct FullscreenAreas {
  toolkit::Rect Bar;
  toolkit::Rect Handle;
};
// The bar, centred as far as `offset` says within its free room, 8 dp from
// the window's edges at most, up to 40 dp high and 6 dp from the top; the
// reveal handle (96 dp by 8 dp) at the top edge centred over it. `extra_px`
// widens the bar when positive.
FullscreenAreas FullscreenControlAreas(int width, int height, const toolkit::Metric& m, int offset,
                                       const FullscreenBarButtons& buttons, int extra_px);

// The areas where full-screen edge panning does not act: the bar and its
// handle while the bar is pinned or recording, or for kRevealFor after its
// last reveal; none otherwise.
std::vector<toolkit::Rect> FullscreenPanExcluded(const FullscreenAreas& areas, bool pinned,
                                                 bool recording, base::SteadyTime now,
                                                 base::SteadyTime last_reveal);

// Whether the pointer at (x, y) reveals the bar: in the top 2 dp strip
// (unless the picture can still pan up), over the handle, or over the bar's
// place whether or not it is shown.
bool FullscreenRevealAt(int x, int y, int width, int height, const toolkit::Metric& m,
                        const FullscreenAreas& areas, bool can_pan_up);

// The offset that puts the bar where a drag holds it: `bar_x` is the
// pointer's x in the bar's own coordinates (as drawn at `previous`),
// `grab_x` where the drag took hold. 0 when the bar has no free room.
int FullscreenOffsetAt(float bar_x, float grab_x, const toolkit::Rect& previous, int width,
                       const toolkit::Metric& m);

// The drag recognizer over the bar, on the horizontal axis: `Track` is
// registered over the bar after its controls, so a press on a control never
// reaches it; it queues the gesture's events, and `Update`, run in the next
// frame before the bar is laid out, turns them into the new offset.
class FullscreenBarDrag {
 public:
  struct Event {
    enum class Kind { kPress, kDrag, kRelease, kCancel };
    Kind Type = Kind::kPress;
    // In the bar's own coordinates.
    float X = 0;
  };
  struct Result {
    int Offset = 0;
    bool Ended = false;
  };

  // Registers the recognizer over `bar` (window pixels) at this point of the
  // frame. True when it queued events (the caller asks for another frame).
  bool Track(const toolkit::Rect& bar);
  // Queues an event as the recognizer would (also for tests).
  void Push(Event e);
  // Ends a drag under way (the bar went away).
  void Cancel();
  // Applies the queued events with the bar's rectangle of the previous
  // frame; without events the offset is unchanged.
  Result Update(const toolkit::Rect& previous, int width, int offset, const toolkit::Metric& m);
  // A drag holds the bar: it counts as revealed.
  bool Dragging() const { return dragging_; }

 private:
  std::vector<Event> events_;
  float grab_x_ = 0;
  bool dragging_ = false;
  // The pointer's last x seen while the press is held, window pixels.
  float last_x_ = 0;
};

// The extra room translated labels need over the English ones (px, never
// negative): `translate` gives a text's translation, `measure` its width as
// a 12 sp label.
int FullscreenLabelsExtra(const toolkit::Metric& m, const FullscreenBarButtons& buttons,
                          const std::function<std::string(std::string_view)>& translate,
                          const std::function<float(std::string_view)>& measure);

// What the bar's row holds and where its clicks go. A null clickable leaves
// its control out (post-it, record, AI).
struct FullscreenToolbarInput {
  bool Dragging = false;
  bool Pinned = false;
  Clickable* Pin = nullptr;
  Clickable* Computers = nullptr;
  Clickable* Full = nullptr;
  Clickable* Sync = nullptr;
  std::string SyncLabel;  // empty: no sync control
  Clickable* Postit = nullptr;
  bool PostitShown = false;
  Clickable* Record = nullptr;
  viewer::RecordingState Recording;
  base::WallTime Now{};
  Clickable* AI = nullptr;
  bool AILoggedIn = false;
  Clickable* Settings = nullptr;
  Clickable* Close = nullptr;
};
// The row from left to right: grip, pin, Computers, Window, sync, post-it,
// record, AI, Settings, a flexible space, the close button.
ToolbarItems FullscreenToolbarItems(const toolkit::Metric& m, const FullscreenToolbarInput& in);
// A control of the bar as drawn: its label and its place in window pixels.
struct BarControl {
  std::string Label;
  toolkit::Rect Place;
};
// Lays the row out inside the bar's panel of `size` at the cursor (insets 4
// dp top and bottom, 6 dp left and right, items centred vertically). Returns
// where its labelled controls went.
std::vector<BarControl> FullscreenToolbar(const toolkit::Metric& m, ImVec2 size,
                                          const FullscreenToolbarInput& in);

// The small controls only the bar uses.
// A 12 sp text button, inset 7 dp top and bottom and 9 dp left and right,
// radius 6 dp, text on surface.
ToolbarItem CompactControl(const toolkit::Metric& m, std::string id, std::string label,
                           Clickable* clickable);
// The pin button: icon and "Pin" / "Pinned", accent while pinned.
ToolbarItem PinButton(const toolkit::Metric& m, bool pinned, Clickable* clickable);
// The pin glyph, 14 dp square, at the cursor in `color`; its size.
ImVec2 PinIcon(const toolkit::Metric& m, toolkit::Color color);
// The close button: 28 x 26 dp, a cross, red under it while hovered.
ToolbarItem FullscreenCloseButton(const toolkit::Metric& m, Clickable* clickable);
// The grip: 16 x 24 dp of six dots; a press on it drags the bar.
ToolbarItem FullscreenGrip(const toolkit::Metric& m, bool dragging);

// The red under the hovered close button.
inline constexpr toolkit::Color kCloseHoverRed{0xC4, 0x2B, 0x1C, 255};

}  // namespace quarn::remote_client
