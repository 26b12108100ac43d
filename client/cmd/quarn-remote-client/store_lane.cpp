#include "client/cmd/quarn-remote-client/store_lane.h"

#include <utility>

namespace quarn::remote_client {

StoreLane::StoreLane(std::function<void(std::function<void()>)> go, MainThreadPoster post)
    : go_(std::move(go)), post_(std::move(post)) {}

void StoreLane::Post(Job job) {
  ++outstanding_;
  bool start = false;
  {
    std::lock_guard lock(state_->Mu);
    state_->Jobs.push_back(std::move(job));
    start = !std::exchange(state_->Running, true);
  }
  if (start) go_([state = state_, post = post_, lane = this] { drain(state, post, lane); });
}

void StoreLane::drain(const std::shared_ptr<State>& state, const MainThreadPoster& post,
                      StoreLane* lane) {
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
    // The outcome runs only while the window lives: its inbox drops it
    // once the window has ended, and the lane with it.
    (void)post([lane, finished = job()] {
      --lane->outstanding_;
      if (finished) finished();
    });
  }
}

}  // namespace quarn::remote_client
