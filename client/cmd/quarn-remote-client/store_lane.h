// A window's writes to the local stores, run one after another off the
// main thread (a write may wait up to the store's busy timeout while the
// shell program holds the database), with each write's outcome handed back
// to the window through its inbox, in order.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "client/cmd/quarn-remote-client/main_inbox.h"

namespace quarn::remote_client {

class StoreLane {
 public:
  // Runs off the main thread; returns what the window does with the
  // outcome, on the main thread.
  using Job = std::function<std::function<void()>()>;

  // `go` starts a function on a worker (the application's); `post` hands
  // an outcome to the window's inbox.
  StoreLane(std::function<void(std::function<void()>)> go, MainThreadPoster post);

  // Main thread: queues a job behind those queued before it.
  void Post(Job job);
  // Main thread: the jobs queued, running or waiting in the inbox.
  int Outstanding() const { return outstanding_; }
  bool Idle() const { return outstanding_ == 0; }

 private:
  struct State {
    std::mutex Mu;
    std::deque<Job> Jobs;  // guarded by Mu
    bool Running = false;  // guarded by Mu
  };
  // Runs the queued jobs on a worker, posting each outcome; `lane` is
  // touched only by the posted outcomes, on the main thread.
  static void drain(const std::shared_ptr<State>& state, const MainThreadPoster& post,
                    StoreLane* lane);

  std::function<void(std::function<void()>)> go_;
  MainThreadPoster post_;
  // Shared with the draining worker, which may outlive the window.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int outstanding_ = 0;  // posted and not yet finished on the main thread
};

}  // namespace quarn::remote_client
