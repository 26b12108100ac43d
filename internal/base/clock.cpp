/*
 * Provides a clock backed by the system and one that moves only on request. In the fake clock a
 * single mutex guards the time, sleepers and timers, and one condition variable announces each
 * change to them, so sleeping threads, Remove and the WaitFor methods all recheck their own
 * condition. Advance steps from timer to timer and runs callbacks with the mutex released.
 */
#include "internal/base/clock.h"

namespace quarn::base {

namespace {

class Real : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime Wall() override { return std::chrono::system_clock::now(); }
  // WaitUntil reports whether the context ended, the opposite of what a sleep returns.
  bool SleepUntil(const Context& ctx, SteadyTime until) override { return !ctx.WaitUntil(until); }
  Timer At(SteadyTime when, std::function<void()> fn) override {
    return Timer(when, std::move(fn));
  }
};

}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

FakeClock::FakeClock(WallTime wall) : now_(std::chrono::hours(1000)), wall_(wall) {}

SteadyTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::Wall() {
  std::lock_guard lock(mu_);
  return wall_;
}

bool FakeClock::SleepUntil(const Context& ctx, SteadyTime until) {
  // Registered before mu_ is taken, because a context that is already done runs its callback at
  // once and this one locks mu_.
  OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto me = sleepers_.insert(sleepers_.end(), Sleeper{until, &ctx});
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
  sleepers_.erase(me);
  cv_.notify_all();
  // Reaching the time wins even if the context has ended too.
  return now_ >= until;
}

Timer FakeClock::At(SteadyTime when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++next_timer_;
  timers_.emplace(Key{when, id}, std::move(fn));
  timer_ids_.emplace(id, when);
  cv_.notify_all();
  return Timer(this, id);
}

bool FakeClock::Remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (auto it = timer_ids_.find(id); it != timer_ids_.end()) {
    timers_.erase(Key{it->second, id});
    timer_ids_.erase(it);
    return true;
  }
  // A callback that removes its own timer must not wait for itself to finish.
  auto running = [&] {
    auto r = running_.find(id);
    return r != running_.end() && r->second != std::this_thread::get_id();
  };
  cv_.wait(lock, [&] { return !running(); });
  return false;
}

void FakeClock::moveTo(SteadyTime to) {
  // Time never goes back: an overdue timer fires with the clock left where it is.
  if (to <= now_) return;
  wall_ += std::chrono::duration_cast<WallTime::duration>(to - now_);
  now_ = to;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  // Fixed before any callback runs. Advancing 35ms with a timer that re-arms every 10ms fires at
  // 10, 20 and 30, then ends at 35.
  const SteadyTime target = now_ + d;
  // One timer at a time, unlocked while it runs: a callback may read the
  // clock and start or stop timers, due ones included.
  while (!timers_.empty() && timers_.begin()->first.When <= target) {
    auto first = timers_.begin();
    const std::uint64_t id = first->first.ID;
    moveTo(first->first.When);
    std::function<void()> fn = std::move(first->second);
    timers_.erase(first);
    timer_ids_.erase(id);
    // Recorded before unlocking, so Remove finds the timer either pending or running, with no gap
    // between.
    running_.emplace(id, std::this_thread::get_id());
    cv_.notify_all();  // sleepers due by now
    lock.unlock();
    fn();
    lock.lock();
    running_.erase(id);
    cv_.notify_all();
  }
  moveTo(target);
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

int FakeClock::waiting() const {
  int n = 0;
  for (const Sleeper& s : sleepers_) {
    // A sleeper due at 5s counts at 4s but not at 5s, even before its thread wakes.
    if (now_ < s.Until && !s.Ctx->Done()) ++n;
  }
  return n;
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return waiting();
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return waiting() >= n; });
}

int FakeClock::Timers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(timers_.size());
}

bool FakeClock::WaitForTimers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(timers_.size()) >= n; });
}

}  // namespace quarn::base
