// Time sources. Code with timers or back-off takes a Clock so that tests run
// on fake time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace quarn::base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual SteadyTime Now() = 0;
  // Calendar time, for certificates, files and logs.
  virtual WallTime Wall() = 0;
  // Waits until `until` on this clock or until ctx is done; true when the time
  // was reached.
  virtual bool SleepUntil(const Context& ctx, SteadyTime until) = 0;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) { return SleepUntil(ctx, Now() + d); }
};

// The process's real clock.
Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance passes their
// time or their context ends.
class FakeClock : public Clock {
 public:
  // Starts at an arbitrary fixed steady time and at `wall`.
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1767225600)));

  SteadyTime Now() override;
  WallTime Wall() override;
  bool SleepUntil(const Context& ctx, SteadyTime until) override;

  void Advance(std::chrono::nanoseconds d);
  void SetWall(WallTime wall);
  // Number of threads sleeping right now.
  int Sleepers();
  // Blocks (on real time, at most `limit`) until at least n threads sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyTime now_;
  WallTime wall_;
  int sleepers_ = 0;
};

}  // namespace quarn::base
