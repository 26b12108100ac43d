// The assist tool of a session window: the helper's round pointer on the
// remote screen, marker ink that fades, text bubbles (timed, waiting for
// Space, pinned) and held clicks the remote person confirms. The agent draws
// all of it on the remote screen from the messages sent here and answers
// through its assist state and bubble answers; the tool keeps local copies
// of its marks to draw over the picture.
//
// The window feeds the tool between frames (pointer, ink, shortcuts, held
// clicks), calls Update once a frame while a session exists, then lays out
// Bar and calls Draw (assist_bar.cpp).
//
// Threading: the window's frame loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/point_mode.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/picture/rect.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/text_field.h"
#include "client/internal/viewer/assist.h"
#include "internal/base/clock.h"
#include "internal/proto/assist.h"
#include "internal/proto/message.h"

namespace quarn::remote_client {

// Queues one message on the session's input sender; drops it without one.
using AssistSend = std::function<void(proto::MessagePtr)>;

// What Update takes of the frame: its time and a redraw request at a time.
struct AssistFrame {
  base::SteadyTime Now{};
  std::function<void(base::SteadyTime)> RedrawAt;
};

// The longest bubble text, in characters.
inline constexpr std::size_t kMaxBubbleChars = 120;

inline constexpr std::string_view kWaitingForSpace = i18n::Mark("Waiting for Space…");
inline constexpr std::string_view kPersonCleared = i18n::Mark("The person cleared the screen");
inline constexpr std::string_view kClickedDone = i18n::Mark("Clicked ✓");
inline constexpr std::string_view kClickCancelled = i18n::Mark("Click cancelled");
inline constexpr std::string_view kSpacePressed = i18n::Mark("Space pressed ✓");
inline constexpr std::string_view kClosedWithEsc = i18n::Mark("Closed with Esc");
// The held click's bubble, drawn as typed (not a catalog text).
inline constexpr std::string_view kHeldClickText = "Click here?";

// A bubble of the helper's: own, pinned or the held click's.
struct AssistBubble {
  std::uint32_t ID = 0;
  std::string Text;  // normalised, as sent
  bool Wait = false;
  bool Copied = false;       // its copy value reached the remote clipboard
  base::SteadyTime Until{};  // zero: no deadline
  picture::Point At;         // remote pixel (pinned and held-click bubbles)
};

// The local copy of a stroke sent.
struct LocalStroke {
  std::uint32_t ID = 0;
  proto::InkTool Tool = proto::InkTool::kMarker;
  std::uint8_t Colour = 0;
  std::vector<picture::Point> Points;  // remote pixels kept
  base::SteadyTime Ended{};            // zero while open or waiting for Shift
  bool Pin = false;
  int Axis = 0;  // the Shift lock: 0 undecided, 1 horizontal, 2 vertical

  // 0.45 while pinned or not ended; then 3 s whole, fading to 0 over 1 s.
  float Alpha(base::SteadyTime t) const;
};

// One point the pointer gave for ink.
struct InkPoint {
  picture::Point P;
  bool Shift = false;
};

enum class AssistMode { kPoint = 0, kMarker = 1 };

// A "Wait for Space" or "Pin" switch: its value and the clicks that toggle
// it, taken one by one.
struct AssistSwitch {
  bool On = false;
  Clickable Toggle;
};

// The bubble text to send: carriage returns gone, tabs as spaces, white
// space trimmed (a single leading space before "<" or ">" stays, keeping the
// text plain), at most 120 characters, what a bubble may not hold removed.
// Empty when nothing is left.
std::string BubbleText(std::string_view text);

// The helper's name: the user name trimmed, else the host name trimmed, else
// "Helper"; more than 32 characters become the first 32 and "…".
std::string AssistLabel(std::string_view user, std::string_view host);

// The marker colour by index; 5 or more is entry 0.
toolkit::Color MarkerColour(std::uint8_t index);

class AssistTool : public AssistInput {
 public:
  AssistTool();
  ~AssistTool() override;

  // ---- What the window feeds between frames. Virtual: the window's tests
  // count what its shortcuts reach.

  // A new session: Reset, and the helper's name.
  virtual void SessionAttached(std::string_view name);
  virtual bool On() const { return on_; }
  // The tool is on in marker mode (inkMode): a primary press draws.
  virtual bool MarkerMode() const { return InkMode(); }
  // Shift+Up (+1) and Shift+Down (-1); taken by the next Update.
  virtual void StepMarkerColour(int step) { colour_step_ = step; }
  // Super+Shift+A; taken by the next Update.
  virtual void Press() { pressed_ = true; }
  // An Alt-click asked for a held click here (remote pixels).
  virtual void HeldClick(picture::Point remote) { held_at_ = remote; }
  const std::optional<picture::Point>& HeldAt() const { return held_at_; }

  // AssistInput: the pointer's ink and its right-click clear.
  bool InkMode() const override { return on_ && mode_ == AssistMode::kMarker; }
  void AddInk(picture::Point remote, bool shift) override;
  void EndInk() override { ink_ended_ = true; }
  void Cleared() override;

  // The pointer: window pixels, whether over the picture, and the remote
  // pixel under it (kept from the last time it was over the picture).
  void SetPointer(picture::Point at, bool inside);
  void SetSource(picture::Point remote) { at_source_ = remote; }
  void SetShift(bool held) { ink_shift_ = held; }
  // The bubble editor reported Enter with this text; taken by the next
  // Update (the bar calls it).
  void EditorSubmitted(std::string text);

  // ---- The frame.

  // Runs the frame's steps; returns whether the tool is on afterwards.
  bool Update(bool view_only, std::uint64_t generation, const AssistSend& send,
              const AssistFrame& frame, const viewer::Assist& assist);
  // The agent's answers since the last call (at most the newest 16).
  void FollowAnswers(const viewer::Assist& assist);
  void Answered(std::uint32_t id, proto::BubbleAnswerKind kind);
  void FlushInk(base::SteadyTime now, std::uint64_t generation, const AssistSend& send);
  void ExpireStrokes(const AssistFrame& frame);

  // The agent allows assistance: an assist state arrived, it says
  // available, and the session is not view-only.
  static bool Usable(const viewer::Assist& assist, bool view_only);
  void Choose(AssistMode mode);
  void ApplyColourStep();
  // Forgets every local mark; sends nothing.
  void ClearLocal();
  // Withdraws the own bubble at the agent.
  void Withdraw(const AssistSend& send);
  // Off, the own bubble withdrawn (the player opened).
  void Close(const AssistSend& send);
  // A new session: off, point mode, no status, no answers seen, local marks
  // forgotten. The colour, the counter, the editor and the switches stay.
  void Reset();

  // ---- The bar and the marks (assist_bar.cpp).

  // Lays out the bar at the bottom of a `width` x `height` area (px) while
  // the tool is on; returns its rectangle, empty when nothing was drawn.
  toolkit::Rect Bar(const toolkit::Metric& m, int width, int height);
  // What Bar returned last.
  const toolkit::Rect& BarRect() const { return bar_rect_; }
  // Maps a remote pixel to a window point; none where it is not shown.
  using Unmap = std::function<std::optional<picture::Point>(picture::Point)>;
  // Draws the marks over the picture (window pixels) at time `now`.
  void Draw(const toolkit::Metric& m, toolkit::Color colour, const Unmap& unmap, float scale,
            const picture::Rect& picture, base::SteadyTime now);

  // ---- State, read by the bar and by tests.
  const std::string& Name() const { return name_; }
  AssistMode Mode() const { return mode_; }
  std::uint8_t MarkerColourIndex() const { return marker_colour_; }
  const std::string& Status() const { return status_; }
  const AssistBubble* Mine() const { return mine_.get(); }
  const AssistBubble* Held() const { return held_.get(); }
  std::vector<const AssistBubble*> Pins() const;
  std::vector<const LocalStroke*> Strokes() const;
  std::size_t Waiting() const { return waiting_.size(); }
  bool FocusRequested() const { return focus_; }
  toolkit::TextField& Editor() { return editor_; }
  AssistSwitch& WaitSwitch() { return wait_; }
  AssistSwitch& PinSwitch() { return pin_; }
  Clickable& PointButton() { return point_; }
  Clickable& MarkerButton() { return marker_; }
  Clickable& ClearButton() { return clear_all_; }
  Clickable& RemoveButton() { return remove_; }

 protected:
  bool on_ = false;

 private:
  void submit(std::string_view text, base::SteadyTime now, const AssistSend& send);
  // Two lines at most: the text from the second line feed on goes.
  void keepTwoLines();
  toolkit::Rect toolButtons(const toolkit::Metric& m);
  toolkit::Rect bar(const toolkit::Metric& m, int width, int height);
  toolkit::Rect drawBubble(const toolkit::Metric& m, toolkit::Color colour,
                           const AssistBubble& bubble, picture::Point p,
                           const picture::Rect& picture);
  void drawStroke(const LocalStroke& stroke, const Unmap& unmap, float scale, base::SteadyTime now);

  std::string name_;
  toolkit::Rect bar_rect_;
  Clickable point_;
  Clickable marker_;
  Clickable clear_all_;
  Clickable remove_;
  std::uint8_t marker_colour_ = 0;
  int colour_step_ = 0;
  toolkit::TextField editor_;
  toolkit::TextField::Events editor_events_;
  std::string submitted_;
  AssistSwitch wait_;
  AssistSwitch pin_;
  AssistMode mode_ = AssistMode::kPoint;
  std::uint32_t next_id_ = 0;
  // Bubbles and strokes are shared between the lists that hold them.
  std::shared_ptr<AssistBubble> mine_;
  std::vector<std::shared_ptr<AssistBubble>> pins_;
  std::vector<std::shared_ptr<LocalStroke>> strokes_;
  std::shared_ptr<LocalStroke> current_;
  std::vector<std::shared_ptr<LocalStroke>> waiting_;
  std::shared_ptr<AssistBubble> held_;
  std::uint64_t states_ = 0;
  std::uint64_t answers_ = 0;
  std::string status_;  // a catalog key; empty shows the hint
  picture::Point at_;
  picture::Point at_source_;
  bool inside_ = false;
  bool focus_ = false;
  bool pressed_ = false;
  std::vector<InkPoint> ink_pts_;
  bool ink_ended_ = false;
  bool ink_shift_ = false;
  std::optional<picture::Point> held_at_;
};

}  // namespace quarn::remote_client
