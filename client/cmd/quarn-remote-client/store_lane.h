// A window's writes to the local stores, run one after another off the
// window's task (a write may wait up to the store's busy timeout while the
// shell program holds the database), with each write's outcome handed back
// to the window's task.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quarn::remote_client {

class StoreLane {
 public:
  // Runs off the window's task; returns what the window's task does with
  // the outcome.
  using Job = std::function<std::function<void()>()>;

  // `go` starts a function on a thread that is joined elsewhere (the
  // application's); `wake` asks the window to run its next frame. Both are
  // thread-safe.
  StoreLane(std::function<void(std::function<void()>)> go, std::function<void()> wake);

  // Queues a job behind those queued before it.
  void Post(Job job);
  // Window's task: runs the outcomes of the jobs that finished, in order.
  void RunFinished();
  // Nothing queued, running or waiting for RunFinished.
  bool Idle() const;

 private:
  struct State {
    std::mutex Mu;
    std::deque<Job> Jobs;                    // guarded by Mu
    std::deque<std::function<void()>> Done;  // guarded by Mu
    bool Running = false;                    // guarded by Mu
  };
  static void drain(const std::shared_ptr<State>& state, const std::function<void()>& wake);

  std::function<void(std::function<void()>)> go_;
  std::function<void()> wake_;
  // Shared with the draining thread, which may outlive the window.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int outstanding_ = 0;  // posted and not yet finished on the window's task
};

}  // namespace quarn::remote_client
