// What background work hands back to a window: functions that run on the
// main thread in the window's next turn, in the order they were posted.
// Workers post results here instead of into channels the window would poll;
// posting wakes the window.
//
// Threading: Post from any thread; Drain and Close on the main thread. One
// mutex guards the queue; no function runs under it, and `wake` is called
// after it is released.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quarn::remote_client {

class MainInbox {
 public:
  using Job = std::function<void()>;

  // `wake` asks the window for a turn (thread-safe, never blocks);
  // `dispose` takes what is left when the inbox closes, so that it is
  // destroyed off the main thread (a result may hold a session whose close
  // waits on the network).
  MainInbox(std::function<void()> wake, std::function<void(Job)> dispose);
  ~MainInbox();
  MainInbox(const MainInbox&) = delete;
  MainInbox& operator=(const MainInbox&) = delete;

  // Any thread. False once closed; `job` is then destroyed on the caller's
  // thread.
  bool Post(Job job);
  // Main thread: runs the jobs posted before this call, oldest first. A job
  // may post again; that one runs at the next Drain.
  void Drain();
  // Main thread, once the window ends: later posts are refused and the
  // waiting jobs go to `dispose` unrun.
  void Close();
  // Jobs waiting.
  std::size_t Waiting();

 private:
  const std::function<void()> wake_;
  const std::function<void(Job)> dispose_;
  std::mutex mu_;
  std::deque<Job> jobs_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

// A copyable handle that posts to one window's inbox; background work keeps
// it instead of the window.
class MainThreadPoster {
 public:
  MainThreadPoster() = default;
  explicit MainThreadPoster(std::shared_ptr<MainInbox> inbox) : inbox_(std::move(inbox)) {}
  // False when the window has ended (or there is none).
  bool operator()(MainInbox::Job job) const {
    return inbox_ != nullptr && inbox_->Post(std::move(job));
  }
  // There is an inbox to post to.
  explicit operator bool() const { return inbox_ != nullptr; }

 private:
  std::shared_ptr<MainInbox> inbox_;
};

}  // namespace quarn::remote_client
