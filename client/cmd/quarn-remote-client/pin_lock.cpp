/*
 * Runs the viewer PIN prompt loop over a prompt the caller supplies and turns the way it ended
 * into the checker or an error. The checker is made first and handed back when no PIN is enabled,
 * when the PIN was right, or when the PIN was switched off while asking.
 */
#include "client/cmd/quarn-remote-client/pin_lock.h"

#include "internal/lanaccess/gate.h"
#include "internal/viewerpin/unlock.h"

namespace quarn::remote_client {

base::Result<std::shared_ptr<viewerpin::Checker>> PromptLock(const std::filesystem::path& directory,
                                                             const TerminalPrompt& prompt,
                                                             base::Clock& clock,
                                                             const base::Context& quit) {
  auto checker = std::make_shared<viewerpin::Checker>(directory, &clock);
  if (!viewerpin::Enabled(directory)) return checker;
  std::string_view ask = kPinPrompt;
  // Holds `ask` by reference, as the back-off callback does: that callback swaps the text, so a
  // prompt after a wrong PIN says so.
  auto ask_pin = [&](const base::Context& ctx) -> base::Result<std::string> {
    auto pin = prompt(ctx, ask);
    // An over-long entry is a wrong PIN like any other.
    if (!pin && base::Is(pin.error(), lanaccess::ErrWrongPassword)) return std::string();
    return pin;
  };
  auto st = viewerpin::AskUntilRight(quit, *checker, ask_pin,
                                     [&](std::chrono::nanoseconds) { ask = kWrongPinPrompt; });
  if (st) return checker;
  // Tested before the error kinds, because a prompt ended by `quit` may return the context's own
  // error, which matches none of them.
  if (quit.Done()) return base::Fail(ErrStayedLocked);
  if (base::Is(st.error(), lanaccess::ErrNoConsole)) return base::Fail(ErrLockUnavailable);
  if (base::Is(st.error(), lanaccess::ErrOfflineCanceled)) return base::Fail(ErrStayedLocked);
  // The PIN was turned off meanwhile (by a shell program's settings).
  if (base::Is(st.error(), viewerpin::ErrOff)) return checker;
  return base::Fail(st.error());
}

base::Result<std::shared_ptr<viewerpin::Checker>> TerminalLock(
    const std::filesystem::path& directory, const base::Context& quit) {
  return PromptLock(directory, lanaccess::ConsoleSecret, base::RealClock(), quit);
}

}  // namespace quarn::remote_client
