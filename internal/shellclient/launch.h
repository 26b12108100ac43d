// The viewer's start of the shell program: it finds quarn-remote-shell, picks
// the first terminal emulator installed and starts it detached, without
// waiting for it.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quarn::shellclient {

inline const base::Error ErrShellNotFound{
    "quarn-remote-shell was not found beside the viewer or on PATH"};
inline const base::Error ErrNoTerminal{
    "no supported terminal was found; run quarn-remote-shell in a terminal"};

// Opens a shell on `address` in a new terminal. `identity`, `state_dir`,
// `pin_ticket` and `relay` are passed on when not empty. Returns once the
// terminal has started; a later failure of the terminal or the shell program
// is not seen here. The terminal is never a child left for the caller to
// reap: it outlives the viewer and never turns into a zombie of it.
base::Status Launch(std::string_view address, std::string_view identity, bool debug_no_tls,
                    std::string_view state_dir, bool admin, std::string_view pin_ticket,
                    std::string_view relay);

}  // namespace quarn::shellclient
