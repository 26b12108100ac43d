// Downscaling of an RGBA picture on the processor: a separable Catmull-Rom
// filter in fixed point, rows spread over several threads. The software
// picture path shrinks the frame to the size it is shown at instead of
// letting the toolkit scale the full picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/internal/picture/rect.h"
#include "internal/base/error.h"
#include "internal/base/worker_pool.h"

namespace quarn::picture {

namespace internal {
// The filter of one axis: output pixel i takes the weights
// Weight[At[i]] .. Weight[At[i + 1] - 1] for the source indexes from
// Start[i] on. Weights are 14-bit fixed point and add up to exactly 16384
// per output pixel.
struct Taps {
  std::vector<std::int32_t> At;
  std::vector<std::int32_t> Start;
  std::vector<std::int32_t> Weight;
};
}  // namespace internal

// Used by one thread at a time. Keeps its filters and work buffer between
// calls while the geometry stays the same. Its bands run on workers of its
// own, made with the first shrink that needs them and ended after a while
// without work; the calling thread takes a band too.
class Shrinker {
 public:
  Shrinker();
  ~Shrinker();
  Shrinker(const Shrinker&) = delete;
  Shrinker& operator=(const Shrinker&) = delete;

  // Fills every pixel of dst's Bounds with the `source` rectangle of src
  // scaled to dst's size; dst's alpha becomes 255 and src's is ignored.
  // Nothing happens when dst or `source` is empty. Fails, leaving dst as it
  // was, when `source` does not lie inside src or a picture's pixels do not
  // hold its Bounds.
  base::Status Shrink(RGBA& dst, const RGBA& src, const Rect& source);

 private:
  int base_ = 0;  // src's left edge when the filters were built
  Rect source_;
  Point size_;
  bool built_ = false;
  internal::Taps across_;
  internal::Taps down_;
  std::vector<std::int32_t> rows_;  // dst width x source height x 3
  std::unique_ptr<base::WorkerPool> pool_;
};

}  // namespace quarn::picture
