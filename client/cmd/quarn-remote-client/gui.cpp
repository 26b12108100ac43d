#include "client/cmd/quarn-remote-client/gui.h"

#include <chrono>
#include <utility>

namespace quarn::remote_client {

namespace {

// How long the main thread sleeps in the toolkit at most; posted jobs and
// the stop wake it at once, this only bounds a lost wake-up.
constexpr std::chrono::seconds kIdleStep{1};

// Toolkit::Invalidate of an ID no window has only wakes the event wait.
constexpr std::uint32_t kNoWindow = 0;

}  // namespace

void GuiHost::HostWindow::Invalidate() {
  std::lock_guard lock(mu_);
  if (toolkit_ != nullptr) toolkit_->Invalidate(id_);
}

void GuiHost::HostWindow::Attach(toolkit::Toolkit* toolkit, std::uint32_t id) {
  std::lock_guard lock(mu_);
  toolkit_ = toolkit;
  id_ = id;
}

void GuiHost::Task::Finish(base::Status result) {
  {
    std::lock_guard lock(Mu);
    if (Done) return;
    Done = true;
    Result = std::move(result);
  }
  Cv.notify_all();
}

base::Status GuiHost::Task::Wait() {
  std::unique_lock lock(Mu);
  Cv.wait(lock, [this] { return Done; });
  return Result;
}

GuiHost::GuiHost(StartToolkit start, WindowHooks hooks)
    : start_(std::move(start)), hooks_(std::move(hooks)) {}

GuiHost::~GuiHost() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs.swap(jobs_);
  }
  // Jobs see stopped_ and only release their waiters.
  for (auto& job : jobs) job();
}

std::shared_ptr<ToolkitWindow> GuiHost::NewWindow() { return std::make_shared<HostWindow>(); }

bool GuiHost::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
  }
  wake();
  return true;
}

void GuiHost::wake() {
  {
    std::lock_guard lock(mu_);
    if (awake_ != nullptr) awake_->Invalidate(kNoWindow);
  }
  cv_.notify_all();
}

base::Status GuiHost::Run(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window) {
  auto task = std::make_shared<Task>();
  bool posted = post([this, &app, window, task] {
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      stopped = stopped_;
    }
    if (stopped) {
      task->Finish(base::Fail(ErrGuiStopped));
      return;
    }
    open(app, window, task);
  });
  if (!posted) return base::Fail(ErrGuiStopped);
  return task->Wait();
}

base::Result<toolkit::Toolkit*> GuiHost::toolkit() {
  if (toolkit_) return toolkit_.get();
  // A failed start is not tried again: every window would fail the same.
  if (toolkit_error_) return base::Fail(*toolkit_error_);
  auto started = start_();
  if (!started) {
    toolkit_error_ = started.error();
    return base::Fail(started.error());
  }
  toolkit_ = std::move(*started);
  std::lock_guard lock(mu_);
  awake_ = toolkit_.get();
  return toolkit_.get();
}

void GuiHost::open(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
                   const std::shared_ptr<Task>& task) {
  auto toolkit = this->toolkit();
  if (!toolkit) {
    task->Finish(base::Fail(toolkit.error()));
    return;
  }
  auto loop = WindowLoop::Open(**toolkit, app, window, hooks_);
  if (!loop) {
    task->Finish(base::Fail(loop.error()));
    return;
  }
  // A record made by another runner has no host window; it is never
  // redrawn from outside then.
  auto host = std::dynamic_pointer_cast<HostWindow>(window->Window());
  if (host) host->Attach(*toolkit, (*loop)->WindowID());
  running_.push_back({std::move(*loop), std::move(host), task});
}

void GuiHost::reap() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->Loop->Ended()) {
      ++it;
      continue;
    }
    base::Status result = it->Loop->Result();
    if (it->Window) it->Window->Detach();
    std::shared_ptr<Task> waiter = it->Waiter;
    it = running_.erase(it);  // the loop object goes here, after its step
    waiter->Finish(std::move(result));
  }
}

void GuiHost::Main(const base::Context& stop) {
  base::OnDoneGuard on_stop(stop, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
  });
  for (;;) {
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
      stopping = stopping_;
    }
    if (stopping) break;
    for (auto& job : jobs) job();
    reap();
    if (toolkit_) {
      toolkit_->Step(std::chrono::steady_clock::now() + kIdleStep);
      reap();
      continue;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
  }

  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();  // each releases its waiter
  // Loops still running when the process ends are ended without their
  // windows' steps; their tasks learn it through ErrGuiStopped.
  for (auto& running : running_) {
    if (running.Window) running.Window->Detach();
    running.Loop.reset();
    running.Waiter->Finish(base::Fail(ErrGuiStopped));
  }
  running_.clear();
  {
    std::lock_guard lock(mu_);
    awake_ = nullptr;
  }
  toolkit_.reset();
}

}  // namespace quarn::remote_client
