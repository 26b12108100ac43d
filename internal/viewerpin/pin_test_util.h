// PIN keys derived with few rounds in test processes.
#pragma once

#include "internal/viewerpin/viewerpin_internal.h"

namespace quarn::viewerpin {

// The rounds a test process derives PIN keys with. The suites set and try
// PINs hundreds of times, and at the real count each try takes most of a
// second on a slow machine; what they check does not depend on the count.
// The count a stored hash was made with is checked by pin_test.cpp against
// OpenSSL at the real count.
inline constexpr int kTestIterations = 1000;

// Sets the rounds of this process for as long as it lives. A PIN file that a
// program started by the test must open is written at internal::kIterations.
class PinRounds {
 public:
  explicit PinRounds(int rounds) : saved_(internal::iterations()) {
    internal::setIterations(rounds);
  }
  ~PinRounds() { internal::setIterations(saved_); }
  PinRounds(const PinRounds&) = delete;
  PinRounds& operator=(const PinRounds&) = delete;

 private:
  int saved_;
};

}  // namespace quarn::viewerpin
