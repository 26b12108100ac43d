// How many unacknowledged bytes a link may have in flight at normal
// priority: the window grows while acknowledgements come back within 5 ms of
// the quickest recent round trip and halves, at most once per round trip,
// when they come later. Owned by the link's sending task; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "internal/base/context.h"

namespace quarn::quarnsync {

inline constexpr std::int64_t kMinWindow = 16384;
inline constexpr std::int64_t kMaxWindow = 4194304;
// The window grows by this divided by itself on each quick acknowledgement.
inline constexpr std::int64_t kGrowth = 268435456;
inline constexpr std::chrono::milliseconds kDelayThreshold{5};
inline constexpr std::chrono::seconds kBucketLength{10};
inline constexpr std::size_t kBuckets = 12;

class Pacer {
 public:
  // A window other than 0 takes the place of the first file's 16384 (for
  // tests that start from a given window).
  explicit Pacer(std::int64_t window = 0) : window_(window) {}

  // Starts a file: nothing sent or acknowledged, no marks. The window keeps
  // its value from earlier files (kMinWindow on the first).
  void StartFile();
  // A chunk of `length` bytes went out at `at`.
  void Sent(std::int64_t length, base::SteadyTime at);
  // The other end acknowledged `offset` bytes of the file (status 0).
  void Ack(std::int64_t offset, base::SteadyTime now);
  // Records a round trip and returns the smallest of the recent ones.
  std::chrono::nanoseconds Base(std::chrono::nanoseconds rtt, base::SteadyTime now);

  std::int64_t Window() const { return window_; }
  std::int64_t SentBytes() const { return sent_; }
  std::int64_t Acked() const { return acked_; }
  std::int64_t InFlight() const { return sent_ - acked_; }

 private:
  struct Mark {
    std::int64_t End;
    base::SteadyTime At;
  };
  struct Bucket {
    base::SteadyTime Start;
    std::chrono::nanoseconds Min;
  };

  std::int64_t window_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t acked_ = 0;
  std::deque<Mark> marks_;
  std::deque<Bucket> buckets_;
  std::optional<base::SteadyTime> last_halving_;
};

}  // namespace quarn::quarnsync
