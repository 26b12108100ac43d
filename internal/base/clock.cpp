#include "internal/base/clock.h"

namespace quarn::base {

namespace {

class Real : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime Wall() override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const Context& ctx, SteadyTime until) override { return !ctx.WaitUntil(until); }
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
  OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
  --sleepers_;
  return now_ >= until;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

}  // namespace quarn::base
