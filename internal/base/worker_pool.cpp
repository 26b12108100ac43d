#include "internal/base/worker_pool.h"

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

WorkerPool::WorkerPool(int workers) {
  const int n = std::max(workers, 1);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  Close();
  for (auto& t : threads_) t.join();
}

Result<Batch> WorkerPool::Run(std::size_t n, std::function<void(std::size_t)> task) {
  auto state = std::make_shared<BatchState>(n, std::move(task));
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrPoolClosed);
  if (n > 0) {
    queue_.push_back(state);
    cv_.notify_all();
  }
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

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed and drained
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
