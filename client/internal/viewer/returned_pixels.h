// Pixel buffers of CPU-mode pictures that the window is done with, on their
// way back to the video reader, which hands them to its decoder (or fills
// them with a cropped or merged picture) instead of taking and clearing
// new memory for every frame. Any thread gives; the video reader takes.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include "internal/base/stream.h"

namespace quarn::viewer {

class ReturnedPixels {
 public:
  // Room for the pictures in flight: one being decoded, one waiting in the
  // slot, one shown by the window and one more while it swaps.
  static constexpr std::size_t kKept = 4;

  // Keeps the buffer for a later picture; when kKept wait already, the
  // oldest goes (after a change of size the old ones age out first).
  void Give(base::Bytes&& pix) {
    if (pix.empty()) return;
    base::Bytes dropped;
    {
      std::lock_guard lock(mu_);
      if (count_ == kKept) {
        dropped = std::move(kept_[0]);
        for (std::size_t i = 1; i < kKept; ++i) kept_[i - 1] = std::move(kept_[i]);
        --count_;
      }
      kept_[count_++] = std::move(pix);
    }
    // `dropped` is freed here, outside the lock.
  }

  // A waiting buffer of exactly n bytes; an empty one when none waits.
  base::Bytes Take(std::size_t n) {
    std::lock_guard lock(mu_);
    for (std::size_t i = count_; i-- > 0;) {
      if (kept_[i].size() != n) continue;
      base::Bytes b = std::move(kept_[i]);
      for (std::size_t j = i + 1; j < count_; ++j) kept_[j - 1] = std::move(kept_[j]);
      --count_;
      return b;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::array<base::Bytes, kKept> kept_;  // guarded by mu_: the first count_, oldest first
  std::size_t count_ = 0;                // guarded by mu_
};

}  // namespace quarn::viewer
