// Ctrl-C as the end of a context, for command-line programs that stop a
// wait or a request cleanly when the user interrupts them.
#pragma once

#include <thread>
#include <utility>

#include "internal/base/context.h"

namespace quarn::base {

// While it lives, the interrupt signal (SIGINT) ends its context instead of
// the process; the handler that was there before comes back when it is
// destroyed. One at a time per process.
class InterruptContext {
 public:
  explicit InterruptContext(const Context& parent = Context::Background());
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const Context& Ctx() const { return ctx_; }

 private:
  explicit InterruptContext(std::pair<Context, CancelFunc> ctx);

  Context ctx_;
  CancelFunc cancel_;
  bool installed_ = false;
  // Reads what the signal handler writes to the process's wake pipe.
  std::jthread watcher_;
};

}  // namespace quarn::base
