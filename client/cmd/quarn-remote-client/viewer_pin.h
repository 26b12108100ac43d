// The viewer PIN's prompts and checks, and the lock screen at start: the
// secret window asking for digits, checked against the process's one PIN
// checker so that every prompt shares one wrong-PIN back-off.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/secret_dialog.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/viewerpin/pin.h"

namespace quarn::remote_client {

// The check of the lock screen and of the current-PIN prompt: a right PIN
// is accepted; a wrong one gives "Wrong PIN." and the back-off's wait; any
// other error its own (translated) text and no wait.
SecretCheck PinCheck(std::shared_ptr<viewerpin::Checker> checker);
// The check of a new PIN: 4 to 32 digits.
Outcome NewPINCheck(std::string_view text);

// The settings' prompts: "Viewer PIN", digits only, with the given
// (translated) heading and submit label.
SecretPrompt PINPrompt(std::string_view heading, std::string_view submit);
// A new PIN, typed twice and checked by NewPINCheck.
base::Result<std::string> NewPIN(const SecretDialogFunc& dialog, const base::Context& ctx,
                                 std::string_view heading, std::string_view submit);
// The current PIN, accepted by the checker.
base::Result<std::string> CurrentPIN(const SecretDialogFunc& dialog, const base::Context& ctx,
                                     std::shared_ptr<viewerpin::Checker> checker,
                                     std::string_view submit);

// The lock screen's prompt for `checker`.
SecretPrompt LockPrompt(std::shared_ptr<viewerpin::Checker> checker);

// The start-up lock: makes the process's checker for `directory` (on
// `clock`, the real one when null) and, when a PIN is set, asks for it in
// the secret window until it is right. Quit, the window's close and `ctx`
// ending give ErrStayedLocked; a window system error is returned as it is.
base::Result<std::shared_ptr<viewerpin::Checker>> LockScreen(const std::filesystem::path& directory,
                                                             const SecretDialogFunc& dialog,
                                                             const base::Context& ctx,
                                                             base::Clock* clock = nullptr);

}  // namespace quarn::remote_client
