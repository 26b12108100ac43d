// A one-shot alarm on an injected clock, as the media loops wait on it.
#pragma once

#include <chrono>
#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace quarn::presentation {

// A context that ends once `after` has passed on `clock`, and at once when
// `after` is not positive (a fake clock would otherwise hold it until its
// next step). Letting the alarm go stops its timer.
class ClockAlarm {
 public:
  ClockAlarm(base::Clock& clock, std::chrono::nanoseconds after) {
    std::tie(fired_, fire_) = base::WithCancel(base::Context::Background());
    if (after <= std::chrono::nanoseconds::zero()) {
      fire_();
    } else {
      timer_ = clock.After(after, [fire = fire_] { fire(); });
    }
  }
  ClockAlarm(const ClockAlarm&) = delete;
  ClockAlarm& operator=(const ClockAlarm&) = delete;
  const base::Context& Fired() const { return fired_; }

 private:
  base::Context fired_ = base::Context::Background();
  base::CancelFunc fire_;
  base::Timer timer_;
};

}  // namespace quarn::presentation
