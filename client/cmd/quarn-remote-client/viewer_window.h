// One OS window of the viewer as the application keeps it: what it connects
// to, the two interfaces through which the application reaches OS windows
// and window tasks, and the record a window shares with its dial task and its
// window task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/cmd/quarn-remote-client/dial.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/preferences/recent_computers.h"

namespace quarn::remote_client {

class ViewerApplication;
class ViewerWindow;

// What a session window connects to.
struct ConnectionTarget {
  // Dial address: a normalised "host:port", a relay address ("relay:" and the
  // agent's 64-hex key, optionally "@" and a relay ID), or a discovered
  // endpoint.
  std::string Address{};
  // What the user chose: the same address, a discovered service identity
  // ("service:name", optionally "outside:" first) or "relay:" and the key.
  std::string Identity{};
  // The name shown to the remote user.
  std::string ControllerName{};
  // "abc-def" when the computer was reached by its Helvo ID, else empty.
  std::string HelvoID{};

  bool operator==(const ConnectionTarget&) const = default;
};

// A dial reached a computer that another window already shows. The owner
// may have closed meanwhile.
struct ExistingWindowError {
  std::weak_ptr<ViewerWindow> Owner;
  std::string Message() const { return "computer already has a viewer window"; }
};
base::Error NewExistingWindowError(const std::shared_ptr<ViewerWindow>& owner);

// The OS window of a window record, as the application uses it.
class ToolkitWindow {
 public:
  virtual ~ToolkitWindow() = default;
  // Asks the window to draw again, which wakes its loop. Any thread; must
  // not block and must not call back into the application.
  virtual void Invalidate() = 0;
};

// Makes OS windows and runs window tasks. The window task itself lives
// elsewhere; tests give a fake.
class WindowRunner {
 public:
  virtual ~WindowRunner() = default;
  // A new OS window, not shown yet, for a record being made; null is fine
  // (a record without OS window is never asked to redraw).
  virtual std::shared_ptr<ToolkitWindow> NewWindow() = 0;
  // Starts the window task, which shows the window and runs it until it
  // ends (its context ends, or the user closes it), and returns at once;
  // `ended` runs once, on any thread, with the task's status when it has
  // ended. No thread waits for the task meanwhile. A session window takes
  // its first dial's hand-over with TakeHandover.
  virtual void Start(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
                     std::function<void(base::Status)> ended) = 0;
};

// One OS window: the Computers window or a session window. Shared by the
// application, its dial task and its window task.
class ViewerWindow {
 public:
  ViewerWindow(std::shared_ptr<ToolkitWindow> window, ConnectionTarget target, std::string manual,
               bool diagnostic, bool computers);
  // Ends the window's context.
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // Set at creation, never changed.
  const std::shared_ptr<ToolkitWindow>& Window() const { return window_; }
  // Lives until the window is closed; ends the dial task and the window
  // task.
  const base::Context& Context() const { return ctx_; }
  void Cancel() const { cancel_(); }
  // Asks the window task to close the window as the user would (its
  // closing event leaves the session first), and wakes it. Any thread.
  void RequestClose();
  bool CloseRequested() const { return close_requested_.load(); }
  bool Computers() const { return computers_; }
  bool Diagnostic() const { return diagnostic_; }
  const ConnectionTarget& Target() const { return target_; }

  // The address the user typed for this window, taken once (left empty).
  std::string TakeManual();
  // The remote desktop has been shown once.
  bool Connected() const { return connected_.load(); }
  // The window's session ended or a new one starts: the desktop is no
  // longer shown. The window task only; under the record's lock, as the
  // application's DesktopReady sets it, so a typed address is either
  // recorded before the change or kept for the next shown desktop.
  void MarkDisconnected();

  // The first dial's hand-over (its session with its peer and pinger, or
  // its error), set by the dial task before the window starts and taken
  // once by the window.
  void SetHandover(Handover handover);
  std::optional<Handover> TakeHandover();
  // The session identity of the first session ("key:" and the agent's key
  // fingerprint), or of the session the window attached since.
  std::string Peer() const;
  void SetPeer(std::string peer);

  // Focus hand-over: a window this window must bring to the front, and the
  // activation token handed to this window. Each is taken once.
  void SetFocusTarget(const std::shared_ptr<ViewerWindow>& target);
  std::shared_ptr<ViewerWindow> TakeFocusTarget();
  void SetActivation(std::string token);
  std::optional<std::string> TakeActivation();
  // Native handle; this platform never sets it.
  std::uintptr_t Hwnd() const { return hwnd_.load(); }

  // The record stored in the recent computers when the address is recorded.
  std::optional<preferences::RecentComputer> Recent() const;
  void SetRecent(preferences::RecentComputer recent);

 private:
  friend class ViewerApplication;

  const std::shared_ptr<ToolkitWindow> window_;
  const ConnectionTarget target_;
  const bool diagnostic_;
  const bool computers_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  bool started_ = false;  // guarded by the application's lock
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> connected_{false};  // changes, both ways, only under mu_
  std::atomic<std::uintptr_t> hwnd_{0};

  mutable std::mutex mu_;  // the typed address, the hand-over and focus fields
  std::string manual_;
  std::optional<Handover> handover_;
  std::string peer_;
  std::weak_ptr<ViewerWindow> focus_target_;
  std::optional<std::string> activation_;
  std::optional<preferences::RecentComputer> recent_;
};

}  // namespace quarn::remote_client
