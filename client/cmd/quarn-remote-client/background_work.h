// Work a part hands to the application's workers, counted until each task
// has ended, so that its owner can wait for what it started (a note save
// before the page goes, a test before it looks) without owning a thread.
//
// Threading: Go, Running and Wait from any thread except a task of the
// same set (Wait there would wait for itself). A task that the workers drop
// unrun (the application is ending) counts as ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace quarn::remote_client {

class BackgroundWork {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  // Without a poster each task runs in place, inside Go.
  explicit BackgroundWork(Poster post = {}) : post_(std::move(post)) {}
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  void SetPoster(Poster post) { post_ = std::move(post); }
  // Hands `fn` to a worker.
  void Go(std::function<void()> fn);
  // The tasks handed over and not yet ended.
  std::size_t Running() const;
  // Returns once every task handed over so far has ended.
  void Wait() const;

 private:
  struct Count {
    mutable std::mutex Mu;
    std::condition_variable Ended;
    std::size_t Running = 0;  // guarded by Mu
  };
  // Held by one task: ends its count once, when the task returned or was
  // dropped unrun.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<Count> count);
    ~Ticket() { End(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void End();

   private:
    std::shared_ptr<Count> count_;
  };

  Poster post_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace quarn::remote_client
