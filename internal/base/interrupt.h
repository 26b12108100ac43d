// Signals as the end of a context, for programs that stop a wait or a request
// cleanly when the user interrupts them (Ctrl-C) or the session asks them to
// end (SIGTERM).
#pragma once

#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::base {

struct InterruptOptions {
  // The signals that end the context; SIGINT when empty.
  std::vector<int> Signals;
  // A second signal, while the program cleans up after the first, ends the
  // process at once with 128 plus its number (130 for SIGINT, 143 for SIGTERM).
  bool SecondEndsProcess = false;
  // The context's error after a signal; ErrCanceled when unset.
  std::optional<Error> Cause;
};

// While it lives, the chosen signals end its context instead of the process;
// the handlers that were there before come back when it is destroyed. The
// handler only writes to a pipe (or calls _exit for a second signal); a
// watcher thread ends the context outside signal context. One at a time per
// process: a second one made meanwhile still ends with its parent and when
// destroyed, but no signal reaches it.
class InterruptContext {
 public:
  explicit InterruptContext(const Context& parent = Context::Background(),
                            InterruptOptions options = {});
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  // Ends the context as a first signal would, without one; a signal after it
  // counts as the second.
  void Request();
  // The first signal's number; 0 before one, or after a Request.
  int Signal() const;

 private:
  InterruptContext(std::pair<Context, CancelFunc> ctx, InterruptOptions options);

  Context ctx_;
  CancelFunc cancel_;
  std::optional<Error> cause_;
  std::vector<int> signals_;
  bool installed_ = false;
  // Reads what the signal handler writes to the process's wake pipe.
  std::jthread watcher_;
};

}  // namespace quarn::base
