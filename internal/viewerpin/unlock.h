// Getting past the viewer PIN: the loop that asks until the right PIN comes,
// waiting out the back-off after each wrong one, and the unlocking of a
// program that the viewer started with a one-time ticket.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/viewerpin/pin.h"

namespace quarn::viewerpin {

// Reads one PIN (the console prompt in the programs).
using PinPrompt = std::function<base::Result<std::string>(const base::Context&)>;
// Told the back-off after each wrong PIN, before it is waited out.
using WrongPinNotice = std::function<void(std::chrono::nanoseconds wait)>;

// Asks until `checker` accepts a PIN. After a wrong one, `notice` (may be
// empty) hears the wait, which then runs on the checker's clock; the end of
// ctx ends it with ctx's error. A prompt error, or any check error but
// ErrWrong, ends the loop with that error.
base::Status AskUntilRight(const base::Context& ctx, Checker& checker, const PinPrompt& prompt,
                           const WrongPinNotice& notice);

// Unlocked at once without a PIN, or with a ticket that UseTicket accepts;
// otherwise AskUntilRight with a checker of its own for this run, whose
// back-off starts afresh, on `clock` (the real clock when null).
base::Status Unlock(const base::Context& ctx, const std::filesystem::path& directory,
                    std::string_view ticket, const PinPrompt& prompt, const WrongPinNotice& notice,
                    base::Clock* clock = nullptr);

}  // namespace quarn::viewerpin
