/*
 * Keeps waiting jobs in two structures that change together under mu_: order_ has the keys in
 * arrival order, jobs_ the job for each key. Push leaves a wake-up after releasing the lock, and
 * Pop looks at the queue before it waits for one.
 */
#include "internal/quarnsync/queue.h"

#include <utility>

#include "internal/base/text.h"

namespace quarn::quarnsync {

std::string NameKey(std::string_view name) { return base::text::ToLower(name); }

bool HasNameKey(std::string_view name, std::string_view key) {
  return base::text::LowerIs(name, key);
}

bool Queue::Push(Job job) {
  std::string key = NameKey(job.Name);
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    if (it != jobs_.end()) {
      it->second = std::move(job);
    } else {
      if (jobs_.size() >= kMaxQueued) return false;
      order_.push_back(key);
      jobs_.emplace(std::move(key), std::move(job));
    }
  }
  (void)wake_.TrySend('w');
  return true;
}

std::optional<Job> Queue::Pop(const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      if (!order_.empty()) {
        auto node = jobs_.extract(order_.front());
        order_.pop_front();
        return std::move(node.mapped());
      }
    }
    // A wake-up may belong to a job already taken, so the loop checks the queue again.
    if (!wake_.Recv(ctx)) return std::nullopt;
  }
}

bool Queue::Waiting(std::string_view name) {
  const std::string key = NameKey(name);
  std::lock_guard lock(mu_);
  return jobs_.contains(key);
}

}  // namespace quarn::quarnsync
