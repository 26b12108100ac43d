// A bounded, closable queue between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::base {

enum class SendResult { kSent, kFull, kClosed };

template <class T>
class Chan {
 public:
  // A capacity below one is taken as one.
  explicit Chan(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v unless the channel is full or closed; never blocks.
  SendResult TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return SendResult::kClosed;
    if (items_.size() >= capacity_) return SendResult::kFull;
    items_.push_back(std::move(v));
    notify();
    return SendResult::kSent;
  }

  // Queues v, dropping the oldest queued value when full: a capacity-one
  // channel then always holds the newest value. False when closed.
  bool SendNewest(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) items_.pop_front();
    items_.push_back(std::move(v));
    notify();
    return true;
  }

  // Blocks while full. ErrChanClosed when closed, the context's error when it
  // ends first.
  Status Send(const Context& ctx, T v) {
    OnDoneGuard wake(ctx, [this] { wakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_) return Fail(ErrChanClosed);
    if (items_.size() >= capacity_) return Fail(*ctx.Err());
    items_.push_back(std::move(v));
    notify();
    return Ok();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Blocks until a value arrives. Queued values are still delivered after
  // Close; then ErrChanClosed. The context's error when it ends first.
  Result<T> Recv(const Context& ctx) { return recv(ctx, std::nullopt); }

  // As Recv, with ErrTimeout once `deadline` passes.
  Result<T> RecvUntil(const Context& ctx, SteadyTime deadline) { return recv(ctx, deadline); }
  Result<T> RecvFor(const Context& ctx, std::chrono::nanoseconds d) {
    return recv(ctx, std::chrono::steady_clock::now() + d);
  }

  // Later sends fail; receivers drain what is queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notify();
  }

  // Calls `wake` whenever a value arrives or the channel closes, under the
  // channel's lock: it must only take note (WaitAny's wake does). Unwatch
  // returns once it no longer runs.
  std::uint64_t Watch(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    watchers_.emplace(++next_watcher_, std::move(wake));
    return next_watcher_;
  }
  void Unwatch(std::uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.erase(id);
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  void wakeAll() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // With mu_ held.
  void notify() {
    cv_.notify_all();
    for (auto& entry : watchers_) entry.second();
  }

  Result<T> recv(const Context& ctx, std::optional<SteadyTime> deadline) {
    OnDoneGuard wake(ctx, [this] { wakeAll(); });
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Done(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return Fail(ErrTimeout);
    } else {
      cv_.wait(lock, ready);
    }
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (closed_) return Fail(ErrChanClosed);
    return Fail(*ctx.Err());
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t next_watcher_ = 0;
};

}  // namespace quarn::base
