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

GuiHost::GuiHost(StartToolkit start, WindowHooks hooks)
    : start_(std::move(start)), hooks_(std::move(hooks)) {}

GuiHost::~GuiHost() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs.swap(jobs_);
  }
  // Jobs see stopped_ and only report their windows as ended.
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

void GuiHost::Start(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
                    std::function<void(base::Status)> ended) {
  // Shared between the job and this call: a refused post reports here.
  auto report = std::make_shared<Ended>(std::move(ended));
  bool posted = post([this, &app, window, report] {
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      stopped = stopped_;
    }
    if (stopped) {
      (*report)(base::Fail(ErrGuiStopped));
      return;
    }
    open(app, window, std::move(*report));
  });
  if (!posted) (*report)(base::Fail(ErrGuiStopped));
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
  if (on_quit_) toolkit_->SetOnQuit(on_quit_);
  std::lock_guard lock(mu_);
  awake_ = toolkit_.get();
  return toolkit_.get();
}

void GuiHost::open(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
                   Ended ended) {
  auto toolkit = this->toolkit();
  if (!toolkit) {
    ended(base::Fail(toolkit.error()));
    return;
  }
  auto loop = WindowLoop::Open(**toolkit, app, window, hooks_);
  if (!loop) {
    ended(base::Fail(loop.error()));
    return;
  }
  // A record made by another runner has no host window; it is never
  // redrawn from outside then.
  auto host = std::dynamic_pointer_cast<HostWindow>(window->Window());
  if (host) host->Attach(*toolkit, (*loop)->WindowID());
  running_.push_back({std::move(*loop), std::move(host), std::move(ended)});
}

void GuiHost::RunAILogin(std::shared_ptr<AILoginWindow> prompt) { RunHosted(std::move(prompt)); }

void GuiHost::RunHosted(std::shared_ptr<HostedWindow> window) {
  // Refused once the GUI has stopped: the window is never shown.
  const bool posted = post([this, window]() mutable {
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      stopped = stopped_;
    }
    if (stopped) {
      window->Destroyed(ErrGuiStopped);
      return;
    }
    openPrompt(std::move(window));
  });
  if (!posted) window->Destroyed(ErrGuiStopped);
}

void GuiHost::openPrompt(std::shared_ptr<HostedWindow> prompt) {
  auto toolkit = this->toolkit();
  if (!toolkit) {
    prompt->Destroyed(toolkit.error());
    return;
  }
  auto opened = (*toolkit)->Open(prompt->Options());
  if (!opened) {
    prompt->Destroyed(opened.error());
    return;
  }
  toolkit::Window* w = *opened;
  Prompt p{w, prompt, std::make_unique<PromptActions>(*w), std::make_shared<bool>(false)};
  PromptActions* actions = p.Actions.get();
  HostedWindow* state = prompt.get();
  w->SetOnConfigure(
      [state](toolkit::Window&, const toolkit::Configuration& c) { state->Configured(c); });
  w->SetOnView([state, actions](toolkit::Window&, const toolkit::ViewEvent& view) {
    state->Viewed(view, *actions);
  });
  w->SetLayout([state, actions](toolkit::Window& window, const toolkit::FrameInfo& frame) {
    state->Step(HostedFrame{*actions, frame, window.KeyEvents()});
  });
  w->SetOnClose([closed = p.Closed](toolkit::Window&) { *closed = true; });
  state->Opened([tk = *toolkit, id = w->ID()] { tk->Invalidate(id); },
                [tk = *toolkit, id = w->ID()](toolkit::TimePoint at) { tk->RedrawAt(id, at); });
  prompts_.push_back(std::move(p));
}

void GuiHost::reapPrompts(bool all) {
  for (auto it = prompts_.begin(); it != prompts_.end();) {
    if (!all && !*it->Closed) {
      ++it;
      continue;
    }
    std::shared_ptr<HostedWindow> state = it->State;
    // The context watch goes first: it redraws through the toolkit.
    state->Destroyed(std::nullopt);
    if (toolkit_) toolkit_->Destroy(it->Window);
    it = prompts_.erase(it);
  }
}

std::vector<WindowLoop*> GuiHost::Loops() {
  std::vector<WindowLoop*> out;
  for (Running& r : running_) out.push_back(r.Loop.get());
  return out;
}

std::vector<std::pair<toolkit::Window*, AILoginWindow*>> GuiHost::Prompts() {
  std::vector<std::pair<toolkit::Window*, AILoginWindow*>> out;
  for (Prompt& p : prompts_) {
    if (auto* login = dynamic_cast<AILoginWindow*>(p.State.get())) {
      out.emplace_back(p.Window, login);
    }
  }
  return out;
}

std::vector<std::pair<toolkit::Window*, HostedWindow*>> GuiHost::Hosted() {
  std::vector<std::pair<toolkit::Window*, HostedWindow*>> out;
  for (Prompt& p : prompts_) out.emplace_back(p.Window, p.State.get());
  return out;
}

void GuiHost::reap() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->Loop->Ended()) {
      ++it;
      continue;
    }
    base::Status result = it->Loop->Result();
    if (it->Window) it->Window->Detach();
    Ended ended = std::move(it->OnEnded);
    it = running_.erase(it);  // the loop object goes here, after its step
    ended(std::move(result));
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
    if (toolkit_ && !toolkit_->DisplayLost()) {
      toolkit_->Step(std::chrono::steady_clock::now() + kIdleStep);
      reap();
      reapPrompts(false);
      if (after_step_) after_step_(*this);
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
  for (auto& job : jobs) job();  // each reports its window as ended
  // Loops still running when the process ends are ended without their
  // windows' steps; their tasks learn it through ErrGuiStopped.
  std::vector<Running> running = std::move(running_);
  running_.clear();
  for (auto& r : running) {
    if (r.Window) r.Window->Detach();
    r.Loop.reset();
    r.OnEnded(base::Fail(ErrGuiStopped));
  }
  reapPrompts(true);
  {
    std::lock_guard lock(mu_);
    awake_ = nullptr;
  }
  toolkit_.reset();
}

}  // namespace quarn::remote_client
