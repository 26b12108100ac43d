// The session as the input sender sees it; the session connection
// implements it.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proto/message.h"

namespace quarn::control {

class Sink {
 public:
  virtual ~Sink() = default;
  // Ends the session with err because input could not be delivered. Safe to
  // call from any thread; it must not wait for the Sender to be destroyed,
  // whose destructor waits for this call.
  virtual void AbortInput(const base::Error& err) = 0;
  // Done once the session has ended.
  virtual base::Context Done() = 0;
  // Sends one message on the session's control channel; returns once it is
  // written or has failed.
  virtual base::Status SendControl(const proto::Message& msg) = 0;
};

}  // namespace quarn::control
