// Offline-password keys derived with few rounds in test processes.
#pragma once

#include "internal/lanaccess/gate_internal.h"

namespace quarn::lanaccess {

// The rounds a test process derives offline-password keys with: each try at
// the real count takes most of a second on a slow machine, and what the
// suites check does not depend on the count.
inline constexpr int kTestIterations = 1000;

// Sets the rounds of this process for as long as it lives. A password that a
// program started by the test must open is stored at kIterations.
class PasswordRounds {
 public:
  explicit PasswordRounds(int rounds) : saved_(iterations()) { setIterations(rounds); }
  ~PasswordRounds() { setIterations(saved_); }
  PasswordRounds(const PasswordRounds&) = delete;
  PasswordRounds& operator=(const PasswordRounds&) = delete;

 private:
  int saved_;
};

}  // namespace quarn::lanaccess
