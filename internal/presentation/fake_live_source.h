// A scripted capture source for the live share's tests: the opener hands
// out sources described by the script (format, refinability, failures), and
// every source answers Next, Covered and Changes from queues shared by all
// of them, so a script runs on across reopens. Every call is recorded with
// the thread it ran on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/presentation/live.h"

namespace quarn::presentation::testing {

// What one open gives.
struct FakeSourceSpec {
  LiveFormat Format{proto::Codec::kH264, 256, 192, 256, 192};
  // Implements LiveRefiner as well.
  bool Refines = false;
  base::Result<exact::Grid> Grid = exact::Grid{256, 192};
  std::uint32_t Kbps = 4000;
};

class FakeLiveScreen {
 public:
  // Next waits this long on `clock` when no answer is scripted.
  static constexpr std::chrono::milliseconds kFrameInterval{10};

  explicit FakeLiveScreen(base::Clock& clock);
  ~FakeLiveScreen();
  FakeLiveScreen(const FakeLiveScreen&) = delete;
  FakeLiveScreen& operator=(const FakeLiveScreen&) = delete;

  LiveOpener Opener();

  // The answers of the next opens, in order; with none left an open gives
  // `Spec`.
  void PushOpen(base::Result<FakeSourceSpec> answer);
  FakeSourceSpec Spec;
  // Answers of Next, in order.
  void PushFrame(std::size_t size, std::uint64_t at_micros, bool keyframe = false);
  void PushNext(base::Result<std::optional<LiveFrame>> answer);
  // The answer of Covered from now on.
  void SetCovered(bool covered);
  // Answers of Changes, in order; with none left nothing changed.
  void PushChanges(LiveChanges changes);
  // ReadPixels fails with it from now on (none: reads work again).
  void FailReads(std::optional<base::Error> err);
  // Called on the share's thread when Next has nothing to give, before it
  // waits for the next frame interval.
  void OnStarved(std::function<void()> fn);
  // From now on Next gives no frame at once, without waiting on the clock,
  // so that a share whose clock no longer moves can still end.
  void Halt();

  // The fallback flag and time of each open.
  std::vector<std::pair<bool, base::SteadyTime>> Opens();
  // How often each source handed out was closed, in order of opening.
  std::vector<int> Closes();
  int Nexts();
  int CoveredPolls();
  int Reads();
  // The threads every opener and source call ran on.
  std::set<std::thread::id> Threads();

 private:
  class Source;
  class RefiningSource;

  void note();
  base::Result<std::optional<LiveFrame>> next();
  bool covered();
  LiveChanges changes();
  base::Status read(const exact::Rect& rect, std::span<std::uint8_t> buf);
  void close(std::size_t index);

  base::Clock& clock_;
  std::mutex mu_;
  std::deque<base::Result<FakeSourceSpec>> opens_;            // guarded by mu_
  std::deque<base::Result<std::optional<LiveFrame>>> nexts_;  // guarded by mu_
  bool covered_ = false;                                      // guarded by mu_
  std::deque<LiveChanges> changes_;                           // guarded by mu_
  std::optional<base::Error> read_err_;                       // guarded by mu_
  std::function<void()> starved_;                             // guarded by mu_
  std::vector<std::pair<bool, base::SteadyTime>> opened_;     // guarded by mu_
  std::vector<int> closes_;                                   // guarded by mu_
  int nexts_called_ = 0;                                      // guarded by mu_
  int polls_ = 0;                                             // guarded by mu_
  int reads_ = 0;                                             // guarded by mu_
  std::set<std::thread::id> threads_;                         // guarded by mu_
  std::pair<base::Context, base::CancelFunc> halt_ = base::WithCancel(base::Context::Background());
};

}  // namespace quarn::presentation::testing
