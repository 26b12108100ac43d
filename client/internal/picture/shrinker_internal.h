// The parts of the shrinker that its tests look at directly.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "client/internal/picture/shrinker.h"

namespace quarn::picture::internal {

// The filter of one axis for the source indexes start .. start + src_len - 1
// scaled to dst_len pixels. Taps beyond the ends weigh on the edge pixels.
Taps newTaps(int start, int src_len, int dst_len);

// The bands [from, to) of 0..n for at most `processors` threads: one per 32
// rows, at least one.
std::vector<std::pair<int, int>> bands(int n, int processors);

// Runs fn over the bands of 0..n, each on a thread of its own and the first
// on the calling thread, and returns when all are done. A single band runs
// on the calling thread alone.
void parallel(int n, const std::function<void(int from, int to)>& fn);

// The number of processors this process may run on.
int processorLimit();

}  // namespace quarn::picture::internal
