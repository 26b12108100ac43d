// Folder sync in a session window: the toolbar button's label, which sums
// up the sync log, and the sync panel at the right-hand edge: the priority
// choice, this computer's free space and the Sync folder, a line for every
// attached computer, the totals and the log as a chat. Everything is drawn
// anew on every frame from the service's copies (Snapshot, Events); the
// panel keeps only its list's scroll state, its buttons' clicks and the
// number of messages it showed last.
//
// Threading: main thread, inside the window's frames; the priority goes to
// the service off the frame (the window's store lane), since the service
// tells the computers at once.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"
#include "internal/base/clock.h"
#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/viewer.h"

namespace quarn::remote_client {

// Free space below this shows in warning orange.
inline constexpr std::uint64_t kSyncLowSpace = 2000000000;

// The button's text: empty without a service, else the log's summary with
// failures after `seen` counting as new.
std::string SyncButtonLabel(quarnsync::Viewer* sync, base::WallTime seen);

// The panel's four fixed colours: as given in the dark theme, each channel
// times 3 / 5 (rounded down) in the light one.
struct SyncColours {
  toolkit::Color Outgoing;
  toolkit::Color Incoming;
  toolkit::Color Failure;
  toolkit::Color Warning;
  friend bool operator==(const SyncColours&, const SyncColours&) = default;
};
SyncColours SyncPanelColours(bool dark);

// What a text of the panel is drawn in.
enum class SyncInk { kText, kMuted, kWarning, kOutgoing, kIncoming, kFailure };
enum class SyncAlign { kStart, kEnd, kCentre };
toolkit::Color SyncInkColour(SyncInk ink, const toolkit::Palette& palette, const SyncColours& c);

// Free space that is low: below 2 GB, or less than the Sync folder holds.
bool SyncSpaceLow(std::uint64_t free, std::int64_t folder_bytes);

// One line of the panel's header. A free-space row has its size in Size,
// drawn bold between Text and After; other lines have Text only.
struct SyncLine {
  std::string Text;
  std::string Size;
  std::string After;
  bool Free = false;
  SyncInk Ink = SyncInk::kMuted;
  friend bool operator==(const SyncLine&, const SyncLine&) = default;
};
// "{computer} {size} free" of a computer, in orange when the space is low.
SyncLine SyncFreeLine(std::string_view computer, std::uint64_t free, std::int64_t folder_bytes);
// The lines of an attached computer: its state or free space, then where
// its files go.
std::vector<SyncLine> SyncComputerLines(const quarnsync::Computer& c, std::int64_t folder_bytes);

// The complete incoming messages and their bytes.
struct SyncTotals {
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
};
SyncTotals SyncReceived(const std::vector<quarnsync::Message>& messages);
// A total's value: "{n} file · {size}" or "{n} files · {size}".
std::string SyncTotalText(std::int64_t files, std::int64_t bytes);

// One message of the log as its bubble shows it.
struct SyncBubbleLook {
  std::string Line;  // with "  ✓" when complete
  std::string Time;  // "HH:MM" in local time, " · " and the detail
  SyncInk Ink = SyncInk::kMuted;
  SyncAlign Align = SyncAlign::kCentre;
  bool Bar = false;    // a progress bar: the message is moving
  float Fraction = 0;  // of the bar drawn in the kind's colour
};
SyncBubbleLook SyncBubble(const quarnsync::Message& m);

// The panel record of a window (syncPanel).
class SyncPanelView {
 public:
  struct Outcome {
    ImVec2 Size;
    bool High = false;     // the priority chosen
    bool Changed = false;  // a click changed it in this frame
    bool Redraw = false;   // a click or a scroll waits for the next frame
  };
  // Lays the panel out at the cursor, `width` x `height` px: takes the
  // priority buttons' clicks of the last frame and draws everything.
  Outcome Layout(const toolkit::Metric& m, quarnsync::Viewer& sync, float width, float height);

  Clickable& Low() { return low_; }
  Clickable& High() { return high_; }
  // The log list as drawn last: its scroll offset and the largest one, and
  // where each bubble stood (px, window coordinates).
  float Scroll() const { return scroll_; }
  float ScrollMax() const { return scroll_max_; }
  const std::vector<toolkit::Rect>& Bubbles() const { return bubbles_; }

 private:
  void header(const toolkit::Metric& m, const quarnsync::SyncSnapshot& s, bool high,
              const SyncTotals& received, float width);
  void chat(const toolkit::Metric& m, const std::vector<quarnsync::Message>& messages, float width,
            float height, bool& redraw);

  Clickable low_;
  Clickable high_;
  std::optional<bool> pending_high_;  // chosen, not yet in the service
  std::size_t count_ = 0;
  float content_ = 0;  // the list's content at the last layout
  bool at_end_ = true;
  float scroll_ = 0;
  float scroll_max_ = 0;
  std::vector<toolkit::Rect> bubbles_;
};

// The window's sync seam filled in: the button's label and the panel at its
// place.
class WindowSyncPanel final : public SyncPanel {
 public:
  // `high` runs with the priority the user chose; `redraw` asks the window
  // for another frame.
  WindowSyncPanel(std::shared_ptr<quarnsync::Viewer> sync, base::Clock& clock,
                  std::function<void(bool high)> high, std::function<void()> redraw);

  std::string Label() const override { return SyncButtonLabel(sync_.get(), seen_); }
  toolkit::Rect Panel(const PanelFrame& frame) override;

  SyncPanelView& View() { return view_; }
  // When the panel was last on screen; zero before.
  base::WallTime Seen() const { return seen_; }

 private:
  const std::shared_ptr<quarnsync::Viewer> sync_;
  base::Clock& clock_;
  std::function<void(bool)> high_;
  std::function<void()> redraw_;
  SyncPanelView view_;
  base::WallTime seen_{};
};

}  // namespace quarn::remote_client
