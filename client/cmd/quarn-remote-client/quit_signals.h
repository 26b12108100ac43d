// SIGINT and SIGTERM as the viewer's quit request: the first one ends a
// context, which closes every window as the user would (the session's end
// sent, a recording finished, placements saved) before the process ends; a
// second one, while that clean-up runs, ends the process at once with 128
// plus its number (130 for SIGINT, 143 for SIGTERM).
//
// The handler only writes to a pipe (or calls _exit for the second signal);
// a watcher thread ends the context outside signal context. Handlers reset
// to the default in a started program, so children are unaffected. One
// instance per process at a time.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

#include "internal/base/context.h"

namespace quarn::remote_client {

class QuitSignals {
 public:
  // Installs the handlers; the previous ones come back when it ends.
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Ends on the first signal or Request.
  const base::Context& Quit() const { return ctx_; }
  // A quit asked for without a signal (the toolkit's quit event); a signal
  // after it still ends the process at once.
  void Request();
  // The first signal's number; 0 before one, or after a Request.
  int Signal() const;

 private:
  explicit QuitSignals(std::pair<base::Context, base::CancelFunc> ctx);

  base::Context ctx_;
  base::CancelFunc cancel_;
  bool installed_ = false;
  std::jthread watcher_;
};

}  // namespace quarn::remote_client
