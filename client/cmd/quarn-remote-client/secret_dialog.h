// The secret window: a small window of its own in which the user types one
// password or PIN, optionally twice, handed to a check the caller gives,
// which may refuse it with a message and a wait. The offline administrator
// password, the lock screen and the PIN settings ask through it.
//
// Threading: SecretDialog blocks its calling thread (the start task, a PIN
// task, a relay or dial task, never the main thread) while the window's
// events are handled on the main thread by the GUI host. The check runs on
// a thread of its own owned by the window, which reports through a
// capacity-one channel and a redraw; both outlive the OS window, so a check
// still running when the window closes finishes and its outcome is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/hosted_window.h"
#include "client/internal/toolkit/palette.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

// What one check reports: an empty message accepts; otherwise submitting
// stays blocked for `Wait`.
struct Outcome {
  std::string Message;
  std::chrono::nanoseconds Wait{0};
};

using SecretCheck = std::function<Outcome(std::string_view secret)>;

// What the window asks. Texts are shown as given (the caller translates).
struct SecretPrompt {
  std::string Title;        // after "Quarn Zirare — " in the window title
  std::string Heading;      // the large line at the top
  std::string Label;        // placeholder of the first field
  std::string RepeatLabel;  // placeholder of the second; empty: no second field
  std::string Mismatch;     // shown when the two fields differ
  std::string Submit;
  std::string Cancel;
  std::string Note;     // a smaller line under the heading; empty: none
  bool Digits = false;  // only "0" to "9", at most 32 of them
  SecretCheck Check;    // none: every submission is accepted
};

// Window size and field limits.
inline constexpr int kSecretWidthDp = 440;
inline constexpr int kSecretHeightDp = 300;
inline constexpr int kSecretRepeatDp = 60;
inline constexpr int kSecretNoteDp = 30;
inline constexpr std::size_t kSecretMaxChars = 1024;
inline constexpr std::size_t kSecretMaxDigits = 32;
// Redraws while a wait counts down come at most this far apart.
inline constexpr std::chrono::milliseconds kSecretCountdownStep{250};

// One masked field. Its text is kept in one buffer reserved at its largest
// size, so typing never leaves copies behind, and wiped when cleared.
class SecretField {
 public:
  explicit SecretField(bool digits);
  ~SecretField();
  SecretField(const SecretField&) = delete;
  SecretField& operator=(const SecretField&) = delete;

  // Appends the characters of `utf8` the field takes: in digits mode only
  // "0" to "9", and none beyond the field's limit.
  void Type(std::string_view utf8);
  // Removes the last character.
  void Backspace();
  // Empties and wipes the field.
  void Clear();
  const std::string& Text() const { return text_; }
  std::size_t Chars() const { return chars_; }
  std::size_t Limit() const { return digits_ ? kSecretMaxDigits : kSecretMaxChars; }

 private:
  bool digits_;
  std::string text_;
  std::size_t chars_ = 0;
};

// One secret window's state and event handling.
class SecretWindow final : public HostedWindow {
 public:
  // `ctx` ending closes the window with the cancel error; `clock` times the
  // waits.
  SecretWindow(base::Context ctx, SecretPrompt prompt, base::Clock& clock);
  ~SecretWindow() override;
  SecretWindow(const SecretWindow&) = delete;
  SecretWindow& operator=(const SecretWindow&) = delete;

  // Decorated by the desktop; 440 x 300 dp, 60 more with a repeat field,
  // 30 more with a note; at least that size.
  toolkit::WindowOptions Options() const override;
  void Opened(std::function<void()> redraw,
              std::function<void(toolkit::TimePoint)> redraw_at) override;
  void Configured(const toolkit::Configuration&) override {}
  void Viewed(const toolkit::ViewEvent& view, PromptWindowActions& window) override;
  void Step(const HostedFrame& frame) override;
  void Destroyed(const std::optional<base::Error>& err) override;

  // Blocks until the window is gone and a check still running has ended;
  // returns the result with both fields wiped.
  base::Result<std::string> Wait();

  // The frame's logic without drawing: what the frame shows.
  struct Shown {
    bool Closing = false;
    std::string Message;
    bool SubmitEnabled = true;
    // A redraw is due then (a wait counting down).
    std::optional<base::SteadyTime> RedrawAt;
  };
  // One frame: `submit` when the submit button was clicked or Enter pressed
  // in either field since the last frame, `cancel` for the cancel button.
  // Asks `window` to close when the window ends.
  Shown Advance(PromptWindowActions& window, bool submit, bool cancel);

  SecretField& First() { return first_; }
  SecretField& Second() { return second_; }
  const SecretPrompt& Prompt() const { return prompt_; }
  // The field that takes the typing: 0 the first, 1 the second.
  int Focus() const { return focus_; }
  bool Busy() const { return busy_; }
  // Ends a running check's thread (tests).
  void JoinCheck();

 private:
  // What the check thread shares with the window.
  struct Shared {
    base::Chan<Outcome> Outcomes{1};
    std::mutex Mu;  // a leaf: the redraw takes only the toolkit's own lock
    std::function<void()> Redraw;
  };

  void close(PromptWindowActions& window);
  void draw(const HostedFrame& frame, const Shown& shown, bool& submit, bool& cancel);

  base::Context ctx_;
  SecretPrompt prompt_;
  base::Clock& clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::function<void(toolkit::TimePoint)> redraw_at_;
  std::unique_ptr<base::OnDoneGuard> watch_;
  std::jthread check_;
  toolkit::Theme theme_;
  SecretField first_;
  SecretField second_;
  Clickable submit_;
  Clickable cancel_;
  int focus_ = 0;
  bool busy_ = false;
  base::SteadyTime blocked_until_{};
  std::string message_;
  bool closing_ = false;
  bool first_frame_ = true;
  bool centred_ = false;
  base::Result<std::string> result_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool destroyed_ = false;  // guarded by done_mu_
};

// Opens secret windows and waits for them: the GUI host in the program.
class SecretWindowRunner {
 public:
  virtual ~SecretWindowRunner() = default;
  virtual void RunHosted(std::shared_ptr<HostedWindow> window) = 0;
};

// Asks for one secret: the secret window in the program, scripted answers
// in tests. Returns the accepted text, or the cancel error
// (lanaccess::ErrOfflineCanceled) or a window system error.
using SecretDialogFunc =
    std::function<base::Result<std::string>(const base::Context&, const SecretPrompt&)>;

// Runs the secret window through `runner` and blocks until it is gone.
base::Result<std::string> SecretDialog(SecretWindowRunner& runner, base::Clock& clock,
                                       const base::Context& ctx, const SecretPrompt& prompt);
// SecretDialog as a function value with the real clock.
SecretDialogFunc WindowSecretDialog(std::shared_ptr<SecretWindowRunner> runner);

// A password: the title as title and heading, "Password" (and "Repeat
// password" with `repeat`), no check.
SecretPrompt PasswordPrompt(std::string_view title, bool repeat);
base::Result<std::string> PasswordDialog(const SecretDialogFunc& dialog, const base::Context& ctx,
                                         std::string_view title, bool repeat);

// The LAN-access gate's prompt: the terminal first, the secret window when
// standard input is no terminal.
base::Result<std::string> PromptOfflinePassword(
    const base::Context& ctx, const SecretDialogFunc& dialog,
    const std::function<base::Result<std::string>(const base::Context&, std::string_view)>&
        console);

}  // namespace quarn::remote_client
