// The viewer PIN lock on the terminal, for where no lock window can be shown
// (no Wayland desktop, standard input a terminal: --fingerprint from a text
// console); without either the viewer does not start.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/viewerpin/pin.h"

namespace quarn::remote_client {

// The user gave up at the lock: the viewer ends without a window, status 0.
inline const base::Error ErrStayedLocked{"the viewer stayed locked"};
// A PIN is set but nothing can ask for it.
inline const base::Error ErrLockUnavailable{
    "a viewer PIN is set, and neither a Wayland desktop nor a terminal is there to enter it"};

inline constexpr std::string_view kPinPrompt = "Viewer PIN: ";
inline constexpr std::string_view kWrongPinPrompt = "Wrong PIN. Viewer PIN: ";

// The start-up lock: the one PIN checker of the state directory, returned at
// once without a PIN and after the right PIN with one.
using LockFunc = std::function<base::Result<std::shared_ptr<viewerpin::Checker>>(
    const std::filesystem::path& directory)>;

// Reads one secret; lanaccess::ErrNoConsole when there is no terminal,
// lanaccess::ErrOfflineCanceled when the user ends the input.
using TerminalPrompt =
    std::function<base::Result<std::string>(const base::Context&, std::string_view prompt)>;

// Asks for the PIN until it checks, waiting out the back-off after each
// wrong one on `clock`. Ending the input, or `quit` ending (the viewer was
// asked to quit), gives ErrStayedLocked; no terminal gives
// ErrLockUnavailable; a PIN file that cannot be read is an error.
base::Result<std::shared_ptr<viewerpin::Checker>> PromptLock(
    const std::filesystem::path& directory, const TerminalPrompt& prompt, base::Clock& clock,
    const base::Context& quit = base::Context::Background());

// PromptLock on the terminal with the real clock.
base::Result<std::shared_ptr<viewerpin::Checker>> TerminalLock(
    const std::filesystem::path& directory,
    const base::Context& quit = base::Context::Background());

}  // namespace quarn::remote_client
