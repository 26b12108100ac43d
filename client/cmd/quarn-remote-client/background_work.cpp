#include "client/cmd/quarn-remote-client/background_work.h"

#include <utility>

namespace quarn::remote_client {

BackgroundWork::Ticket::Ticket(std::shared_ptr<Count> count) : count_(std::move(count)) {
  std::lock_guard lock(count_->Mu);
  ++count_->Running;
}

void BackgroundWork::Ticket::End() {
  if (!count_) return;
  const std::shared_ptr<Count> count = std::move(count_);
  std::lock_guard lock(count->Mu);
  if (--count->Running == 0) count->Ended.notify_all();
}

void BackgroundWork::Go(std::function<void()> fn) {
  auto ticket = std::make_shared<Ticket>(count_);
  // The worker may keep the function a while after it returned: the
  // count ends as the task returns, not when the function goes.
  std::function<void()> task = [fn = std::move(fn), ticket]() mutable {
    fn();
    ticket->End();
  };
  ticket.reset();
  if (!post_) {
    task();
    return;
  }
  post_(std::move(task));
}

std::size_t BackgroundWork::Running() const {
  std::lock_guard lock(count_->Mu);
  return count_->Running;
}

void BackgroundWork::Wait() const {
  std::unique_lock lock(count_->Mu);
  count_->Ended.wait(lock, [this] { return count_->Running == 0; });
}

}  // namespace quarn::remote_client
