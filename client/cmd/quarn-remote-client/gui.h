// The main thread's GUI: the window toolkit and the loop objects of the
// windows, and the bridge from the application's window tasks (on
// application threads) to them.
//
// Threading: Main runs on the main thread and is the only one to touch the
// toolkit and the loop objects, apart from the toolkit's thread-safe
// Invalidate. Start and NewWindow come from any thread: Start posts the
// creation of the loop object to the main thread and returns; the loop's
// end is reported from the main thread. mu_ guards the posted jobs and the
// stop flag; no job runs and no toolkit call is made under it except
// Invalidate, a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/cmd/quarn-remote-client/ai_login.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/hosted_window.h"
#include "client/cmd/quarn-remote-client/secret_dialog.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

inline const base::Error ErrGuiStopped{"the viewer's windows have stopped"};

class GuiHost final : public WindowRunner, public PromptWindowRunner, public SecretWindowRunner {
 public:
  using StartToolkit = std::function<base::Result<std::unique_ptr<toolkit::Toolkit>>()>;

  // The toolkit starts with the first window, so that runs without one
  // (--fingerprint, a quit lock) never touch the display.
  explicit GuiHost(StartToolkit start = toolkit::Toolkit::Start, WindowHooks hooks = {});
  ~GuiHost() override;
  GuiHost(const GuiHost&) = delete;
  GuiHost& operator=(const GuiHost&) = delete;

  // Main thread: steps the toolkit and runs the posted jobs until `stop` is
  // done; then ends the loops that still run and stops the toolkit. Once.
  // Once the desktop connection is lost the toolkit is no longer stepped:
  // its windows have ended, later ones fail to open, and the thread sleeps
  // until a job or the stop comes.
  void Main(const base::Context& stop);
  // Called on the main thread when the toolkit gets a quit request (not a
  // lost display). Before Main.
  void SetOnQuit(std::function<void()> on_quit) { on_quit_ = std::move(on_quit); }

  // WindowRunner, any thread.
  std::shared_ptr<ToolkitWindow> NewWindow() override;
  // Opens the window's loop object on the main thread; `ended` gets the
  // window task's status once the loop has ended, on the main thread, or
  // ErrGuiStopped when the main thread has left Main.
  void Start(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
             std::function<void(base::Status)> ended) override;
  // PromptWindowRunner, any thread: opens an approval window on the main
  // thread and steps it until it closes. Approval windows are not viewer
  // windows: the application neither counts nor redraws them.
  void RunAILogin(std::shared_ptr<AILoginWindow> prompt) override;
  // Any thread: opens a window of its own on the main thread (starting the
  // toolkit if no window has yet) and steps it until it closes; its
  // Destroyed comes from the main thread, or from here with ErrGuiStopped
  // once the GUI has stopped.
  void RunHosted(std::shared_ptr<HostedWindow> window) override;

  // Main thread, for tests that drive the program's windows: runs after
  // every step of Main.
  void SetAfterStep(std::function<void(GuiHost&)> fn) { after_step_ = std::move(fn); }
  toolkit::Toolkit* CurrentToolkit() { return toolkit_.get(); }
  std::vector<WindowLoop*> Loops();
  // The open approval windows and their OS windows.
  std::vector<std::pair<toolkit::Window*, AILoginWindow*>> Prompts();
  // Every open hosted window and its OS window.
  std::vector<std::pair<toolkit::Window*, HostedWindow*>> Hosted();

 private:
  // The application's handle on an OS window: redraws it while its loop
  // runs, does nothing before and after.
  class HostWindow final : public ToolkitWindow {
   public:
    void Invalidate() override;
    // Main thread.
    void Attach(toolkit::Toolkit* toolkit, std::uint32_t id);
    void Detach() { Attach(nullptr, 0); }

   private:
    std::mutex mu_;  // a leaf: Toolkit::Invalidate takes only its own
    toolkit::Toolkit* toolkit_ = nullptr;
    std::uint32_t id_ = 0;
  };

  using Ended = std::function<void(base::Status)>;

  struct Running {
    std::unique_ptr<WindowLoop> Loop;
    std::shared_ptr<HostWindow> Window;
    Ended OnEnded;
  };

  // An approval window's OS window as its title bar and chrome use it.
  class PromptActions final : public PromptWindowActions {
   public:
    explicit PromptActions(toolkit::Window& w) : w_(w) {}
    void Minimize() override { w_.Minimize(); }
    void SetMaximized(bool maximized) override { w_.SetMaximized(maximized); }
    void Close() override { w_.Close(); }
    void SetMoveHandle(std::optional<toolkit::Rect> area) override { w_.SetMoveHandle(area); }
    // SDL on Wayland can neither place nor raise a window.
    void Centre() override {}
    void Raise() override {}

   private:
    toolkit::Window& w_;
  };
  struct Prompt {
    toolkit::Window* Window = nullptr;
    std::shared_ptr<HostedWindow> State;
    std::unique_ptr<PromptActions> Actions;
    std::shared_ptr<bool> Closed;
  };

  // Queues `job` for the main thread and wakes it; false once stopped.
  bool post(std::function<void()> job);
  void wake();
  // Main thread.
  void open(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window, Ended ended);
  base::Result<toolkit::Toolkit*> toolkit();
  void reap();
  void openPrompt(std::shared_ptr<HostedWindow> prompt);
  void reapPrompts(bool all);

  const StartToolkit start_;
  const WindowHooks hooks_;
  std::function<void()> on_quit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  toolkit::Toolkit* awake_ = nullptr;       // guarded by mu_: the toolkit to wake

  // Main thread only.
  std::unique_ptr<toolkit::Toolkit> toolkit_;
  std::optional<base::Error> toolkit_error_;
  std::vector<Running> running_;
  std::vector<Prompt> prompts_;
  std::function<void(GuiHost&)> after_step_;
};

}  // namespace quarn::remote_client
