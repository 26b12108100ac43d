// Cancellation with deadlines, a parent chain and done-callbacks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace quarn::base {

using SteadyTime = std::chrono::steady_clock::time_point;

// t + d, held at the clock's last instant instead of overflowing, so a wait
// for an absurdly distant time stays a very long wait.
inline SteadyTime Later(SteadyTime t, std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero() && t > SteadyTime::max() - d) return SteadyTime::max();
  return t + d;
}

namespace internal_context {
struct State;
}

// A shared, copyable handle. Done once cancelled, once its deadline passed, or
// once its parent is done; the reason is readable through Err.
class Context {
 public:
  using CallbackId = std::uint64_t;

  // A context that is never done.
  static Context Background();

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or the cause given to Cancel; nullopt
  // while not done.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `until`; true when done.
  bool WaitUntil(SteadyTime until) const;
  bool WaitFor(std::chrono::nanoseconds d) const {
    return WaitUntil(Later(std::chrono::steady_clock::now(), d));
  }

  // Runs `fn` once when the context becomes done, on the thread that ends it
  // (the caller's thread when already done). Returns an id for Forget.
  CallbackId OnDone(std::function<void()> fn) const;
  // Removes a callback. True when it was removed before it ran; when it is
  // running on another thread, waits for it to return first.
  bool Forget(CallbackId id) const;
  // Callbacks waiting for the end: those of OnDone and of the contexts made
  // from this one that have not ended. A long-lived context whose count only
  // grows collects them from children nobody cancelled.
  std::size_t Pending() const;

 private:
  explicit Context(std::shared_ptr<internal_context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<internal_context::State> s_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent,
                                                           SteadyTime deadline);
};

// Ends the context it was made with. Copyable; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a cause of the caller's choice instead of ErrCanceled.
  void Cancel(const Error& cause) const;

 private:
  explicit CancelFunc(std::shared_ptr<internal_context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<internal_context::State> s_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is the earlier of `deadline` and the parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                  std::chrono::nanoseconds d) {
  return WithDeadline(parent, Later(std::chrono::steady_clock::now(), d));
}

// Keeps a done-callback registered for its own lifetime.
class OnDoneGuard {
 public:
  OnDoneGuard(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~OnDoneGuard() { ctx_.Forget(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

namespace internal_timer {
// What holds a Timer's pending callback: the process's timer thread, or a
// fake clock.
class Queue {
 public:
  // True when the entry was removed before it fired; waits for its callback
  // while it runs on another thread.
  virtual bool Remove(std::uint64_t id) = 0;

 protected:
  ~Queue() = default;
};
}  // namespace internal_timer

// Runs `fn` at `when` on the process's timer thread unless stopped first.
// Callbacks share that thread: they must return quickly and hand anything
// that may block to a thread of their own. Timers on another clock come from
// Clock::At.
class Timer {
 public:
  Timer() = default;
  Timer(SteadyTime when, std::function<void()> fn);
  // Stops the timer.
  ~Timer() { Stop(); }
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // True when the timer was stopped before it fired. Waits for a running
  // callback on another thread to return; from inside its own callback it
  // returns at once.
  bool Stop();

 private:
  friend class FakeClock;
  Timer(internal_timer::Queue* queue, std::uint64_t id) : queue_(queue), id_(id) {}

  internal_timer::Queue* queue_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace quarn::base
