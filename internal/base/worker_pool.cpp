/*
 * Runs batches of indexed tasks on a pool's threads. Run queues a shared BatchState and wakes the
 * workers; a worker claims the next index of the oldest batch under the pool's mutex, runs the
 * task unlocked and then counts it off under the batch's own mutex, where Batch::Wait sleeps. A
 * fixed pool starts its threads in the constructor, an elastic one in Run as tasks pile up. Close
 * only sets a flag, and the destructor joins the threads.
 */
#include "internal/base/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace quarn::base {

namespace internal_pool {

struct BatchState {
  BatchState(std::size_t n, std::function<void(std::size_t)> task)
      : Task(std::move(task)), Size(n), Left(n) {}

  const std::function<void(std::size_t)> Task;
  const std::size_t Size;
  std::size_t Next = 0;  // the next index to start; guarded by the pool's mutex

  std::mutex Mu;
  std::condition_variable Cv;
  std::size_t Left;  // tasks not yet returned; guarded by mu

  void FinishOne() {
    std::lock_guard lock(Mu);
    if (--Left == 0) Cv.notify_all();
  }
};

}  // namespace internal_pool

using internal_pool::BatchState;

bool Batch::Done() const {
  if (!s_) return true;
  std::lock_guard lock(s_->Mu);
  return s_->Left == 0;
}

void Batch::Wait() const {
  if (!s_) return;
  std::unique_lock lock(s_->Mu);
  s_->Cv.wait(lock, [&] { return s_->Left == 0; });
}

namespace {

PoolOptions fixedOptions(int workers) {
  PoolOptions o;
  o.Workers = workers;
  return o;
}

PoolOptions checked(PoolOptions o) {
  o.Workers = std::max(o.Workers, 1);
  // A negative idle time becomes zero, which makes the pool a fixed one.
  if (o.IdleExit < std::chrono::nanoseconds::zero()) o.IdleExit = {};
  return o;
}

}  // namespace

WorkerPool::WorkerPool(int workers) : WorkerPool(fixedOptions(workers)) {}

WorkerPool::WorkerPool(PoolOptions options) : options_(checked(std::move(options))) {
  if (options_.IdleExit != std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  for (int i = 0; i < options_.Workers; ++i) startLocked();
}

WorkerPool::~WorkerPool() {
  Close();
  std::list<Worker> workers;
  {
    // The list is taken out under mu_ but joined without it: a worker needs mu_ to see closed_ and
    // return, so joining under the lock would deadlock.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // The list's elements keep their addresses: a thread still marks its own.
  for (auto& w : workers) w.Thread.join();
}

int WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  reapLocked();
  return static_cast<int>(workers_.size());
}

void WorkerPool::startLocked() {
  Worker& w = workers_.emplace_back();
  w.Thread = std::jthread([this, self = &w] { work(self); });
}

void WorkerPool::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->Exited) {
      ++it;
      continue;
    }
    // Exited is set under mu_ just before the thread returns, so seeing it here means the thread
    // has let go of the lock, and the join is short.
    it->Thread.join();
    it = workers_.erase(it);
  }
}

Result<Batch> WorkerPool::Run(std::size_t n, std::function<void(std::size_t)> task) {
  auto state = std::make_shared<BatchState>(n, std::move(task));
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrPoolClosed);
  // An empty batch must not be queued: a worker would claim index 0, and Next, then 1, would never
  // equal a Size of 0.
  if (n == 0) return Batch(std::move(state));
  queue_.push_back(state);
  if (options_.IdleExit != std::chrono::nanoseconds::zero()) {
    // Ended threads still in the list would take up room below.
    reapLocked();
    // Waiting tasks beyond the idle threads get threads of their own, up to
    // the bound.
    std::size_t waiting = 0;
    for (const auto& b : queue_) waiting += b->Size - b->Next;
    const auto room = static_cast<std::size_t>(options_.Workers) - workers_.size();
    const std::size_t idle = static_cast<std::size_t>(idle_);
    // With a bound of 4, one idle thread and 3 waiting tasks, room is 3 and min(3 - 1, 3) = 2
    // threads start.
    const std::size_t wanted = waiting > idle ? std::min(waiting - idle, room) : 0;
    for (std::size_t i = 0; i < wanted; ++i) startLocked();
  }
  cv_.notify_all();
  return Batch(std::move(state));
}

Result<Batch> WorkerPool::Submit(std::function<void()> task) {
  return Run(1, [task = std::move(task)](std::size_t) { task(); });
}

void WorkerPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void WorkerPool::work(Worker* self) {
  if (!options_.Name.empty()) {
    (void)::pthread_setname_np(::pthread_self(), options_.Name.substr(0, 15).c_str());
  }
  const bool elastic = options_.IdleExit != std::chrono::nanoseconds::zero();
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const auto ready = [&] { return closed_ || !queue_.empty(); };
    bool woken = true;
    if (elastic) {
      woken = cv_.wait_for(lock, options_.IdleExit, ready);
    } else {
      cv_.wait(lock, ready);
    }
    --idle_;
    if (queue_.empty()) {
      // Closed and drained, or idle for too long: the thread ends and a
      // later Run or the destructor joins it.
      if (closed_ || !woken) {
        // After Close the mark stays false, which leaves the join to the destructor.
        self->Exited = !closed_;
        return;
      }
      continue;
    }
    // This copy keeps the batch alive once its last index is claimed and the queue drops it, while
    // tasks may still be running.
    std::shared_ptr<BatchState> batch = queue_.front();
    const std::size_t index = batch->Next++;
    if (batch->Next == batch->Size) queue_.pop_front();
    lock.unlock();
    batch->Task(index);
    batch->FinishOne();
    lock.lock();
  }
}

}  // namespace quarn::base
