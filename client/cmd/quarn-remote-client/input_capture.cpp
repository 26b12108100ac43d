/*
 * Takes keyboard, focus and lock events from the native Wayland client and decides who gets them.
 * Pump polls the events and hands each to NativeEvent; keys pass the window's own shortcuts first,
 * and what is left goes to the remote computer while captured, or to phone control and the toolkit
 * otherwise. Capture and Release switch between these two states and keep the native client, the
 * pointer and the remote computer in step. Losing focus, losing shortcut inhibition or a failed
 * poll ends the capture.
 */
#include "client/cmd/quarn-remote-client/input_capture.h"

#include <memory>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {

InputCapture::InputCapture(ViewerApplication& app, std::shared_ptr<ViewerWindow> record,
                           bool view_only, WindowContext& window, InputHost& host,
                           AssistTool& assist, PlayerPanel& player)
    : app_(app),
      record_(std::move(record)),
      view_only_(view_only),
      window_(window),
      host_(host),
      assist_(assist),
      player_(player) {}

// ---------------------------------------------------------------- native input

void InputCapture::OpenNative(const NativeView& view) {
  // May be called again for a view already served: an open client is kept, and a view without both
  // Wayland handles is ignored.
  if (native_.Open() || view.Display == nullptr || view.Surface == nullptr) return;
  auto native = waylandinput::Input::New(static_cast<wl_display*>(view.Display),
                                         static_cast<wl_surface*>(view.Surface), window_.Waker(),
                                         window_.Clock());
  if (!native) {
    // The window goes on without native keyboard capture and shortcuts.
    kWindowLog.Printf("{}", native.error());
    SetStatus(std::string(waylandinput::ErrKeyboardUnavailable.Message()));
    return;
  }
  native_ = std::move(*native);
}

void InputCapture::AbandonNative() {
  Release();
  // The display connection is gone with the view: forget the client
  // without a request on it.
  native_.Abandon();
}

void InputCapture::Pump() {
  if (!native_.Open()) return;
  auto events = native_.Poll();
  if (!events) {
    kWindowLog.Printf("{}", events.error());
    // Release comes before Close because it still asks the open client to end its capture. Once
    // closed, later calls to Pump return at once.
    Release();
    native_.Close();
    SetStatus(std::string(waylandinput::ErrInputFailed.Message()));
    return;
  }
  for (const waylandinput::Event& event : *events) NativeEvent(event);
}

void InputCapture::Close() {
  app_.ClearFocusedWindow(record_.get());
  if (native_.Open()) native_.Close();
}

void InputCapture::SetStatus(std::string text) {
  status_ = std::move(text);
  status_at_ = window_.Now();
}

void InputCapture::ClearStatus() {
  status_.clear();
  status_at_ = {};
}

std::chrono::nanoseconds InputCapture::RepeatAfter() {
  // Zero means there is no native client to give a repeat time.
  return native_.Open() ? native_.RepeatAfter() : std::chrono::nanoseconds{0};
}

bool InputCapture::ClipboardReadable() { return native_.Open() && native_.ClipboardReady(); }

bool InputCapture::WarpSupported() { return native_.Open() && native_.WarpSupported(); }

// ---------------------------------------------------------------- events

void InputCapture::sendLocks() {
  auto locks = std::make_unique<proto::LockState>();
  locks->CapsLock = locks_.CapsLock;
  locks->NumLock = locks_.NumLock;
  send(std::move(locks));
}

void InputCapture::NativeEvent(const waylandinput::Event& event) {
  switch (event.Kind) {
    case waylandinput::kEventKey:
      (void)keyEvent(event);
      return;
    case waylandinput::kEventFocus:
      focusEvent(event.Down);
      return;
    case waylandinput::kEventShortcutInhibition:
      // When the desktop takes its shortcuts back, the capture ends as well and the user is told;
      // otherwise keys could act locally while the window still claimed to hold them.
      inhibited_ = event.Down;
      if (!event.Down) {
        Release();
        SetStatus(std::string(kShortcutsRestored));
      }
      return;
    case waylandinput::kEventInhibitSupport:
      shortcuts_ = event.Down;
      if (!event.Down) SetStatus(std::string(kNoShortcutCapture));
      return;
    case waylandinput::kEventLockKeys:
      // Bit 0 is Caps Lock and bit 1 Num Lock, so a Code of 2 means Num Lock alone. Outside a
      // capture the state is only remembered; Capture sends it when it starts.
      locks_ = LockKeys{(event.Code & 1u) != 0, (event.Code & 2u) != 0};
      if (captured_) sendLocks();
      return;
    case waylandinput::kEventActivationToken:
      // The exchange empties the slot, so one token serves one request. The target is held weakly
      // and may have closed since, in which case the token is dropped.
      if (auto target = std::exchange(activation_target_, {}).lock()) {
        target->SetActivation(event.Text);
        if (target->Window()) target->Window()->Invalidate();
      }
      return;
    default:
      return;
  }
}

// Returns whether the key was used up. The order of the checks is the priority: marker colour,
// window shortcuts and F1 come before the captured path, so they keep working during a capture.
bool InputCapture::keyEvent(const waylandinput::Event& e) {
  // Shift is tracked for the marker colour keys.
  if (e.Code == waylandinput::kCodeLeftShift || e.Code == waylandinput::kCodeRightShift)
    shift_down_ = e.Down;
  // Shift+Up and Shift+Down step the assist marker's colour.
  if ((e.Code == waylandinput::kCodeUp || e.Code == waylandinput::kCodeDown) && shift_down_ &&
      assistUsable() && assist_.MarkerMode()) {
    // The release is swallowed along with the press, so neither the toolkit nor the remote
    // computer sees half a key stroke.
    if (e.Down) {
      assist_.StepMarkerColour(e.Code == waylandinput::kCodeUp ? 1 : -1);
      window_.Invalidate();
    }
    return true;
  }
  // The window's shortcuts.
  if (shortcutEvent(e)) return true;
  // F1 toggles the help panel once per press.
  if (e.Code == waylandinput::kCodeF1 &&
      (help_key_down_ || (e.Down && e.Modifiers == 0 && !captured_))) {
    // Repeated presses find help_key_down_ set and do nothing. Once a press was taken here its
    // release is too, even if a capture began in between; a fresh F1 during a capture goes to the
    // remote computer.
    if (e.Down && !help_key_down_) {
      help_toggle_ = true;
      window_.Invalidate();
    }
    help_key_down_ = e.Down;
    return true;
  }
  // Not captured: phone control takes its keys; any other key is the
  // toolkit's.
  if (!captured_) return host_.PhoneKey(e);
  // Full screen stays reachable while captured; these keys never reach
  // the remote computer (the mapper sends no release for an unsent press).
  const bool screen_keys = !record_->Computers() && host_.ScreenShortcuts();
  if (e.Code == waylandinput::kCodeF11 && screen_keys) {
    if (e.Down) host_.ToggleFullscreen();
    return true;
  }
  if (e.Code == waylandinput::kCodeEsc && e.Down && host_.Fullscreen()) {
    host_.ToggleFullscreen();
    return true;
  }
  const auto to_remote = [this](proto::MessagePtr m) { send(std::move(m)); };
  // A true result from the mapper ends the capture; the key itself counts as handled either way.
  if (keyboard_.Event(to_remote, e)) Release();
  return true;
}

// Each shortcut has a latch that is read before it sees the event. If it was already taken, the
// event belongs to a combination still held: it is consumed but does not act again, so holding the
// keys toggles once.
bool InputCapture::shortcutEvent(const waylandinput::Event& e) {
  const bool session_window = !record_->Computers();
  // Modifiers meant for the window must not act on the remote computer.
  const auto taken = [&] {
    // Without a capture no modifier has been forwarded, so there is nothing to take back.
    if (!captured_) return;
    keyboard_.TakeShortcut([this](proto::MessagePtr m) { send(std::move(m)); });
  };

  bool was = statistics_key_.Taken();
  if (statistics_key_.Event(session_window, waylandinput::kCodeF8, e)) {
    taken();
    if (!was) host_.ToggleStatistics();
    return true;
  }
  const waylandinput::ScreenKey screen =
      screen_keys_.Event(session_window && host_.ScreenShortcuts(), e);
  if (screen.Handled) {
    taken();
    // A handled event without a screen number is still consumed, but chooses nothing.
    if (screen.Screen > 0) {
      kScreenLog.Printf("shortcut {} (captured={})", screen.Screen, captured_);
      host_.ChooseScreen(screen.Screen);
    }
    return true;
  }
  was = assist_key_.Taken();
  // Asks whether assist could be used, not whether it is on, so the shortcut also works while it
  // is off.
  if (assist_key_.Event(assistAvailable(), waylandinput::kCodeA, e)) {
    taken();
    if (!was) assist_.Press();
    return true;
  }
  // An open player panel keeps its shortcut even when the presentation that allowed it has ended.
  const bool player = AssistPresentation(window_.Facts()) || player_.Open();
  was = player_key_.Taken();
  if (player_key_.Event(player, waylandinput::kCodeM, e)) {
    taken();
    if (!was) player_.Press();
    return true;
  }
  return false;
}

void InputCapture::focusEvent(bool gained) {
  // Set before Capture is tried, because Capture refuses a window without focus.
  focused_ = gained;
  if (gained) {
    app_.SetFocusedWindow(record_);
    if (auto_capture_) Capture();
    // Cleared even if Capture refused, so one request covers one gain of focus and a later one
    // does not capture by surprise.
    auto_capture_ = false;
    host_.FocusGained();
    return;
  }
  app_.ClearFocusedWindow(record_.get());
  // A latch left set would make the next real press look like a repeat, since its release went to
  // another window.
  ClearLatches();
  // Releases made elsewhere are never reported: keys held now count as up.
  shift_down_ = false;
  help_key_down_ = false;
  auto_capture_ = false;
  Release();
}

void InputCapture::ClearLatches() {
  screen_keys_.Clear();
  statistics_key_.Clear();
  assist_key_.Clear();
  player_key_.Clear();
}

bool InputCapture::TakeHelpToggle() { return std::exchange(help_toggle_, false); }

void InputCapture::ActivationHandOver() {
  if (!native_.Open()) return;
  // This window may itself have been handed a token; using it comes first and ends the call, and a
  // waiting focus target is left for the next one.
  if (auto token = record_->TakeActivation()) {
    native_.Activate(*token);
    return;
  }
  if (auto target = record_->TakeFocusTarget()) {
    // The token is not ready yet: it arrives later as kEventActivationToken, which passes it to
    // the target remembered here.
    if (native_.RequestActivation()) AwaitActivation(target);
  }
}

// ---------------------------------------------------------------- capture

bool InputCapture::assistAvailable() const {
  // Works on a copy with AssistOn forced to true, so the answer depends on the other facts and not
  // on the switch.
  FrameFacts f = window_.Facts();
  f.AssistOn = true;
  return AssistActive(f);
}

bool InputCapture::assistUsable() const { return assist_.On() && assistAvailable(); }

void InputCapture::CaptureOnFocus() {
  // The wish is noted before trying. If the window has no focus yet, Capture returns early and
  // focusEvent tries again when focus comes.
  auto_capture_ = true;
  Capture();
}

void InputCapture::Capture() {
  if (view_only_ || !native_.Open() || !focused_) return;
  // Fresh: the window's copy may still be the previous session's.
  const std::optional<viewer::Stats> stats = host_.FreshStats();
  // Without statistics the state of the session is unknown, so nothing is captured; a received
  // point or control state also rules it out.
  if (!stats || stats->PointStateReceived || stats->ControlStateReceived) return;
  FrameFacts f = window_.Facts();
  // Points at the local copy above, so these facts must not be kept beyond this call.
  f.Stats = &*stats;
  f.AssistOn = assist_.On();
  if (AssistActive(f)) return;
  captured_ = true;
  auto_capture_ = false;
  native_.Capture(true);
  // Lock changes made before the capture were not sent, so the remote computer gets the current
  // state now.
  sendLocks();
  window_.Invalidate();
}

// Also called when nothing is captured, for example on every loss of focus, so each step has to be
// harmless then. The mapper forgets its keys and the remote computer is told to do the same, which
// keeps a key whose release was never seen from staying down there.
void InputCapture::Release() {
  keyboard_.Reset();
  // The remote computer lets go of every key and button it holds for us.
  send(std::make_unique<proto::InputReset>());
  captured_ = false;
  inhibited_ = false;
  host_.ReleasePointer();
  if (native_.Open()) native_.Capture(false);
}

}  // namespace quarn::remote_client
