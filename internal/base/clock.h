// Time sources. Code with timers or back-off takes a Clock so that tests run
// on fake time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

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
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) {
    return SleepUntil(ctx, Later(Now(), d));
  }
  // Runs fn once at `when` on this clock unless the timer is stopped first.
  // fn must return quickly: the real clock runs it on the process's timer
  // thread, a fake clock inside Advance.
  virtual Timer At(SteadyTime when, std::function<void()> fn) = 0;
  Timer After(std::chrono::nanoseconds d, std::function<void()> fn) {
    return At(Later(Now(), d), std::move(fn));
  }
};

// The process's real clock.
Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance passes their
// time or their context ends. Timers fire inside Advance, on the advancing
// thread, in order of their time, with the clock reading their time while
// they run; a timer already due fires at the next Advance, Advance(0)
// included. Timers must be stopped or fired before the clock ends.
class FakeClock : public Clock, private internal_timer::Queue {
 public:
  // Starts at an arbitrary fixed steady time and at `wall`.
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1767225600)));

  SteadyTime Now() override;
  WallTime Wall() override;
  bool SleepUntil(const Context& ctx, SteadyTime until) override;
  Timer At(SteadyTime when, std::function<void()> fn) override;

  void Advance(std::chrono::nanoseconds d);
  void SetWall(WallTime wall);
  // Number of threads sleeping right now. A sleeper whose time has come or
  // whose context has ended no longer counts, though its thread may not have
  // run yet: after Advance, WaitForSleepers(n) waits for the woken threads to
  // sleep again rather than counting them still asleep.
  int Sleepers();
  // Blocks (on real time, at most `limit`) until at least n threads sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Number of timers waiting to fire.
  int Timers();
  // Blocks (on real time, at most `limit`) until at least n timers wait.
  bool WaitForTimers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Key {
    SteadyTime When;
    std::uint64_t ID;
    bool operator<(const Key& o) const { return When != o.When ? When < o.When : ID < o.ID; }
  };

  bool Remove(std::uint64_t id) override;
  // Moves to `to`, the wall time along.
  void moveTo(SteadyTime to);
  // Sleepers still waiting for their time; mu_ held.
  int waiting() const;

  struct Sleeper {
    SteadyTime Until;
    const Context* Ctx;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  SteadyTime now_;
  WallTime wall_;
  std::list<Sleeper> sleepers_;
  std::map<Key, std::function<void()>> timers_;
  std::map<std::uint64_t, SteadyTime> timer_ids_;
  std::uint64_t next_timer_ = 0;
  // Timers whose callbacks run now, with the thread running each.
  std::map<std::uint64_t, std::thread::id> running_;
};

}  // namespace quarn::base
