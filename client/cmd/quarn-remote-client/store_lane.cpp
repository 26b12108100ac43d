#include "client/cmd/quarn-remote-client/store_lane.h"

#include <utility>

namespace quarn::remote_client {

StoreLane::StoreLane(std::function<void(std::function<void()>)> go, std::function<void()> wake)
    : go_(std::move(go)), wake_(std::move(wake)) {}

void StoreLane::Post(Job job) {
  ++outstanding_;
  bool start = false;
  {
    std::lock_guard lock(state_->Mu);
    state_->Jobs.push_back(std::move(job));
    start = !std::exchange(state_->Running, true);
  }
  if (start) go_([state = state_, wake = wake_] { drain(state, wake); });
}

void StoreLane::drain(const std::shared_ptr<State>& state, const std::function<void()>& wake) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(state->Mu);
      if (state->Jobs.empty()) {
        state->Running = false;
        return;
      }
      job = std::move(state->Jobs.front());
      state->Jobs.pop_front();
    }
    std::function<void()> finished = job();
    {
      std::lock_guard lock(state->Mu);
      state->Done.push_back(std::move(finished));
    }
    if (wake) wake();
  }
}

void StoreLane::RunFinished() {
  std::deque<std::function<void()>> done;
  {
    std::lock_guard lock(state_->Mu);
    done.swap(state_->Done);
  }
  for (auto& finished : done) {
    --outstanding_;
    if (finished) finished();
  }
}

bool StoreLane::Idle() const { return outstanding_ == 0; }

}  // namespace quarn::remote_client
