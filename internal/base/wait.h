// Waiting for the first of several sources: a context that ends, a value on a
// channel, a command handed over through a rendezvous. A thread that must
// react to whichever comes first (a timer, an answer, a command, the end of
// its job) waits once for all of them instead of polling each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"

namespace quarn::base {

// One source a WaitAny watches.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Takes what the source holds for the waiter, without blocking; true when
  // there was something (a value, an ended context).
  virtual bool TryTake() = 0;
  // Registers `wake`, called from any thread whenever TryTake may succeed;
  // it only takes note. Unwatch returns once `wake` no longer runs.
  virtual std::uint64_t Watch(std::function<void()> wake) = 0;
  virtual void Unwatch(std::uint64_t id) = 0;
};

// Waits until one of the sources has something, takes it and returns the
// source's index. Sources are tried in the order given, so the first of
// several ready ones wins. A null source is never ready.
std::size_t WaitAny(std::span<Waitable* const> sources);
inline std::size_t WaitAny(std::initializer_list<Waitable*> sources) {
  return WaitAny(std::span<Waitable* const>(sources.begin(), sources.size()));
}

// Ready once the context has ended.
class DoneOf final : public Waitable {
 public:
  explicit DoneOf(Context ctx) : ctx_(std::move(ctx)) {}
  bool TryTake() override { return ctx_.Done(); }
  std::uint64_t Watch(std::function<void()> wake) override { return ctx_.OnDone(std::move(wake)); }
  void Unwatch(std::uint64_t id) override { ctx_.Forget(id); }

 private:
  Context ctx_;
};

// A value handed from one thread to another that counts as delivered only
// when a receiver takes it (a channel without a buffer). Senders queue up in
// order.
template <class T>
class Rendezvous {
 public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Offers v and waits until a receiver takes it (nullopt) or one of `stop`
  // is ready first (its index; v was withdrawn and nobody has it). The
  // sources in `stop` must not lose anything by being tried (contexts).
  std::optional<std::size_t> Send(T v, std::initializer_list<Waitable*> stop) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++next_offer_;
      offers_.push_back(Offer{id, std::move(v)});
      for (auto& entry : receivers_) entry.second();
    }
    TakenOf taken(*this, id);
    std::vector<Waitable*> sources{&taken};
    sources.insert(sources.end(), stop.begin(), stop.end());
    const std::size_t got = WaitAny(sources);
    if (got == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    for (auto it = offers_.begin(); it != offers_.end(); ++it) {
      if (it->ID == id) {
        offers_.erase(it);
        return got - 1;
      }
    }
    return std::nullopt;  // taken just before the withdrawal
  }

  // The oldest offer, taken; nullopt when none waits.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (offers_.empty()) return std::nullopt;
    T v = std::move(offers_.front().Value);
    offers_.pop_front();
    for (auto& entry : takers_) entry.second();
    return v;
  }

  // Receivers' wake: an offer arrived (same contract as Waitable::Watch).
  std::uint64_t Watch(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    receivers_.emplace(++next_watcher_, std::move(wake));
    return next_watcher_;
  }
  void Unwatch(std::uint64_t id) {
    std::lock_guard lock(mu_);
    receivers_.erase(id);
  }

 private:
  struct Offer {
    std::uint64_t ID = 0;
    T Value;
  };
  // Ready once the offer `id` has left the queue.
  class TakenOf final : public Waitable {
   public:
    TakenOf(Rendezvous& r, std::uint64_t id) : r_(r), id_(id) {}
    bool TryTake() override {
      std::lock_guard lock(r_.mu_);
      for (const Offer& o : r_.offers_) {
        if (o.ID == id_) return false;
      }
      return true;
    }
    std::uint64_t Watch(std::function<void()> wake) override {
      std::lock_guard lock(r_.mu_);
      r_.takers_.emplace(++r_.next_watcher_, std::move(wake));
      return r_.next_watcher_;
    }
    void Unwatch(std::uint64_t id) override {
      std::lock_guard lock(r_.mu_);
      r_.takers_.erase(id);
    }

   private:
    Rendezvous& r_;
    std::uint64_t id_;
  };

  std::mutex mu_;
  std::deque<Offer> offers_;
  std::map<std::uint64_t, std::function<void()>> receivers_;
  std::map<std::uint64_t, std::function<void()>> takers_;
  std::uint64_t next_offer_ = 0;
  std::uint64_t next_watcher_ = 0;
};

// Ready when a value can be taken from a Chan or a Rendezvous; the value
// taken is in Value. A closed and drained Chan is ready too, with no value.
template <class C>
class RecvOf final : public Waitable {
 public:
  explicit RecvOf(C& ch) : ch_(ch) {}
  bool TryTake() override {
    Value = ch_.TryRecv();
    if (Value) return true;
    if constexpr (requires { ch_.Closed(); }) {
      if (ch_.Closed()) {
        Value = ch_.TryRecv();
        return true;
      }
    }
    return false;
  }
  std::uint64_t Watch(std::function<void()> wake) override { return ch_.Watch(std::move(wake)); }
  void Unwatch(std::uint64_t id) override { ch_.Unwatch(id); }

  decltype(std::declval<C&>().TryRecv()) Value;

 private:
  C& ch_;
};

}  // namespace quarn::base
