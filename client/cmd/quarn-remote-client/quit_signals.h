// SIGINT and SIGTERM as the viewer's quit request: the first one ends a
// context, which closes every window as the user would (the session's end
// sent, a recording finished, placements saved) before the process ends; a
// second one, while that clean-up runs, ends the process at once with 128
// plus its number (130 for SIGINT, 143 for SIGTERM). One instance per process
// at a time.
#pragma once

#include <csignal>

#include "internal/base/context.h"
#include "internal/base/interrupt.h"

namespace quarn::remote_client {

class QuitSignals {
 public:
  // Installs the handlers; the previous ones come back when it ends.
  QuitSignals()
      : signals_(base::Context::Background(),
                 base::InterruptOptions{.Signals = {SIGINT, SIGTERM}, .SecondEndsProcess = true}) {}

  // Ends on the first signal or Request.
  const base::Context& Quit() const { return signals_.Ctx(); }
  // A quit asked for without a signal (the toolkit's quit event); a signal
  // after it still ends the process at once.
  void Request() { signals_.Request(); }
  // The first signal's number; 0 before one, or after a Request.
  int Signal() const { return signals_.Signal(); }

 private:
  base::InterruptContext signals_;
};

}  // namespace quarn::remote_client
