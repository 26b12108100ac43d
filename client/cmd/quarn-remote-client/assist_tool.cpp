/*
 * Turns the helper's clicks, typed text and pen strokes into protocol messages and keeps the local
 * copies that get drawn. The setters only collect input; Update works it off in a fixed order:
 * modes and switches, then the agent's state and answers, then text, ink and held clicks, and last
 * whatever has run out. Bubbles, held clicks and strokes draw their IDs from one counter,
 * next_id_, and answers find their bubble or held click by that ID. Messages leave only through
 * the send callback handed to Update.
 */
#include "client/cmd/quarn-remote-client/assist_tool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "internal/base/text.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {

namespace {

using namespace std::chrono_literals;

constexpr float kStrokeAlpha = 0.45f;
// A finished stroke that is not pinned lasts 4 s: 3 s at full strength, then 1 s of fading.
constexpr auto kStrokeWhole = 3s;
constexpr auto kStrokeFade = 1s;
// While strokes wait for Shift to be released, Update asks for another frame this much later so
// that it can notice the release.
constexpr auto kShiftPoll = 50ms;
constexpr std::size_t kMaxNameChars = 32;

// Widened before subtracting, since the difference of two 32-bit coordinates can overflow. No root
// is taken, so callers compare with a squared distance.
std::int64_t squaredDistance(picture::Point a, picture::Point b) {
  const std::int64_t dx = std::int64_t{a.X} - b.X;
  const std::int64_t dy = std::int64_t{a.Y} - b.Y;
  return dx * dx + dy * dy;
}

// Enough for BubbleText, which has already dropped carriage returns and turned tabs into spaces.
bool isAssistTrimmed(char c) { return c == ' ' || c == '\n'; }

// Ink messages of one stroke.
proto::MessagePtr inkMessage(const LocalStroke& s, std::uint64_t generation, bool end,
                             std::vector<std::int32_t> xs, std::vector<std::int32_t> ys) {
  // xs and ys run in parallel, one pair per point. Both may be empty when the message only ends a
  // stroke.
  auto ink = std::make_unique<proto::Ink>();
  ink->Stroke = s.ID;
  ink->Tool = s.Tool;
  ink->Colour = s.Colour;
  ink->Generation = generation;
  ink->End = end;
  ink->Pin = s.Pin;
  ink->X = std::move(xs);
  ink->Y = std::move(ys);
  return ink;
}

}  // namespace

// Brings typed text into a form that may be sent; an empty result means there is nothing to send.
std::string BubbleText(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (const char c : in) {
    if (c == '\r') continue;
    s += c == '\t' ? ' ' : c;
  }
  while (!s.empty() && isAssistTrimmed(s.back())) s.pop_back();
  if (base::text::TrimSpace(s).empty()) return {};
  // One leading space before < or > is kept, so " > x" stays different from "> x". With two spaces
  // the test fails and "  > x" is trimmed to "> x".
  const bool kept_space = s.size() >= 2 && s[0] == ' ' && (s[1] == '<' || s[1] == '>');
  if (!kept_space) {
    std::size_t start = 0;
    while (start < s.size() && isAssistTrimmed(s[start])) ++start;
    s.erase(0, start);
  }
  // Cut after trimming, so that dropped blanks do not use up the character limit.
  s = std::string(base::text::TruncateRunes(s, kMaxBubbleChars));
  if (proto::ValidBubbleText(s)) return s;
  // Invalid UTF-8 becomes U+FFFD first, which then goes with the rest the
  // check refuses.
  const std::string valid = base::text::ReplaceInvalidUTF8(s);
  std::string out;
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto r = base::text::DecodeRune(valid, pos);
    const char32_t c = r.Value;
    const bool refused =
        (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == base::text::kReplacement;
    if (!refused) out.append(valid, pos, r.Size);
    pos += r.Size;
  }
  // More than one line feed is refused too; the editor keeps two lines, so
  // only pasted or scripted text gets here: the later ones become spaces.
  if (const auto first = out.find('\n'); first != std::string::npos) {
    // The search starts one past the first line feed, which stays: "a\nb\nc" becomes "a\nb c".
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(first) + 1, out.end(), '\n', ' ');
  }
  return out;
}

// The user name wins over the host name, and blank names count as missing. A name of 33 characters
// becomes its first 32 plus the ellipsis.
std::string AssistLabel(std::string_view user, std::string_view host) {
  std::string_view name = base::text::TrimSpace(user);
  if (name.empty()) name = base::text::TrimSpace(host);
  if (name.empty()) return "Helper";
  if (base::text::RuneCount(name) <= kMaxNameChars) return std::string(name);
  return std::string(base::text::TruncateRunes(name, kMaxNameChars)) + "…";
}

// An index outside the table gives the first colour.
toolkit::Color MarkerColour(std::uint8_t index) {
  static constexpr std::array<toolkit::Color, 5> kMarkers{
      toolkit::Hex(0xFFD81F), toolkit::Hex(0x3DD65A), toolkit::Hex(0xFF4545),
      toolkit::Hex(0xFF8C1A), toolkit::Hex(0x3399FF)};
  return kMarkers[index < kMarkers.size() ? index : 0];
}

float LocalStroke::Alpha(base::SteadyTime t) const {
  // An unset Ended means the stroke is still being drawn or waits for Shift; such a stroke does
  // not fade, and neither does a pinned one.
  if (Pin || Ended == base::SteadyTime{}) return kStrokeAlpha;
  const auto e = t - Ended;
  if (e <= kStrokeWhole) return kStrokeAlpha;
  // 3.25 s after the end, past is 0.25 and the alpha 0.45 × 0.75 = 0.3375. From 4 s on it is 0,
  // which lets ExpireStrokes remove the stroke.
  const float past = std::chrono::duration<float>(e - kStrokeWhole).count() /
                     std::chrono::duration<float>(kStrokeFade).count();
  return kStrokeAlpha * std::max(0.0f, 1.0f - past);
}

// The field's size is in bytes, and a UTF-8 character takes up to four.
AssistTool::AssistTool() : editor_(4 * kMaxBubbleChars) { editor_.SetMultiline(kMaxBubbleChars); }

AssistTool::~AssistTool() = default;

void AssistTool::SessionAttached(std::string_view name) {
  Reset();
  name_ = std::string(name);
}

void AssistTool::AddInk(picture::Point remote, bool shift) { ink_pts_.push_back({remote, shift}); }

// Drops the current bubble and the status locally, without a message; pins and strokes stay.
void AssistTool::Cleared() {
  mine_.reset();
  status_.clear();
}

// Only one text is held: a second call before the next Update replaces the first.
void AssistTool::EditorSubmitted(std::string text) {
  editor_events_.Submitted = true;
  submitted_ = std::move(text);
}

void AssistTool::SetPointer(picture::Point at, bool inside) {
  at_ = at;
  inside_ = inside;
}

// The pointers are borrowed from pins_ and must not be kept across an Update, which may drop the
// bubbles.
std::vector<const AssistBubble*> AssistTool::Pins() const {
  std::vector<const AssistBubble*> out;
  for (const auto& p : pins_) out.push_back(p.get());
  return out;
}

std::vector<const LocalStroke*> AssistTool::Strokes() const {
  std::vector<const LocalStroke*> out;
  for (const auto& s : strokes_) out.push_back(s.get());
  return out;
}

// States is 0 until the agent has sent its first assist state.
bool AssistTool::Usable(const viewer::Assist& assist, bool view_only) {
  return assist.States > 0 && assist.Available && !view_only;
}

void AssistTool::Choose(AssistMode mode) {
  mode_ = mode;
  focus_ = true;
}

void AssistTool::ApplyColourStep() {
  if (colour_step_ != 0 && on_ && mode_ == AssistMode::kMarker) {
    // The inner remainder lies between -4 and 4, so adding 5 keeps the sum from going negative:
    // colour 0 with step -7 gives (0 - 2 + 5) % 5 = 3.
    marker_colour_ = static_cast<std::uint8_t>((marker_colour_ + colour_step_ % 5 + 5) % 5);
  }
  // Steps made outside marker mode are dropped, not saved for later.
  colour_step_ = 0;
}

// Sends nothing; telling the agent is up to the caller. A stroke can be in current_, strokes_ and
// waiting_ at once, so all three are emptied together, or a stroke no longer drawn would still
// send ink.
void AssistTool::ClearLocal() {
  mine_.reset();
  held_.reset();
  current_.reset();
  pins_.clear();
  strokes_.clear();
  waiting_.clear();
  ink_pts_.clear();
  ink_ended_ = false;
  held_at_.reset();
}

void AssistTool::Withdraw(const AssistSend& send) {
  if (mine_) {
    auto bubble = std::make_unique<proto::Bubble>();
    // A bubble message that carries just the ID takes the bubble back.
    bubble->ID = mine_->ID;
    send(std::move(bubble));
  }
  mine_.reset();
  status_.clear();
}

// Switching off by hand takes back only the current bubble. Pins and strokes stay, unlike when the
// agent withdraws assistance.
void AssistTool::Close(const AssistSend& send) {
  on_ = false;
  Withdraw(send);
}

// With both counters at 0, the next session's first state counts as new and its answers are read
// from the start. next_id_, the switches, the marker colour and the editor's text carry over.
void AssistTool::Reset() {
  on_ = false;
  mode_ = AssistMode::kPoint;
  status_.clear();
  states_ = 0;
  answers_ = 0;
  inside_ = false;
  ClearLocal();
}

bool AssistTool::Update(bool view_only, std::uint64_t generation, const AssistSend& send,
                        const AssistFrame& frame, const viewer::Assist& assist) {
  // 1. The editor's form is set once, when the tool is made.
  // 2.
  const bool u = Usable(assist, view_only);
  // 3.
  while (point_.Clicked()) {
    // The click is used up even when the tool may not be used, so it cannot take effect later.
    if (u) Choose(AssistMode::kPoint);
  }
  while (marker_.Clicked()) {
    if (u) Choose(AssistMode::kMarker);
  }
  // 4.
  if (pressed_) {
    pressed_ = false;
    if (u) {
      if (on_) {
        Close(send);
      } else {
        on_ = true;
        mode_ = AssistMode::kPoint;
        focus_ = true;
      }
    }
  }
  // 5.
  ApplyColourStep();
  // 6.
  while (clear_all_.Clicked()) {
    if (!u) continue;
    auto clear = std::make_unique<proto::Point>();
    clear->Action = proto::PointAction::kClear;
    clear->Generation = generation;
    send(std::move(clear));
    ClearLocal();
    status_.clear();
  }
  // 7. The agent withdrew assistance: everything local goes quietly.
  if (on_ && !u) {
    on_ = false;
    ClearLocal();
    status_.clear();
  }
  // 8. The switches exclude each other; Wait for Space is taken last, so it
  // wins when both came on in one frame.
  while (pin_.Toggle.Clicked()) {
    pin_.On = !pin_.On;
    if (pin_.On) wait_.On = false;
  }
  while (wait_.Toggle.Clicked()) {
    wait_.On = !wait_.On;
    if (wait_.On) pin_.On = false;
  }
  // 9. Every assist state the agent sends clears the local marks.
  if (assist.States != states_) {
    // Comes before the answers, because clearing afterwards would wipe the status text they set.
    states_ = assist.States;
    ClearLocal();
    status_.clear();
  }
  // 10.
  FollowAnswers(assist);
  // 11. The change rule runs before a submit of the same frame.
  const toolkit::TextField::Events events = std::exchange(editor_events_, {});
  if (events.Changed) keepTwoLines();
  if (events.Submitted) submit(std::exchange(submitted_, {}), frame.Now, send);
  // 12.
  while (remove_.Clicked()) Withdraw(send);
  // 13.
  if (u) {
    FlushInk(frame.Now, generation, send);
    if (!waiting_.empty() && frame.RedrawAt) frame.RedrawAt(frame.Now + kShiftPoll);
    if (held_at_) {
      ++next_id_;
      auto click = std::make_unique<proto::HeldClick>();
      click->ID = next_id_;
      click->Generation = generation;
      click->X = held_at_->X;
      click->Y = held_at_->Y;
      send(std::move(click));
      // Replaces an earlier held click, whose late answer then matches nothing and is ignored.
      held_ = std::make_shared<AssistBubble>();
      held_->ID = next_id_;
      held_->Text = std::string(kHeldClickText);
      held_->Wait = true;
      held_->At = *held_at_;
    }
  }
  // 14. Input collected while the tool may not be used is thrown away.
  held_at_.reset();
  ink_pts_.clear();
  ink_ended_ = false;
  // 15.
  if (mine_ && mine_->Until != base::SteadyTime{}) {
    // Only timed bubbles have Until set. The requested frame makes sure the bubble goes on time
    // even if nothing else causes a redraw.
    if (frame.Now < mine_->Until) {
      if (frame.RedrawAt) frame.RedrawAt(mine_->Until);
    } else {
      mine_.reset();
    }
  }
  // 16.
  ExpireStrokes(frame);
  // 17.
  return on_;
}

void AssistTool::keepTwoLines() {
  const std::string& text = editor_.Text();
  const auto first = text.find('\n');
  if (first == std::string::npos) return;
  const auto second = text.find('\n', first + 1);
  if (second == std::string::npos) return;
  // "a\nb\nc" is cut to "a\nb".
  editor_.SetText(text.substr(0, second));
}

void AssistTool::submit(std::string_view typed, base::SteadyTime now, const AssistSend& send) {
  const std::string text = BubbleText(typed);
  // The typed text stays for another try.
  if (text.empty() || !on_) return;
  ++next_id_;
  const bool pin = pin_.On;
  // Pin wins if both switches should be on.
  const bool wait = wait_.On && !pin;
  auto message = std::make_unique<proto::Bubble>();
  message->ID = next_id_;
  message->Wait = wait;
  message->Pin = pin;
  message->Text = text;
  send(std::move(message));
  auto bubble = std::make_shared<AssistBubble>();
  bubble->ID = next_id_;
  bubble->Text = text;
  bubble->Wait = wait;
  status_.clear();
  if (pin) {
    // The place is fixed now, and mine_ is left alone; the other two kinds replace mine_.
    bubble->At = at_source_;
    pins_.push_back(std::move(bubble));
  } else if (wait) {
    mine_ = std::move(bubble);
    status_ = std::string(kWaitingForSpace);
  } else {
    bubble->Until = now + proto::BubbleLife(text);
    mine_ = std::move(bubble);
  }
  editor_.SetText("");
  // Enter lets go of the editor; the next bubble is typed straight on.
  focus_ = true;
}

void AssistTool::FollowAnswers(const viewer::Assist& assist) {
  if (assist.Answers <= answers_) return;
  for (const proto::BubbleAnswer& a : assist.Since(answers_)) Answered(a.ID, a.Answer);
  // Taking over the total makes each answer count once.
  answers_ = assist.Answers;
}

void AssistTool::Answered(std::uint32_t id, proto::BubbleAnswerKind kind) {
  // ID 0 belongs to no single bubble: it reports that the person cleared everything.
  if (id == 0) {
    ClearLocal();
    status_ = std::string(kPersonCleared);
    return;
  }
  if (kind == proto::BubbleAnswerKind::kCopied) {
    if (mine_ && mine_->ID == id) mine_->Copied = true;
    for (const auto& p : pins_) {
      if (p->ID == id) p->Copied = true;
    }
    return;
  }
  // Any kind other than copied or cancelled counts as done. An ID that matches nothing, such as
  // that of an expired bubble, changes nothing.
  const bool cancelled = kind == proto::BubbleAnswerKind::kCancelled;
  if (held_ && held_->ID == id) {
    held_.reset();
    status_ = std::string(cancelled ? kClickCancelled : kClickedDone);
  } else if (mine_ && mine_->ID == id) {
    mine_.reset();
    status_ = std::string(cancelled ? kClosedWithEsc : kSpacePressed);
  }
}

// Adds the collected points to the current stroke and sends the same points to the agent. The
// collected input is left in place; Update empties it right afterwards, or it would be added
// again.
void AssistTool::FlushInk(base::SteadyTime now, std::uint64_t generation, const AssistSend& send) {
  // 1. Shift released: the strokes that waited for it end.
  if (!ink_shift_ && !waiting_.empty()) {
    for (const auto& s : waiting_) {
      send(inkMessage(*s, generation, true, {}, {}));
      s->Ended = now;
    }
    waiting_.clear();
  }
  // 2.
  if (ink_pts_.empty() && !ink_ended_) return;
  // 3.
  if (!current_) {
    // A release without a stroke or points has nothing to end.
    if (ink_pts_.empty()) return;
    ++next_id_;
    current_ = std::make_shared<LocalStroke>();
    current_->ID = next_id_;
    current_->Colour = marker_colour_;
    current_->Pin = pin_.On;
    // strokes_ and current_ share the object, so points added below show up in the drawing at
    // once.
    strokes_.push_back(current_);
  }
  LocalStroke& s = *current_;
  // 4.
  std::vector<std::int32_t> xs;
  std::vector<std::int32_t> ys;
  for (const InkPoint& in : ink_pts_) {
    picture::Point p = in.P;
    if (in.Shift && !s.Points.empty()) {
      const picture::Point first = s.Points.front();
      // With Shift, points are locked to an axis through the stroke's first point; the axis found
      // is handed back in for the next point.
      const proto::AxisLock lock = proto::LockAxis({first.X, first.Y}, {p.X, p.Y}, s.Axis);
      p = {lock.Point.X, lock.Point.Y};
      s.Axis = lock.Axis;
    }
    // Points closer than 2 px to the last kept one are skipped: from (10, 10), (11, 11) has
    // squared distance 2 and goes, (12, 10) has 4 and stays.
    if (!s.Points.empty() && squaredDistance(p, s.Points.back()) < 4) continue;
    s.Points.push_back(p);
    xs.push_back(p.X);
    ys.push_back(p.Y);
  }
  // 5.
  constexpr std::size_t kChunk = proto::Ink::kMaxPoints;
  // Stops while up to kChunk points are left, so the final message below can carry both the last
  // points and the end flag.
  while (xs.size() > kChunk) {
    send(inkMessage(s, generation, false, {xs.begin(), xs.begin() + kChunk},
                    {ys.begin(), ys.begin() + kChunk}));
    xs.erase(xs.begin(), xs.begin() + kChunk);
    ys.erase(ys.begin(), ys.begin() + kChunk);
  }
  // 6.
  if (!xs.empty() || ink_ended_) {
    // A release without new points still sends a message, since the end flag has to reach the
    // agent.
    send(inkMessage(s, generation, ink_ended_ && !ink_shift_, std::move(xs), std::move(ys)));
  }
  // 7. A release with Shift held keeps the stroke open at the agent.
  if (ink_ended_) {
    if (ink_shift_) {
      waiting_.push_back(current_);
    } else {
      s.Ended = now;
    }
    // The next points start a new stroke with its own ID, even if this one still waits for Shift.
    current_.reset();
  }
}

void AssistTool::ExpireStrokes(const AssistFrame& frame) {
  std::erase_if(strokes_, [&](const auto& s) { return s->Alpha(frame.Now) <= 0; });
  if (!frame.RedrawAt) return;
  for (const auto& s : strokes_) {
    if (s->Ended == base::SteadyTime{} || s->Pin) continue;
    if (frame.Now - s->Ended <= kStrokeWhole) {
      // Nothing changes before the fade begins, so one frame at that moment is enough; during the
      // fade each frame asks for the next.
      frame.RedrawAt(s->Ended + kStrokeWhole);
    } else {
      frame.RedrawAt(frame.Now);
    }
  }
}

}  // namespace quarn::remote_client
