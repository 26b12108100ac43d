#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::base {

// ---------------------------------------------------------------------------
// Timer thread: one per process, started on first use.

namespace {

class TimerService final : public internal_timer::Queue {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  std::uint64_t Add(SteadyTime when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++next_id_;
    entries_.emplace(Key{when, id}, std::move(fn));
    ids_.emplace(id, when);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_all();
    return id;
  }

  bool Remove(std::uint64_t id) override {
    std::unique_lock lock(mu_);
    auto it = ids_.find(id);
    if (it != ids_.end()) {
      entries_.erase(Key{it->second, id});
      ids_.erase(it);
      return true;
    }
    // Fired or firing: wait for a running callback unless we are inside it.
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      done_cv_.wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      thread_.request_stop();
      cv_.notify_all();
    }
  }

 private:
  struct Key {
    SteadyTime when;
    std::uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.when > std::chrono::steady_clock::now()) {
        // A copy: the entry may be removed while this thread waits.
        SteadyTime when = first->first.when;
        cv_.wait_until(lock, when);
        continue;
      }
      std::uint64_t id = first->first.id;
      std::function<void()> fn = std::move(first->second);
      entries_.erase(first);
      ids_.erase(id);
      running_ = id;
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::map<Key, std::function<void()>> entries_;
  std::map<std::uint64_t, SteadyTime> ids_;
  std::uint64_t next_id_ = 0;
  std::uint64_t running_ = 0;
  std::jthread thread_;
};

}  // namespace

Timer::Timer(SteadyTime when, std::function<void()> fn)
    : queue_(&TimerService::Get()), id_(TimerService::Get().Add(when, std::move(fn))) {}

Timer::Timer(Timer&& o) noexcept
    : queue_(std::exchange(o.queue_, nullptr)), id_(std::exchange(o.id_, 0)) {}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    queue_ = std::exchange(o.queue_, nullptr);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  return std::exchange(queue_, nullptr)->Remove(std::exchange(id_, 0));
}

// ---------------------------------------------------------------------------
// Context state.

namespace internal_context {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable callback_cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::map<Context::CallbackId, std::function<void()>> callbacks;
  Context::CallbackId next_id = 0;
  Context::CallbackId running = 0;
  std::thread::id running_thread;
  bool never_done = false;

  // Link to the parent, removed when this context ends first.
  std::shared_ptr<State> parent;
  Context::CallbackId parent_callback = 0;
  Timer deadline_timer;

  void Cancel(const Error& cause);
};

void State::Cancel(const Error& cause) {
  std::shared_ptr<State> p;
  Context::CallbackId pid = 0;
  Timer timer;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = cause;
    p = std::move(parent);
    pid = parent_callback;
    timer = std::move(deadline_timer);
    cv.notify_all();
  }
  timer.Stop();
  // Callbacks leave the map one at a time as they start, so Forget always
  // finds a callback either still in the map or marked running, and never
  // returns while it is about to run.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) break;
      auto first = callbacks.begin();
      running = first->first;
      running_thread = std::this_thread::get_id();
      fn = std::move(first->second);
      callbacks.erase(first);
    }
    fn();
    {
      std::lock_guard lock(mu);
      running = 0;
      callback_cv.notify_all();
    }
  }
  if (p && pid != 0) {
    // Unhook from the parent so long-lived parents do not collect callbacks.
    Context::CallbackId id = pid;
    std::unique_lock lock(p->mu);
    p->callbacks.erase(id);
  }
}

}  // namespace internal_context

using internal_context::State;

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->never_done = true;
    return s;
  }();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool Context::WaitUntil(SteadyTime until) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, until, [&] { return s_->done; });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      CallbackId id = ++s_->next_id;
      if (!s_->never_done) s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::Forget(CallbackId id) const {
  if (id == 0) return false;
  std::unique_lock lock(s_->mu);
  if (s_->callbacks.erase(id) > 0) return true;
  if (s_->never_done) return true;
  if (s_->running == id && s_->running_thread != std::this_thread::get_id()) {
    s_->callback_cv.wait(lock, [&] { return s_->running != id; });
  }
  return false;
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(ErrCanceled);
}

void CancelFunc::Cancel(const Error& cause) const {
  if (s_) s_->Cancel(cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lock(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  std::weak_ptr<State> weak = s;
  Context::CallbackId id = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.s_)] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child) return;
    std::optional<Error> cause;
    if (p) {
      std::lock_guard lock(p->mu);
      cause = p->err;
    }
    child->Cancel(cause.value_or(ErrCanceled));
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->done && id != 0 && !parent.s_->never_done) {
      s->parent = parent.s_;
      s->parent_callback = id;
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  bool expired = false;
  {
    std::lock_guard lock(s->mu);
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
    s->deadline = deadline;
    if (s->done) return {ctx, cancel};
    if (deadline <= std::chrono::steady_clock::now()) {
      expired = true;
    } else {
      std::weak_ptr<State> weak = s;
      s->deadline_timer = Timer(deadline, [weak] {
        if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded);
      });
    }
  }
  if (expired) s->Cancel(ErrDeadlineExceeded);
  return {ctx, cancel};
}

}  // namespace quarn::base
