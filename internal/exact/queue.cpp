/*
 * Keeps ops in push order behind one mutex and hands out those due for a given frame.
 */
#include "internal/exact/queue.h"

#include <iterator>
#include <utility>

namespace quarn::exact {

void Queue::Push(Op op) {
  std::lock_guard lock(mu_);
  if (op.Reset) ops_.clear();
  ops_.push_back(std::move(op));
}

bool Queue::Waiting() {
  std::lock_guard lock(mu_);
  return !ops_.empty();
}

std::vector<Op> Queue::Take(std::uint64_t generation, std::uint64_t source) {
  std::lock_guard lock(mu_);
  std::vector<Op> out;
  auto it = ops_.begin();
  for (; it != ops_.end(); ++it) {
    // Compares as a pair: taking (5, 9) drops an op of (4, 20), returns (5, 9) and stops at (5,
    // 10).
    if (it->Generation > generation || (it->Generation == generation && it->Source > source)) {
      break;
    }
    if (it->Generation == generation) out.push_back(std::move(*it));
  }
  ops_.erase(ops_.begin(), it);
  return out;
}

}  // namespace quarn::exact
