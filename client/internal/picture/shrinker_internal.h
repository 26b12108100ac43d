// The parts of the shrinker that its tests look at directly.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "client/internal/picture/shrinker.h"
#include "internal/base/worker_pool.h"

namespace quarn::picture::internal {

// The filter of one axis for the source indexes start .. start + src_len - 1
// scaled to dst_len pixels. Taps beyond the ends weigh on the edge pixels.
Taps newTaps(int start, int src_len, int dst_len);

// The bands [from, to) of 0..n for at most `processors` threads: one per 32
// rows, at least one.
std::vector<std::pair<int, int>> bands(int n, int processors);

// Runs fn over the bands of 0..n for the pool's workers and the calling
// thread (no more than processorLimit()): the first band on the calling thread, the others on the
// pool, and returns when all are done. A single band runs on the calling thread alone. Never from a
// task of the same pool.
void parallel(base::WorkerPool& pool, int n, const std::function<void(int from, int to)>& fn);

// The number of processors this process may run on.
int processorLimit();

}  // namespace quarn::picture::internal
