/*
 * Turns the timing of acknowledgements into a window size. Sent leaves a mark with the end offset
 * and time of each chunk, Ack removes the marks it covers, and the round trip of the last one,
 * compared with the minimum from Base, decides between growing and halving.
 */
#include "internal/quarnsync/pacer.h"

#include <algorithm>

namespace quarn::quarnsync {

void Pacer::StartFile() {
  if (window_ == 0) window_ = kMinWindow;
  sent_ = 0;
  acked_ = 0;
  marks_.clear();
}

void Pacer::Sent(std::int64_t length, base::SteadyTime at) {
  sent_ += length;
  marks_.push_back({sent_, at});
}

void Pacer::Ack(std::int64_t offset, base::SteadyTime now) {
  std::optional<std::chrono::nanoseconds> rtt;
  while (!marks_.empty() && marks_.front().End <= offset) {
    rtt = now - marks_.front().At;
    marks_.pop_front();
  }
  acked_ = std::max(acked_, offset);
  if (!rtt) return;
  // Base has already counted this round trip, so the difference below is not negative.
  const std::chrono::nanoseconds base = Base(*rtt, now);
  if (*rtt - base < kDelayThreshold) {
    // At 16384 the step is 268435456 / 16384 = 16384, which doubles the window; at 1048576 it is
    // 256.
    window_ = std::min(kMaxWindow, window_ + std::max<std::int64_t>(
                                                 1, kGrowth / std::max<std::int64_t>(1, window_)));
  } else if (!last_halving_ || now - *last_halving_ > *rtt) {
    window_ = std::max(kMinWindow, window_ / 2);
    last_halving_ = now;
  }
}

std::chrono::nanoseconds Pacer::Base(std::chrono::nanoseconds rtt, base::SteadyTime now) {
  if (buckets_.empty() || now - buckets_.back().Start >= kBucketLength) {
    buckets_.push_back({now, rtt});
    if (buckets_.size() > kBuckets) buckets_.pop_front();
  } else {
    buckets_.back().Min = std::min(buckets_.back().Min, rtt);
  }
  std::chrono::nanoseconds least = buckets_.front().Min;
  for (const Bucket& b : buckets_) least = std::min(least, b.Min);
  return least;
}

}  // namespace quarn::quarnsync
