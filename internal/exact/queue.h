// Ops waiting for the video frame they belong to.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "internal/exact/held.h"

namespace quarn::exact {

// Shared by the refinement worker (Push), a timer (Waiting) and the window
// (Take).
class Queue {
 public:
  // A reset op first drops every op that waits.
  void Push(Op op);
  bool Waiting();
  // The ops up to (generation, source): ops of older generations are
  // dropped, ops of this generation up to source are returned in order, and
  // the rest stays queued from the first later op on.
  std::vector<Op> Take(std::uint64_t generation, std::uint64_t source);

 private:
  std::mutex mu_;
  std::vector<Op> ops_;
};

}  // namespace quarn::exact
