// A fixed set of worker threads for short CPU-bound tasks (encoding, decoding,
// preparing pictures), owned by the object that needs them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace quarn::base {

inline const Error ErrPoolClosed{"worker pool closed"};

namespace internal_pool {
struct BatchState;
}

// The tasks of one WorkerPool::Run. Copies share the batch; a batch stays
// usable after its pool has ended.
class Batch {
 public:
  // An empty batch: done.
  Batch() = default;

  // True once every task of the batch has returned.
  bool Done() const;
  // Blocks until Done. Never call it from a task of the same pool: with every
  // worker waiting, nothing would run the batch.
  void Wait() const;

 private:
  explicit Batch(std::shared_ptr<internal_pool::BatchState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal_pool::BatchState> s_;
  friend class WorkerPool;
};

// Tasks run in the order they were given, each on one of the pool's threads.
// A task must not throw: an exception leaving it ends the process, as it
// would on a thread of its own.
//
// Close: later Runs fail with ErrPoolClosed; tasks already queued still run.
// Close returns at once; the destructor closes the pool and joins every
// thread after the queue has drained. Tasks that loop should watch their own
// cancel flag, as the pool never interrupts one.
class WorkerPool {
 public:
  // Starts `workers` threads; a count below one is taken as one.
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Size() const { return static_cast<int>(threads_.size()); }

  // Queues task(0) … task(n - 1), n ≥ 0. ErrPoolClosed once the pool is closed.
  Result<Batch> Run(std::size_t n, std::function<void(std::size_t index)> task);
  // Queues one task.
  Result<Batch> Submit(std::function<void()> task);

  void Close();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  // Batches with tasks not yet started, oldest first.
  std::deque<std::shared_ptr<internal_pool::BatchState>> queue_;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace quarn::base
