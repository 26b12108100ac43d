// A set of worker threads, owned by the object that needs them: a fixed set
// for short CPU-bound tasks (encoding, decoding, preparing pictures), or a
// bounded set that grows with the work and shrinks when idle, for tasks
// that may wait (dials, store writes, closing connections).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

struct PoolOptions {
  // The most threads the pool runs at once; a count below one is taken as
  // one.
  int Workers = 1;
  // The threads' name as the system shows it (its first 15 bytes); empty
  // leaves the process's name.
  std::string Name;
  // Zero: every thread starts with the pool and stays. Otherwise a thread
  // starts only when a task waits and no thread is free, and ends after
  // this long without a task.
  std::chrono::nanoseconds IdleExit{0};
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
  // Starts `workers` threads that stay; a count below one is taken as one.
  explicit WorkerPool(int workers);
  explicit WorkerPool(PoolOptions options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The most threads at once.
  int Size() const { return options_.Workers; }
  // The threads running now (idle ones included).
  int Threads();

  // Queues task(0) … task(n - 1), n ≥ 0. ErrPoolClosed once the pool is closed.
  Result<Batch> Run(std::size_t n, std::function<void(std::size_t index)> task);
  // Queues one task.
  Result<Batch> Submit(std::function<void()> task);

  void Close();

 private:
  struct Worker {
    std::jthread Thread;
    bool Exited = false;  // guarded by mu_: returned from work(), to be joined
  };
  // Starts one thread; under mu_.
  void startLocked();
  // Joins the threads that ended for want of work; under mu_ (they no
  // longer take it).
  void reapLocked();
  void work(Worker* self);

  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Batches with tasks not yet started, oldest first.
  std::deque<std::shared_ptr<internal_pool::BatchState>> queue_;
  bool closed_ = false;
  int idle_ = 0;               // threads waiting for a task
  std::list<Worker> workers_;  // elements stay where they are
};

}  // namespace quarn::base
