// When a lost session or a failed dial is tried again: the decision
// (Retryable) and the back-off schedule (Plan) that a session window polls.
#pragma once

#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::reconnect {

// The detail of an error whose cause passes by itself (a relay that is
// offline for now): such an error is retried.
struct Temporary {};

// Whether a failure may pass by itself: network drops, time-outs and the
// agent's "busy" refusals are retried; a user's close, a changed or refused
// identity, TLS failures and final refusals are not. No error: false.
bool Retryable(const std::optional<base::Error>& err);

// The back-off of one window. The zero plan is inactive. Not thread-safe:
// it belongs to the window's task.
class Plan {
 public:
  // Automatic reconnection is wanted from now on.
  void Start();
  // Back to the inactive zero plan.
  void Stop();
  // A session is up: the failure count starts again.
  void Connected();
  // A planned attempt starts.
  void Attempting();
  // Records a failure at `now`; true when another attempt is planned (1 s,
  // 2 s, 4 s, then 5 s after each failure in a row). A failure that is not
  // retryable, or any failure of an inactive plan, deactivates the plan.
  bool Failed(const std::optional<base::Error>& err, base::SteadyTime now);

  bool Waiting() const;
  // The planned attempt; the zero time when none is planned.
  base::SteadyTime Next() const;
  bool Due(base::SteadyTime now) const;

 private:
  bool active_ = false;
  int failures_ = 0;
  base::SteadyTime next_{};
};

}  // namespace quarn::reconnect
