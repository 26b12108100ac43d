// The window's native keyboard: its own shortcuts (which work whether or not
// the input is captured), the keys forwarded to the remote computer while it
// is captured, and the rules by which the input is captured and released.
//
// Everything here runs on the window task, one native event at a time, in
// the order the native input delivered them and before that turn's poll.
#include <imgui.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "internal/base/log.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {

namespace {

// Linux evdev key codes, as native events carry them in Code. They stand for key positions, so
// kKeyA is the same physical key in each keyboard layout.
constexpr std::uint32_t kKeyEsc = 1;
constexpr std::uint32_t kKeyA = 30;
constexpr std::uint32_t kKeyLeftShift = 42;
constexpr std::uint32_t kKeyM = 50;
constexpr std::uint32_t kKeyRightShift = 54;
constexpr std::uint32_t kKeyF1 = 59;
constexpr std::uint32_t kKeyF8 = 66;
constexpr std::uint32_t kKeyF11 = 87;
constexpr std::uint32_t kKeyUp = 103;
constexpr std::uint32_t kKeyDown = 108;

constexpr std::string_view kViewOnly = i18n::Mark("View only");
constexpr std::string_view kCapturedInhibited =
    i18n::Mark("Input captured · tap Ctrl+Shift to release");
constexpr std::string_view kCapturedNotInhibited =
    i18n::Mark("Input captured · tap Ctrl+Shift to release · system shortcuts not inhibited");
constexpr std::string_view kReleased = i18n::Mark("Input released · click the video to control");
constexpr std::string_view kNoMouse = i18n::Mark("Zirare PC: no mouse connected");

constexpr float kBoxLineDp = 28;
constexpr std::uint8_t kBoxAlpha = 220;

// Skips empty parts, so an absent message leaves no blank line in the box.
void addLine(std::string& text, std::string_view line) {
  if (line.empty()) return;
  if (!text.empty()) text += '\n';
  text += line;
}

}  // namespace

// ---------------------------------------------------------------- status box

std::optional<std::string> InputStatusText(const InputStatusFacts& f) {
  if (!f.Connected) return std::nullopt;
  // ModeText is not among the reasons to show the box: a mode text alone, with ModeShows false and
  // no message or hint, keeps it hidden.
  const bool shown = f.Hint || f.NoMouseConnected || !f.AgentMessage.empty() ||
                     !f.LocalStatus.empty() || f.ModeShows;
  if (!shown) return std::nullopt;
  std::string text;
  // A mode text replaces both the hint and the agent's message; the local status and the missing
  // mouse are still added below it.
  if (f.ModeText) {
    text = *f.ModeText;
  } else if (f.Hint) {
    if (f.ViewOnly) {
      text = i18n::Known(kViewOnly);
    } else if (f.Captured) {
      text = i18n::Known(f.Inhibited ? kCapturedInhibited : kCapturedNotInhibited);
    } else {
      text = i18n::Known(kReleased);
    }
    addLine(text, f.AgentMessage);
  } else {
    text = f.AgentMessage;
  }
  addLine(text, f.LocalStatus);
  if (f.NoMouseConnected) addLine(text, i18n::Known(kNoMouse));
  return text;
}

float InputStatusHeightDp(std::string_view text) {
  // Without a line break the box is 28 dp high; one break gives 20 * 1 + 40 = 60 dp, two give 80
  // dp.
  const auto breaks = static_cast<float>(std::count(text.begin(), text.end(), '\n'));
  return breaks == 0 ? kBoxLineDp : 20 * breaks + 40;
}

void WindowLoop::InputStatus() {
  const base::SteadyTime t = now();
  const auto agent = FreshMessage(v_.Stats.InputMessage, v_.Stats.InputMessageAt, t);
  const auto local = FreshMessage(v_.InputStatus, v_.InputStatusAt, t);
  // Each message goes away on its own.
  for (const auto& fresh : {agent, local}) {
    // Asks for a frame at the moment of expiry; otherwise an idle window would go on showing the
    // old text until something else redrew it.
    if (fresh && fresh->Expiry && v_.W != nullptr) v_.W->RedrawAt(*fresh->Expiry);
  }
  const viewer::Stats& s = v_.Stats;
  InputStatusFacts f;
  f.Connected = v_.Connection != nullptr;
  f.Hint = v_.Cfg.InputHint;
  f.ViewOnly = v_.Options.ViewOnly;
  f.Captured = v_.Captured;
  f.Inhibited = v_.Inhibited;
  f.NoMouseConnected = s.NoMouseConnected;
  if (agent) f.AgentMessage = agent->Text;
  // The local status is translated here, when drawn, while the agent's text is shown as it came.
  if (local) f.LocalStatus = i18n::Known(local->Text);
  // A control text counts as soon as its state is received, a pointing text only while pointing is
  // unavailable.
  f.ModeShows = (s.ControlStateReceived && !s.ControlText.empty()) ||
                (s.PointStateReceived && !s.PointingAvailable && !s.PointingText.empty());
  if ((s.ControlStateReceived || s.PointStateReceived) && v_.Tools.ModeStatus) {
    f.ModeText = v_.Tools.ModeStatus();
  }
  const std::optional<std::string> text = InputStatusText(f);
  // Cleared before the early return, so a hidden box does not leave the previous frame's rectangle
  // behind.
  v_.InputStatusRect = {};
  if (!text || v_.W == nullptr) return;

  InputBoxFrame frame;
  frame.Width = frame_.Width;
  frame.Height = frame_.Height;
  frame.Metric = frame_.Scale;
  frame.PictureTop = PictureTop(facts(), frame_.Scale);
  frame.FrameKept = v_.Frame.has_value();
  frame.PictureBottom = v_.Scroll.Bottom;
  const toolkit::Rect box = InputStatusBox(frame, InputStatusHeightDp(*text));
  v_.InputStatusRect = box;
  // Not kept from the pointer: a click through the box reaches the picture.
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 min(static_cast<float>(box.X0), static_cast<float>(box.Y0));
  const ImVec2 max(static_cast<float>(box.X1), static_cast<float>(box.Y1));
  toolkit::Color fill = palette.Background;
  fill.A = kBoxAlpha;
  draw->AddRectFilled(min, max, toolkit::ToImColor(fill));
  // Text that runs past the box is cut at its edge; the matching pop below restores the clipping
  // for later drawing.
  draw->PushClipRect(min, max, true);
  ImFont* font = toolkit::FontFor(toolkit::FontRole::kSmall);
  const float size = font != nullptr ? font->FontSize : ImGui::GetFontSize();
  draw->AddText(font, size, min, toolkit::ToImColor(palette.Text), text->c_str(), nullptr,
                max.x - min.x);
  draw->PopClipRect();
}

// ---------------------------------------------------------------- events

void WindowLoop::send(proto::MessagePtr message) {
  // Without a sender the message is dropped, so callers need not check for a session first.
  if (v_.Sender) v_.Sender->Enqueue(std::move(message));
}

void WindowLoop::sendLocks() {
  auto locks = std::make_unique<proto::LockState>();
  locks->CapsLock = v_.Locks.CapsLock;
  locks->NumLock = v_.Locks.NumLock;
  send(std::move(locks));
}

// Takes one native event at a time and updates the state that the next one is judged by, so the
// order of delivery matters.
void WindowLoop::nativeEvent(const waylandinput::Event& event) {
  switch (event.Kind) {
    case waylandinput::kEventKey:
      (void)keyEvent(event);
      return;
    case waylandinput::kEventFocus:
      focusEvent(event.Down);
      return;
    case waylandinput::kEventShortcutInhibition:
      v_.Inhibited = event.Down;
      // Losing the inhibition ends the capture as well. The notice gets a time stamp, by which
      // InputStatus decides how long it stays.
      if (!event.Down) {
        release();
        v_.InputStatus = std::string(kShortcutsRestored);
        v_.InputStatusAt = now();
      }
      return;
    case waylandinput::kEventInhibitSupport:
      v_.Shortcuts = event.Down;
      if (!event.Down) {
        v_.InputStatus = std::string(kNoShortcutCapture);
        v_.InputStatusAt = now();
      }
      return;
    case waylandinput::kEventLockKeys:
      // Bits 0 and 1 hold one lock each: code 3 means both are on, code 2 only the second. The
      // state is kept even while nothing is captured, because capture() sends it later.
      v_.Locks = LockKeys{(event.Code & 1u) != 0, (event.Code & 2u) != 0};
      if (v_.Captured) sendLocks();
      return;
    case waylandinput::kEventActivationToken:
      // The exchange empties the target, so one request serves one token, and lock() yields
      // nothing if that window has gone meanwhile.
      if (auto target = std::exchange(v_.ActivationTarget, {}).lock()) {
        target->SetActivation(event.Text);
        if (target->Window()) target->Window()->Invalidate();
      }
      return;
    default:
      return;
  }
}

bool WindowLoop::keyEvent(const waylandinput::Event& e) {
  // Shift is tracked for the marker colour keys.
  if (e.Code == kKeyLeftShift || e.Code == kKeyRightShift) v_.ShiftDown = e.Down;
  // Shift+Up and Shift+Down step the assist marker's colour.
  if ((e.Code == kKeyUp || e.Code == kKeyDown) && v_.ShiftDown && assistUsable() &&
      v_.Tools.MarkerMode && v_.Tools.MarkerMode()) {
    // Only a press steps the colour, Up by 1 and Down by -1; a release with Shift still held is
    // taken too and goes no further.
    if (e.Down) {
      if (v_.Tools.StepMarkerColour) v_.Tools.StepMarkerColour(e.Code == kKeyUp ? 1 : -1);
      Invalidate();
    }
    return true;
  }
  // The window's shortcuts.
  if (shortcutEvent(e)) return true;
  // F1 toggles the help panel once per press.
  if (e.Code == kKeyF1 && (v_.HelpKeyDown || (e.Down && e.Modifiers == 0 && !v_.Captured))) {
    // HelpKeyDown remembers a press that was taken. Two presses and a release, as a held key
    // gives, therefore toggle once, and the release is still taken if a modifier or the capture
    // changed in between.
    if (e.Down && !v_.HelpKeyDown) {
      v_.HelpToggle = true;
      Invalidate();
    }
    v_.HelpKeyDown = e.Down;
    return true;
  }
  // Not captured: phone control takes its keys; any other key is the
  // toolkit's.
  if (!v_.Captured) return phoneKey(e);
  // Full screen stays reachable while captured; these keys never reach
  // the remote computer (the mapper sends no release for an unsent press).
  const bool screen_keys = !v_.Window->Computers() && v_.Cfg.ScreenShortcuts;
  if (e.Code == kKeyF11 && screen_keys) {
    if (e.Down) ToggleFullscreen();
    return true;
  }
  // Outside full screen Escape is an ordinary key and goes on to the remote computer.
  if (e.Code == kKeyEsc && e.Down && v_.Fullscreen) {
    ToggleFullscreen();
    return true;
  }
  const auto to_remote = [this](proto::MessagePtr m) { send(std::move(m)); };
  // A true result from the mapper asks for the capture to end; the key counts as handled either
  // way.
  if (v_.Keyboard.Event(to_remote, e)) release();
  return true;
}

bool WindowLoop::shortcutEvent(const waylandinput::Event& e) {
  const bool session_window = !v_.Window->Computers();
  // Modifiers meant for the window must not act on the remote computer.
  const auto taken = [&] {
    if (!v_.Captured) return;
    v_.Keyboard.TakeShortcut([this](proto::MessagePtr m) { send(std::move(m)); });
  };

  // Read before Event changes it: a shortcut that was already taken is still handled, but acts
  // only the first time. The assist and player keys below use the same pattern.
  bool was = v_.StatisticsKey.Taken();
  if (v_.StatisticsKey.Event(session_window, kKeyF8, e)) {
    taken();
    if (!was) v_.Cfg.Statistics = !v_.Cfg.Statistics;
    return true;
  }
  const waylandinput::ScreenKey screen =
      v_.ScreenKeys.Event(session_window && v_.Cfg.ScreenShortcuts, e);
  if (screen.Handled) {
    taken();
    // A handled event may carry no screen number; it is then swallowed without switching.
    if (screen.Screen > 0) {
      kScreenLog.Printf("shortcut {} (captured={})", screen.Screen, v_.Captured);
      chooseScreen(screen.Screen);
    }
    return true;
  }
  was = v_.AssistKey.Taken();
  // Tests assistAvailable() rather than assistUsable(), so that the key also works while assist is
  // off.
  if (v_.AssistKey.Event(assistAvailable(), kKeyA, e)) {
    taken();
    if (!was && v_.Tools.PressAssist) v_.Tools.PressAssist();
    return true;
  }
  // An open player keeps its key even when no presentation is running.
  const bool player = AssistPresentation(facts()) || (v_.Tools.PlayerOpen && v_.Tools.PlayerOpen());
  was = v_.PlayerKey.Taken();
  if (v_.PlayerKey.Event(player, kKeyM, e)) {
    taken();
    if (!was && v_.Tools.PressPlayer) v_.Tools.PressPlayer();
    return true;
  }
  return false;
}

void WindowLoop::focusEvent(bool gained) {
  // Set before the capture below, which refuses to start in a window without focus.
  v_.Focused = gained;
  if (gained) {
    v_.Application->SetFocusedWindow(v_.Window);
    if (v_.AutoCapture) capture();
    // A pending capture gets one try: the flag is cleared even if capture() declined.
    v_.AutoCapture = false;
    // The local clipboard is offered again.
    v_.LastClipboard.clear();
    return;
  }
  v_.Application->ClearFocusedWindow(v_.Window.get());
  // Each shortcut tracker forgets a key it had taken, since its release will go to another window;
  // the next press then counts as new.
  v_.ScreenKeys.Clear();
  v_.StatisticsKey.Clear();
  v_.AssistKey.Clear();
  v_.PlayerKey.Clear();
  // Releases made elsewhere are never reported: keys held now count as up.
  v_.ShiftDown = false;
  v_.HelpKeyDown = false;
  v_.AutoCapture = false;
  release();
}

void WindowLoop::activationHandOver() {
  if (!v_.Native.Open()) return;
  ViewerWindow& record = *v_.Window;
  // A token waiting for this window is used first and ends the call; a focus target is looked at
  // only when there is none.
  if (auto token = record.TakeActivation()) {
    v_.Native.Activate(*token);
    return;
  }
  if (auto target = record.TakeFocusTarget()) {
    // The token arrives later as kEventActivationToken, so the target is remembered until
    // nativeEvent can hand it over.
    if (v_.Native.RequestActivation()) v_.ActivationTarget = target;
  }
}

// ---------------------------------------------------------------- capture

bool WindowLoop::assistAvailable() const {
  FrameFacts f = facts();
  // Pretends assist is switched on, in a copy of the facts, to learn whether it could be active
  // now.
  f.AssistOn = true;
  return AssistActive(f);
}

bool WindowLoop::assistUsable() const { return v_.Assist.On && assistAvailable(); }

void WindowLoop::capture() {
  // Does nothing unless there is a connection that may be controlled, the native input is open and
  // the window has focus.
  if (!v_.Connection || v_.Options.ViewOnly || !v_.Native.Open() || !v_.Focused) return;
  // Fresh: the window's copy may still be the previous session's.
  const viewer::Stats stats = v_.Connection->Snapshot();
  // A session that has reported a pointing or control state is never captured.
  if (stats.PointStateReceived || stats.ControlStateReceived) return;
  FrameFacts f = facts();
  // Points at the local snapshot, so these facts must not outlive this call.
  f.Stats = &stats;
  f.AssistOn = v_.Assist.On;
  if (AssistActive(f)) return;
  v_.Captured = true;
  v_.AutoCapture = false;
  v_.Native.Capture(true);
  // Sent as the capture starts, so the remote computer has the lock state before the first
  // forwarded key.
  sendLocks();
  Invalidate();
}

void WindowLoop::release() {
  // Also runs when nothing is captured, as on a loss of focus; the reset message then goes out all
  // the same if there is a sender.
  v_.Keyboard.Reset();
  // The remote computer lets go of every key and button it holds for us.
  send(std::make_unique<proto::InputReset>());
  v_.Captured = false;
  v_.Inhibited = false;
  releasePointer();
  if (v_.Native.Open()) v_.Native.Capture(false);
}

void WindowLoop::releasePointer() { v_.Mouse.Reset(); }

}  // namespace quarn::remote_client
