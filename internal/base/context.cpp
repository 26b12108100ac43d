/*
 * Runs timers on one background thread and builds cancellable contexts on them. Handles share a
 * mutex-guarded State, which ends once, with the first cause given. Ending it wakes waiters, stops
 * its deadline timer and runs its callbacks in the cancelling thread. A child registers such a
 * callback with its parent, so cancellation travels down the tree, and it unhooks itself when it
 * ends first. User callbacks run with no lock held here, so they may call back into timers and
 * contexts.
 */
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

// Keeps timers ordered by time, then by id, so equal times fire in the order they were added. The
// second map finds an entry's time from its id for removal.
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
      // The new thread blocks on mu_ until Add returns, so thread_ is assigned before run reads
      // the queue.
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    // The new timer may be due before the one the thread is waiting for.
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

  // Stopping under the lock keeps the notify from falling between the loop's stop check and its
  // wait. thread_ is declared last, so it is destroyed and joined first, while the maps and mutex
  // still exist.
  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      thread_.request_stop();
      cv_.notify_all();
    }
  }

 private:
  struct Key {
    SteadyTime When;
    std::uint64_t ID;
    bool operator<(const Key& o) const { return When != o.When ? When < o.When : ID < o.ID; }
  };

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.When > std::chrono::steady_clock::now()) {
        // A copy: the entry may be removed while this thread waits.
        SteadyTime when = first->first.When;
        cv_.wait_until(lock, when);
        // Starts over after each wake, since an earlier timer may have been added or this one
        // removed.
        continue;
      }
      std::uint64_t id = first->first.ID;
      std::function<void()> fn = std::move(first->second);
      entries_.erase(first);
      ids_.erase(id);
      // Set before unlocking, so Remove sees the timer as queued or running. Ids start at 1, which
      // leaves 0 to mean none.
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
    // Otherwise the old timer would stay armed with no handle left to stop it. This may wait for
    // its running callback.
    Stop();
    queue_ = std::exchange(o.queue_, nullptr);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// True only if the callback was prevented from running. Both fields are cleared, so a second call
// returns false.
bool Timer::Stop() {
  if (id_ == 0) return false;
  return std::exchange(queue_, nullptr)->Remove(std::exchange(id_, 0));
}

// ---------------------------------------------------------------------------
// Context state.

namespace internal_context {

// Mu guards the fields. Cv signals the end of the context, CallbackCv the end of one callback.
struct State {
  std::mutex Mu;
  std::condition_variable Cv;
  std::condition_variable CallbackCv;
  bool Done = false;
  std::optional<Error> Err;
  std::optional<SteadyTime> Deadline;
  std::map<Context::CallbackId, std::function<void()>> Callbacks;
  Context::CallbackId NextID = 0;
  Context::CallbackId Running = 0;
  std::thread::id RunningThread;
  bool NeverDone = false;

  // Link to the parent, removed when this context ends first.
  std::shared_ptr<State> Parent;
  Context::CallbackId ParentCallback = 0;
  Timer DeadlineTimer;

  void Cancel(const Error& cause);
};

void State::Cancel(const Error& cause) {
  std::shared_ptr<State> p;
  Context::CallbackId pid = 0;
  Timer timer;
  {
    std::lock_guard lock(Mu);
    // The first cause stands, and later calls do nothing.
    if (Done) return;
    Done = true;
    Err = cause;
    // Moved out so that the timer and the parent can be handled after Mu is released.
    p = std::move(Parent);
    pid = ParentCallback;
    timer = std::move(DeadlineTimer);
    Cv.notify_all();
  }
  // Stop may wait for a running deadline callback, which itself calls Cancel and needs Mu, so
  // holding Mu here could deadlock.
  timer.Stop();
  // Callbacks leave the map one at a time as they start, so Forget always
  // finds a callback either still in the map or marked running, and never
  // returns while it is about to run.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(Mu);
      if (Callbacks.empty()) break;
      auto first = Callbacks.begin();
      Running = first->first;
      RunningThread = std::this_thread::get_id();
      fn = std::move(first->second);
      Callbacks.erase(first);
    }
    fn();
    {
      std::lock_guard lock(Mu);
      Running = 0;
      CallbackCv.notify_all();
    }
  }
  if (p && pid != 0) {
    // Unhook from the parent so long-lived parents do not collect callbacks.
    Context::CallbackId id = pid;
    std::unique_lock lock(p->Mu);
    // A plain erase does not wait if the parent is already running this callback, which will find
    // the child done and return.
    p->Callbacks.erase(id);
  }
}

}  // namespace internal_context

using internal_context::State;

Context Context::Background() {
  static const std::shared_ptr<State> kBackground = [] {
    auto s = std::make_shared<State>();
    // Background never ends, so OnDone can drop callbacks instead of gathering them for the life
    // of the process.
    s->NeverDone = true;
    return s;
  }();
  return Context(kBackground);
}

bool Context::Done() const {
  std::lock_guard lock(s_->Mu);
  return s_->Done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->Mu);
  return s_->Err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(s_->Mu);
  return s_->Deadline;
}

void Context::Wait() const {
  std::unique_lock lock(s_->Mu);
  s_->Cv.wait(lock, [&] { return s_->Done; });
}

bool Context::WaitUntil(SteadyTime until) const {
  std::unique_lock lock(s_->Mu);
  return s_->Cv.wait_until(lock, until, [&] { return s_->Done; });
}

// Returns 0 if the context has already ended, after running fn in the calling thread. Otherwise fn
// runs in the thread that cancels.
Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->Mu);
    if (!s_->Done) {
      CallbackId id = ++s_->NextID;
      if (!s_->NeverDone) s_->Callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

std::size_t Context::Pending() const {
  std::lock_guard lock(s_->Mu);
  return s_->Callbacks.size();
}

// True means the callback will not run. False means it has run, or is running in this very thread;
// a run in another thread is waited for.
bool Context::Forget(CallbackId id) const {
  if (id == 0) return false;
  std::unique_lock lock(s_->Mu);
  if (s_->Callbacks.erase(id) > 0) return true;
  if (s_->NeverDone) return true;
  if (s_->Running == id && s_->RunningThread != std::this_thread::get_id()) {
    s_->CallbackCv.wait(lock, [&] { return s_->Running != id; });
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
    std::lock_guard lock(parent.s_->Mu);
    s->Deadline = parent.s_->Deadline;
  }
  std::weak_ptr<State> weak = s;
  // Weak references keep a long-lived parent from holding its children alive. The parent sets Err
  // before it runs callbacks, so the child receives the same cause.
  Context::CallbackId id = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.s_)] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child) return;
    std::optional<Error> cause;
    if (p) {
      std::lock_guard lock(p->Mu);
      cause = p->Err;
    }
    child->Cancel(cause.value_or(ErrCanceled));
  });
  {
    std::lock_guard lock(s->Mu);
    // If the parent had already ended, OnDone cancelled the child on the spot and there is nothing
    // to unhook.
    if (!s->Done && id != 0 && !parent.s_->NeverDone) {
      s->Parent = parent.s_;
      s->ParentCallback = id;
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  bool expired = false;
  {
    std::lock_guard lock(s->Mu);
    // An inherited deadline that is no later already applies: under a parent ending in 5s, a
    // request for 10s stays at 5s and needs no timer of its own.
    if (s->Deadline && *s->Deadline <= deadline) return {ctx, cancel};
    s->Deadline = deadline;
    if (s->Done) return {ctx, cancel};
    if (deadline <= std::chrono::steady_clock::now()) {
      // Only noted here, because Cancel locks Mu itself.
      expired = true;
    } else {
      std::weak_ptr<State> weak = s;
      // Should the timer fire at once, its Cancel waits for Mu and so finds DeadlineTimer already
      // stored. The weak reference lets an abandoned context go before its deadline.
      s->DeadlineTimer = Timer(deadline, [weak] {
        if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded);
      });
    }
  }
  if (expired) s->Cancel(ErrDeadlineExceeded);
  return {ctx, cancel};
}

}  // namespace quarn::base
