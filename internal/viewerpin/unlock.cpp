/*
 * Lets a program start once the user has proved the PIN. Unlock passes at once when no PIN is set
 * or a ticket is redeemed, and otherwise hands a new Checker to AskUntilRight, which prompts,
 * checks and sleeps in turn.
 */
#include "internal/viewerpin/unlock.h"

#include <openssl/crypto.h>

#include "internal/viewerpin/ticket.h"

namespace quarn::viewerpin {

base::Status AskUntilRight(const base::Context& ctx, Checker& checker, const PinPrompt& prompt,
                           const WrongPinNotice& notice) {
  base::Clock& clock = checker.Clock != nullptr ? *checker.Clock : base::RealClock();
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(std::string pin, prompt(ctx));
    auto [wait, st] = checker.Check(pin);
    // Wipes the typed PIN before any of the exits below; a plain memset could be optimised away.
    OPENSSL_cleanse(pin.data(), pin.size());
    if (st) return base::Ok();
    if (!base::Is(st.error(), ErrWrong)) return st;
    if (notice) notice(wait);
    if (!clock.Sleep(ctx, wait)) return base::Fail(*ctx.Err());
  }
}

base::Status Unlock(const base::Context& ctx, const std::filesystem::path& directory,
                    std::string_view ticket, const PinPrompt& prompt, const WrongPinNotice& notice,
                    base::Clock* clock) {
  if (!Enabled(directory)) return base::Ok();
  // Reached only with a PIN set, so without one the ticket is not consumed.
  if (!ticket.empty() && UseTicket(directory, ticket)) return base::Ok();
  Checker checker(directory, clock);
  return AskUntilRight(ctx, checker, prompt, notice);
}

}  // namespace quarn::viewerpin
