// The window task: one loop object per OS window (the Computers window and
// each session window), created and stepped on the main thread. It owns the
// window's whole state, LinuxViewer, and is its only reader and writer.
//
// The toolkit steps every window on the main thread; this object handles the
// events of its own window there: the frame (poll, layout, render, commit),
// configuration, view and closing, and then ends the task by destroying the
// OS window. Background work reaches it only through channels of capacity
// one and the toolkit's thread-safe redraw. Nothing here waits on the
// network: a session ends on an application task.
//
// Use (main thread):
//   auto loop = WindowLoop::Open(toolkit, app, window);  // set-up
//   loop->SetOnEnd([&] { ... });  // runs inside a toolkit step
//   ... toolkit.Step(...) until loop->Ended() ...
//   status = loop->Result();      // the window task's error
//   loop.reset();                 // after the step that ended it
// The toolkit outlives every loop object; the application outlives them too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/graphics.h"
#include "client/cmd/quarn-remote-client/input_timing.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/placement.h"
#include "client/cmd/quarn-remote-client/software_picture.h"
#include "client/cmd/quarn-remote-client/ui/toolkit.h"
#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/frame.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/exact/geometry.h"
#include "internal/proto/message.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {

inline constexpr std::string_view kChooseComputer = "Choose a computer or enter an address.";
inline constexpr std::string_view kComputersTitle = "Quarn Zirare — Computers";
inline constexpr int kWindowWidthDp = 1200;
inline constexpr int kWindowHeightDp = 800;
inline constexpr int kWindowMinWidthDp = 760;
inline constexpr int kWindowMinHeightDp = 520;
// A timed status line stays this long.
inline constexpr std::chrono::seconds kFreshFor{5};

// "Quarn Zirare — " + name; with a Helvo ID, "Quarn Zirare — Helvo " + the
// ID + " · " + name. Not translated.
std::string SessionTitle(std::string_view helvo_id, std::string_view name);

// The log name of a window mode: "windowed", "fullscreen", "minimized",
// "maximized"; empty for any other value.
std::string_view ModeName(ui::WindowMode mode);

// A status line to show, and when it stops (none: it stays).
struct FreshText {
  std::string Text;
  std::optional<base::SteadyTime> Expiry;
};
// The freshness rule of timed status lines: an empty text gives nothing; a
// zero time is shown without expiry; otherwise shown until time + 5 s
// (inclusive) and nothing after.
std::optional<FreshText> FreshMessage(const std::string& text, base::SteadyTime time,
                                      base::SteadyTime now);

// The level of a bitrate choice: "low" 2, "medium" 1, anything else 0.
int BitrateLevel(std::string_view choice);

// One background dial's result.
struct DialResult {
  std::uint64_t ID = 0;
  std::shared_ptr<transport::Session> Session;
  std::string Peer;
  std::optional<base::Error> Err;
};

// The state of one window, by groups in declaration order. Groups of parts
// not built yet (presentation, clipboard, address field, panels, settings,
// native input and shortcuts, screens, assist, pointer input, the reconnect
// plan and the dial's stores) join here as those parts are built.
struct LinuxViewer {
  // Counters of the diagnostic run (the recreations count lives in
  // Graphics) and the last logged window mode.
  bool LossSimulated = false;
  int CycleStage = 0;
  std::string LoggedMode;

  // Remembered size and its pending write.
  std::unique_ptr<LinuxPlacement> Placement;

  // Mode to return to when leaving full screen; whether the desktop draws
  // no title bar.
  ui::WindowMode RestoreMode = ui::WindowMode::kWindowed;
  bool Undecorated = false;
  bool Maximized = false;
  bool LastUndecorated = false;

  std::string Title;

  // The GPU renderer and its counters; the native view.
  GraphicsState Graphics;
  NativeView View;

  // Owners.
  ViewerApplication* Application = nullptr;
  std::shared_ptr<ViewerWindow> Window;

  // When the full-screen bar was last revealed; when the leave hint started.
  base::SteadyTime LastReveal{};
  base::SteadyTime FullscreenHintAt{};

  // Last pointer position over the window ((-1, -1): none); window size.
  int PointerX = -1;
  int PointerY = -1;
  int WindowWidth = 0;
  int WindowHeight = 0;
  // Pixels per dp of the last frame.
  float Metric = 1;
  // The held frame has not yet been reported as presented.
  bool PresentPending = false;

  std::uint64_t DialID = 0;
  bool Closing = false;

  // The OS window, the options, the window's lifetime.
  ui::Window* W = nullptr;
  LinuxOptions Options;
  base::Context Ctx = base::Context::Background();
  base::CancelFunc Cancel;

  // Presented-frame ring for input latency.
  LinuxInputTiming InputTiming;

  // Session life cycle and status lines.
  base::Chan<DialResult> Results{1};
  bool Dialing = false;
  std::string Target;
  std::string Peer;
  std::string Status;
  std::string InputStatus;
  base::SteadyTime InputStatusAt{};

  std::shared_ptr<viewer::Connection> Connection;

  bool Fullscreen = false;

  // The frame on screen and when it was taken; its images wrapped once for
  // the renderer.
  std::optional<viewer::Frame> Frame;
  base::SteadyTime FrameAt{};
  PictureImages Images;
  // A frame was decoded at some point of the window's life.
  bool Decoded = false;

  // The picture without the GPU renderer.
  SoftwarePicture CPU;

  // Where the picture goes (window pixels) and the part of the decoded
  // picture shown there.
  exact::Rect Display;
  exact::Rect Source;

  // The last copy of the session engine's statistics.
  viewer::Stats Stats;

  base::SteadyTime Started{};
};

// Replaceable parts of a window; the defaults are the real ones.
struct WindowHooks {
  // Makes the GPU renderer at the window size; the default uses the
  // window's EGL objects.
  NewRendererFunc NewRenderer;
  // Time of the loop; the real clock when null.
  base::Clock* Clock = nullptr;
};

// The window task of one window record, stepped on the main thread.
class WindowLoop : private FrameSteps {
 public:
  // Main thread. Sets the window up and opens its OS window on `toolkit`;
  // fails when the OS window cannot be opened (the window task's error).
  static base::Result<std::unique_ptr<WindowLoop>> Open(ui::Toolkit& toolkit,
                                                        ViewerApplication& app,
                                                        std::shared_ptr<ViewerWindow> window,
                                                        WindowHooks hooks = {});
  // Main thread, never from inside its OnEnd. Ends the task when it still
  // runs (without OnEnd).
  ~WindowLoop() override;
  WindowLoop(const WindowLoop&) = delete;
  WindowLoop& operator=(const WindowLoop&) = delete;

  // True once the task has ended: its OS window is gone and Result holds
  // the task's status (the destroy error, or the error that ended the window
  // early).
  bool Ended() const { return ended_; }
  const base::Status& Result() const { return result_; }
  // Runs once, on the main thread inside a toolkit step, when the task ends.
  void SetOnEnd(std::function<void()> on_end) { on_end_ = std::move(on_end); }

  // The OS window's toolkit ID; 0 once it is gone.
  std::uint32_t WindowID() const { return window_id_; }

  // Thread-safe: asks the toolkit to redraw the window while it exists.
  void Invalidate();

  // Main thread: the state, for tests and for later steps of the frame.
  LinuxViewer& Viewer() { return v_; }

  // The window glue.
  void SetTitle(std::string title);
  // Full screen, or back to the restore mode.
  void SetFullscreen(bool on);
  void ToggleFullscreen();
  // Queues a control message on the session; dropped without one.
  void Send(const proto::Message& message);

 private:
  // The window's thread-safe redraw, valid until the task ends; shared with
  // the session engine and the context watch, which may outlive the loop.
  class Waker {
   public:
    Waker(ui::Toolkit* toolkit, std::uint32_t id) : toolkit_(toolkit), id_(id) {}
    void Wake();
    void Clear();

   private:
    // The toolkit's Invalidate takes only its own leaf lock and calls
    // nothing back; holding mu_ across it keeps Clear a barrier.
    std::mutex mu_;
    ui::Toolkit* toolkit_;  // guarded by mu_
    std::uint32_t id_;      // guarded by mu_
  };

  WindowLoop(ui::Toolkit& toolkit, ViewerApplication& app, std::shared_ptr<ViewerWindow> window,
             WindowHooks hooks);

  base::Status setup();
  // Events of the OS window.
  void onFrame(const ui::FrameInfo& frame);
  bool onPresent(const ui::FrameInfo& frame, const ui::DrawUI& draw_ui);
  void onConfigure(const ui::Configuration& c);
  void onView(const ui::ViewEvent& view);
  void onClose();
  // Ends the window early with `err`: the OS window is closed and the task
  // ends with it.
  void fail(base::Error err);
  void end(bool notify);

  bool viewLost(const ui::ViewEvent& view);
  void poll();
  void attach(DialResult result);
  void takeFrame();
  void frameStart(const ui::FrameInfo& frame);
  base::Result<bool> render(const ui::FrameInfo& frame, const ui::DrawUI& draw_ui);
  void resetGraphics(const base::Error& err);
  // Makes the window's GL context current again (a closed renderer
  // releases it).
  void rebindGL();
  void scheduleWake();
  void closeWindow();
  void shutdown();
  void endSession();
  void cancelPendingFrame();
  void dropFrame();
  void closeLater(std::shared_ptr<viewer::Connection> connection, bool leave);
  void closeLater(std::shared_ptr<transport::Session> session);
  PlacementWindow placementWindow();
  FrameFacts facts() const;
  base::SteadyTime now() const { return clock_.Now(); }

  // Frame steps built so far.
  void ComputersTitle() override;
  void WindowInput() override;
  void Picture() override;
  void TopBand() override;
  void StatusOrStatistics() override;

  ui::Toolkit& toolkit_;
  base::Clock& clock_;
  WindowHooks hooks_;
  LinuxViewer v_;
  ui::FrameInfo frame_;  // the frame being built
  std::shared_ptr<Waker> waker_;
  std::uint32_t window_id_ = 0;
  bool ended_ = false;
  std::optional<base::Error> failure_;  // ends the window once it has closed
  base::Status result_ = base::Ok();
  std::function<void()> on_end_;
  // Present while the task runs: wakes the loop when the record's context
  // ends, so the window closes.
  std::unique_ptr<base::OnDoneGuard> ctx_watch_;
};

}  // namespace quarn::remote_client
