// A one-place hand-over of the newest value between a producer and a
// consumer: an offered value replaces the waiting one, which is retired at
// once, so the producer never waits and at most one value is undelivered.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn::viewer {

template <class T>
class LatestSlot {
 public:
  // retire(value, replaced) runs outside the slot's lock for every value that
  // leaves without being taken: replaced by a newer one (true), or refused or
  // dropped by Close (false).
  explicit LatestSlot(std::function<void(T&&, bool)> retire) : retire_(std::move(retire)) {}
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  // False (and the value retired) once the slot is closed.
  bool Offer(T value) {
    std::optional<T> old;
    {
      std::unique_lock lock(mu_);
      if (closed_) {
        lock.unlock();
        retire_(std::move(value), false);
        return false;
      }
      old = std::exchange(waiting_, std::move(value));
    }
    if (old) retire_(std::move(*old), true);
    return true;
  }

  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(waiting_, std::nullopt);
  }

  // Later offers are refused; a waiting value is retired as not replaced.
  void Close() {
    std::optional<T> old;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      old = std::exchange(waiting_, std::nullopt);
    }
    if (old) retire_(std::move(*old), false);
  }

 private:
  std::mutex mu_;
  std::optional<T> waiting_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  const std::function<void(T&&, bool)> retire_;
};

}  // namespace quarn::viewer
