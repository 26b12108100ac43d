/*
 * The queue is swapped out whole under the lock and run or handed off after it, so a job may
 * itself call Post.
 */
#include "client/cmd/quarn-remote-client/main_inbox.h"

#include <utility>

namespace quarn::remote_client {

MainInbox::MainInbox(std::function<void()> wake, std::function<void(Job)> dispose)
    : wake_(std::move(wake)), dispose_(std::move(dispose)) {}

MainInbox::~MainInbox() { Close(); }

bool MainInbox::Post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  if (wake_) wake_();
  return true;
}

void MainInbox::Drain() {
  std::deque<Job> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (Job& job : jobs) job();
}

void MainInbox::Close() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    left.swap(jobs_);
  }
  if (left.empty()) return;
  if (!dispose_) return;  // destroyed here
  // The lambda does nothing when called; it only owns the jobs. Its copies share one deque, so the
  // jobs die with the last copy.
  dispose_([left = std::make_shared<std::deque<Job>>(std::move(left))] {});
}

std::size_t MainInbox::Waiting() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace quarn::remote_client
