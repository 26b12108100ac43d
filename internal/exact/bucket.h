// A token bucket in bytes that paces tiles and the main video together.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/context.h"

namespace quarn::exact {

class Refiner;

class Bucket {
 public:
  double Rate = 0;   // bytes a second
  double Burst = 0;  // most tokens it holds

  // Takes n tokens if the bucket allows it. A request above Burst is granted
  // once the bucket is full and leaves it below zero.
  bool Take(std::int64_t n, base::SteadyTime now);

 private:
  friend class Refiner;
  // Adds the tokens of the time since the last fill. The first fill only
  // starts the clock: a new bucket starts empty.
  void fill(base::SteadyTime now);

  double have_ = 0;
  std::optional<base::SteadyTime> at_;
};

}  // namespace quarn::exact
