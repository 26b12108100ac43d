// The wait between reconnection attempts of a relay tab.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace quarn::relay {

class Backoff {
 public:
  // Replaces the uniform draw in [0, 1) of the random factor; unset, a
  // random source with 53-bit resolution is used.
  std::function<double()> Random;

  // After a failed connection that had been up for `up` (0 when it never came
  // up): the delay before the next attempt, or nullopt when the tenth failure
  // in a row ends the retries. A connection that had been up for 60 s or
  // more starts the count again.
  std::optional<std::chrono::nanoseconds> Failure(std::chrono::nanoseconds up);

  int Failures() const { return count_; }

 private:
  int count_ = 0;
};

}  // namespace quarn::relay
