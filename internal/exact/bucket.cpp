#include "internal/exact/bucket.h"

#include <algorithm>
#include <chrono>

namespace quarn::exact {

void Bucket::fill(base::SteadyTime now) {
  if (at_) {
    // Nanoseconds over 1e9 keeps whole milliseconds exact: 301 ms at 1000
    // bytes a second is 301 bytes, not a hair less.
    const double ns =
        std::max(0.0, static_cast<double>(std::chrono::nanoseconds(now - *at_).count()));
    have_ = std::min(have_ + Rate * ns / 1e9, Burst);
  }
  at_ = now;
}

bool Bucket::Take(std::int64_t n, base::SteadyTime now) {
  fill(now);
  const double want = static_cast<double>(n);
  if (have_ < std::min(want, Burst)) return false;
  have_ -= want;
  return true;
}

}  // namespace quarn::exact
