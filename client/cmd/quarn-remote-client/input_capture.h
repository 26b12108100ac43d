// The window's keyboard: the native Wayland input of its view, the window's
// own shortcuts (which work whether or not the input is captured), the keys
// forwarded to the remote computer while captured, focus, the lock keys,
// the activation hand-over between windows, and the rules by which the
// input is captured and released. The local input status line is kept here
// too.
//
// Threading: main thread, one native event at a time in the order the
// native input delivered them, before the turn's poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/clipboard.h"
#include "client/cmd/quarn-remote-client/graphics.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/waylandinput/input.h"
#include "client/internal/waylandinput/keyboard.h"
#include "client/internal/waylandinput/keys.h"

namespace quarn::remote_client {

// The input status texts of the native shortcuts.
inline constexpr std::string_view kShortcutsRestored =
    i18n::Mark("Desktop shortcuts were restored. Click the picture to capture again.");
inline constexpr std::string_view kNoShortcutCapture =
    i18n::Mark("This desktop does not support capturing system shortcuts.");

// Caps Lock and Num Lock as the desktop last reported them.
struct LockKeys {
  bool CapsLock = false;
  bool NumLock = false;
};

// What the window's input acts on and reads beyond the keyboard itself.
class InputHost {
 public:
  virtual ~InputHost() = default;
  // The attached session's statistics now; none without a session.
  virtual std::optional<viewer::Stats> FreshStats() = 0;
  // The settings page's switch for the screen and full-screen keys.
  virtual bool ScreenShortcuts() const = 0;
  virtual void ToggleStatistics() = 0;
  virtual void ChooseScreen(int n) = 0;
  virtual bool Fullscreen() const = 0;
  virtual void ToggleFullscreen() = 0;
  // The phone's keys while the picture has the phone's focus (the input
  // not captured); true when the key was the phone's.
  virtual bool PhoneKey(const waylandinput::Event& event) = 0;
  // The pointer's share of a release: no buttons held, no wheel remainders.
  virtual void ReleasePointer() = 0;
  // The window gained the keyboard focus: the local clipboard is offered
  // again.
  virtual void FocusGained() = 0;
};

class InputCapture {
 public:
  InputCapture(ViewerApplication& app, std::shared_ptr<ViewerWindow> record, bool view_only,
               WindowContext& window, InputHost& host, AssistTool& assist, PlayerPanel& player);
  InputCapture(const InputCapture&) = delete;
  InputCapture& operator=(const InputCapture&) = delete;

  // The view: native input is made on its display and surface (without a
  // keyboard the window goes on without it and says so). A view that went
  // releases the input and abandons the native input.
  void OpenNative(const NativeView& view);
  void AbandonNative();
  // Loop step 3: drains the native input; a failure closes it and says
  // "native Wayland input failed".
  void Pump();
  // The window's end.
  void Close();

  // One native input event: the window's shortcuts, then while captured the
  // remote computer's keys; focus, inhibition, lock keys and activation
  // tokens.
  void NativeEvent(const waylandinput::Event& event);
  // Poll step: an activation token handed to this window activates it;
  // else a window to bring to the front asks the desktop for a token.
  void ActivationHandOver();

  // Captures keyboard and pointer for the remote computer when allowed: a
  // session is attached, not view-only, native input exists, the window is
  // focused, the agent reported no Point or control state, and the assist
  // tool is not in use.
  void Capture();
  // Captures now when allowed, else as soon as the focus arrives.
  void CaptureOnFocus();
  // Lets go of the input: the remote computer is told to release every key
  // and button (InputReset), the key mapper and the pointer's held buttons
  // and wheel remainders are forgotten, the desktop's shortcuts come back.
  // Safe at any time, with or without a session.
  void Release();

  bool Captured() const { return captured_; }
  bool Focused() const { return focused_; }
  bool Inhibited() const { return inhibited_; }
  bool ShiftDown() const { return shift_down_; }
  bool AutoCapture() const { return auto_capture_; }
  // F1 asked to toggle the help panel (taken once by the actions).
  bool HelpToggled() const { return help_toggle_; }
  bool TakeHelpToggle();
  bool HelpKeyDown() const { return help_key_down_; }
  // The window waiting for the activation token this window asked for;
  // the next token goes to it.
  std::shared_ptr<ViewerWindow> ActivationTarget() const { return activation_target_.lock(); }
  void AwaitActivation(const std::shared_ptr<ViewerWindow>& target) { activation_target_ = target; }
  // Marks the input captured or released as a capture or a release would,
  // without the desktop's grab: for a desktop that gives the window no
  // keyboard to grab.
  void SetCaptured(bool captured) { captured_ = captured; }
  waylandinput::Input& Native() { return native_; }
  waylandinput::Keyboard& Keyboard() { return keyboard_; }
  // The native input's clipboard (follows the native input as it is made
  // again).
  ClipboardSource& NativeClipboard() { return *native_reader_; }
  // The shortcut latches let go, as a focus loss lets them.
  void ClearLatches();
  // Shortcut latches, for the shortcut rules' own checks.
  const waylandinput::AltShiftKey& StatisticsKey() const { return statistics_key_; }
  const waylandinput::SuperShiftKey& AssistKey() const { return assist_key_; }

  // The local input status line and when it was set.
  const std::string& Status() const { return status_; }
  base::SteadyTime StatusAt() const { return status_at_; }
  void SetStatus(std::string text);
  void ClearStatus();
  // The native key repeat's delay and whether the clipboard can be read, for
  // the wake-up schedule.
  std::chrono::nanoseconds RepeatAfter();
  bool ClipboardReadable();
  bool WarpSupported();

 private:
  bool keyEvent(const waylandinput::Event& event);
  bool shortcutEvent(const waylandinput::Event& event);
  void focusEvent(bool gained);
  void sendLocks();
  void send(proto::MessagePtr message) { window_.Send(std::move(message)); }
  // The assist tool is available (its button works) and usable (in use).
  bool assistAvailable() const;
  bool assistUsable() const;

  ViewerApplication& app_;
  const std::shared_ptr<ViewerWindow> record_;
  const bool view_only_;
  WindowContext& window_;
  InputHost& host_;
  AssistTool& assist_;
  PlayerPanel& player_;

  // The native Wayland input of the window's view; closed when there is
  // none (not made yet, failed, or the view is gone).
  waylandinput::Input native_;
  std::unique_ptr<ClipboardSource> native_reader_ = remote_client::NativeClipboard(native_);
  // The key mapper's state: keys held, keys sent to the remote, chord flags.
  waylandinput::Keyboard keyboard_;
  // Shortcut latches: a used press keeps its repeats and release from the
  // remote computer.
  waylandinput::ScreenKeys screen_keys_;
  waylandinput::AltShiftKey statistics_key_;
  waylandinput::SuperShiftKey assist_key_;
  waylandinput::SuperShiftKey player_key_;
  bool focused_ = false;
  // Keyboard and pointer go to the remote computer. Set only by Capture,
  // cleared only by Release.
  bool captured_ = false;
  // The desktop inhibits its own shortcuts for this window.
  bool inhibited_ = false;
  // The desktop supports capturing its shortcuts.
  bool shortcuts_ = false;
  LockKeys locks_;
  bool shift_down_ = false;
  bool help_toggle_ = false;
  bool help_key_down_ = false;
  // Capture when the focus arrives.
  bool auto_capture_ = false;
  std::weak_ptr<ViewerWindow> activation_target_;
  std::string status_;
  base::SteadyTime status_at_{};
};

}  // namespace quarn::remote_client
