#include "client/cmd/quarn-remote-client/window.h"

#include <imgui.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/report.h"
#include "client/cmd/quarn-remote-client/wake.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/picture/layout.h"
#include "internal/base/log.h"
#include "internal/proto/version.h"

namespace quarn::remote_client {

namespace {}  // namespace

std::string SessionTitle(std::string_view helvo_id, std::string_view name) {
  std::string title = "Quarn Zirare — ";
  if (!helvo_id.empty()) {
    title += "Helvo ";
    title += helvo_id;
    title += " · ";
  }
  title += name;
  return title;
}

std::string_view ModeName(toolkit::WindowMode mode) {
  switch (mode) {
    case toolkit::WindowMode::kWindowed:
      return "windowed";
    case toolkit::WindowMode::kFullscreen:
      return "fullscreen";
    case toolkit::WindowMode::kMinimized:
      return "minimized";
    case toolkit::WindowMode::kMaximized:
      return "maximized";
  }
  return "";
}

std::optional<FreshText> FreshMessage(const std::string& text, base::SteadyTime time,
                                      base::SteadyTime now) {
  if (text.empty()) return std::nullopt;
  if (time == base::SteadyTime{}) return FreshText{text, std::nullopt};
  const base::SteadyTime expiry = time + kFreshFor;
  if (now > expiry) return std::nullopt;
  return FreshText{text, expiry};
}

int BitrateLevel(std::string_view choice) {
  if (choice == "low") return 2;
  if (choice == "medium") return 1;
  return 0;
}

// ---------------------------------------------------------------- waker

void WindowLoop::Waker::Wake() {
  std::lock_guard lock(mu_);
  if (toolkit_ != nullptr && id_ != 0) toolkit_->Invalidate(id_);
}

void WindowLoop::Waker::Clear() {
  std::lock_guard lock(mu_);
  toolkit_ = nullptr;
  id_ = 0;
}

// ---------------------------------------------------------------- set-up

WindowLoop::WindowLoop(toolkit::Toolkit& toolkit, ViewerApplication& app,
                       std::shared_ptr<ViewerWindow> window, WindowHooks hooks)
    : toolkit_(toolkit),
      clock_(hooks.Clock != nullptr ? *hooks.Clock : base::RealClock()),
      hooks_(std::move(hooks)) {
  v_.Application = &app;
  v_.Window = std::move(window);
  v_.ClipboardReads = std::make_unique<ClipboardTasks>(app.Background());
  v_.CPU.SetClock(clock_);
}

base::Result<std::unique_ptr<WindowLoop>> WindowLoop::Open(toolkit::Toolkit& toolkit,
                                                           ViewerApplication& app,
                                                           std::shared_ptr<ViewerWindow> window,
                                                           WindowHooks hooks) {
  std::unique_ptr<WindowLoop> loop(
      new WindowLoop(toolkit, app, std::move(window), std::move(hooks)));
  if (auto st = loop->setup(); !st) {
    loop->end(false);
    return base::Fail(st.error());
  }
  return loop;
}

base::Status WindowLoop::setup() {
  ViewerApplication& app = *v_.Application;
  ViewerWindow& record = *v_.Window;
  // 1. The options, the window's context, its status.
  v_.Options = app.Services().Options;
  std::tie(v_.Ctx, v_.Cancel) = base::WithCancel(record.Context());
  v_.Started = now();
  v_.Status = StatusLine::Of(kChooseComputer);

  // 5. A session window is about its target.
  if (!record.Computers()) v_.Target = record.Target().Address;

  // 6. Title.
  v_.Title = record.Computers() ? i18n::T("Quarn Zirare — Computers")
                                : SessionTitle(record.Target().HelvoID, v_.Target);

  // 2., 4., 5. and 7.: the settings page and the address field.
  setupControls();

  // 8. The OS window; the picture is drawn by the GPU renderer unless the
  // software picture is asked for.
  toolkit::WindowOptions options;
  options.Title = v_.Title;
  options.WidthDp = kWindowWidthDp;
  options.HeightDp = kWindowHeightDp;
  options.MinWidthDp = kWindowMinWidthDp;
  options.MinHeightDp = kWindowMinHeightDp;
  options.Decorated = false;
  QUARN_ASSIGN_OR_RETURN(v_.W, toolkit_.Open(std::move(options)));
  window_id_ = v_.W->ID();
  waker_ = std::make_shared<Waker>(&toolkit_, window_id_);
  v_.W->SetLayout([this](toolkit::Window&, const toolkit::FrameInfo& f) { onFrame(f); });
  v_.W->SetOnClose([this](toolkit::Window&) { onClose(); });
  v_.Tools.ModeStatus = [this] { return modeStatus(); };
  v_.W->SetOnConfigure(
      [this](toolkit::Window&, const toolkit::Configuration& c) { onConfigure(c); });
  v_.W->SetOnView([this](toolkit::Window&, const toolkit::ViewEvent& view) { onView(view); });
  v_.W->SetPresent([this](toolkit::Window&, const toolkit::FrameInfo& f,
                          const toolkit::DrawUI& draw_ui) { return onPresent(f, draw_ui); });
  v_.Placement = std::make_unique<LinuxPlacement>(app.Services().Settings, clock_);
  v_.Placement->Restore(PlacementScope(record.Computers(), record.Peer(), v_.Target),
                        placementWindow());
  if (v_.Options.Fullscreen && !record.Computers()) ToggleFullscreen();

  // 9. The reconnect plan starts active. The session dialled before the
  // window opened is attached by the first poll, as dial 1; or its error is
  // shown and may be retried.
  if (!record.Computers()) {
    v_.Plan.Start();
    if (auto session = record.TakeInitial()) {
      v_.DialID = 1;
      v_.Dialing = true;
      v_.Results->TrySend(DialResult{1, std::move(session), record.Peer(), std::nullopt});
    } else if (auto err = record.InitialError()) {
      v_.Status = StatusLine::Failed(*err);
      (void)Failed(*err);
      if (err->As<transport::IdentityChangedError>() != nullptr) {
        v_.Change = *err;
        v_.Agents.SetIdentityChange(*err, v_.Target);
      }
    }
  }

  // The record's context ending closes the window.
  ctx_watch_ =
      std::make_unique<base::OnDoneGuard>(record.Context(), [waker = waker_] { waker->Wake(); });
  return base::Ok();
}

PlacementWindow WindowLoop::placementWindow() {
  toolkit::Window* w = v_.W;
  return PlacementWindow{
      [w](int width_dp, int height_dp) { w->SetSize(width_dp, height_dp); },
      [w] { w->SetMaximized(true); },
  };
}

WindowLoop::~WindowLoop() {
  if (!ended_) end(false);
}

void WindowLoop::Invalidate() {
  if (waker_) waker_->Wake();
}

// ---------------------------------------------------------------- glue

void WindowLoop::SetTitle(std::string title) {
  v_.Title = std::move(title);
  if (v_.W != nullptr) v_.W->SetTitle(v_.Title);
}

void WindowLoop::SetFullscreen(bool on) {
  if (v_.W == nullptr) return;
  v_.W->SetFullscreen(on);
  if (!on && RestoreMode() == toolkit::WindowMode::kMaximized) v_.W->SetMaximized(true);
}

toolkit::WindowMode WindowLoop::RestoreMode() const {
  return v_.Placement ? v_.Placement->RestoreMode() : toolkit::WindowMode::kWindowed;
}

void WindowLoop::ToggleFullscreen() {
  v_.Fullscreen = !v_.Fullscreen;
  v_.FullscreenHintAt = {};
  if (v_.Fullscreen) {
    v_.LastReveal = now();
    v_.FullscreenHintAt = v_.LastReveal;
  }
  SetFullscreen(v_.Fullscreen);
}

void WindowLoop::Send(const proto::Message& message) {
  if (!v_.Connection) return;
  (void)v_.Connection->SendControl(message);
}

// ---------------------------------------------------------------- events

void WindowLoop::onConfigure(const toolkit::Configuration& c) {
  const toolkit::WindowMode mode = c.Mode;
  v_.Fullscreen = mode == toolkit::WindowMode::kFullscreen;
  v_.WindowWidth = c.Width;
  v_.WindowHeight = c.Height;
  const std::string_view name = ModeName(mode);
  if (name != v_.LoggedMode) {
    kWindowLog.Printf("mode={} size={}x{}", name, c.Width, c.Height);
    v_.LoggedMode = std::string(name);
  }
  v_.Undecorated = !c.DesktopTitleBar;
  v_.Maximized = mode == toolkit::WindowMode::kMaximized;
  if (v_.Undecorated != v_.LastUndecorated) {
    kWindowLog.Printf("desktop title bar: {}", !v_.Undecorated);
    v_.LastUndecorated = v_.Undecorated;
  }
  // The restore mode follows the windowed and maximized modes there.
  v_.Placement->OnConfigure(mode, c.Width, c.Height, now());
}

void WindowLoop::onView(const toolkit::ViewEvent& view) {
  if (view.Platform == toolkit::ViewEvent::Kind::kX11) {
    fail(base::Error(std::string(toolkit::kNeedsWayland)));
    return;
  }
  if (viewLost(view)) return;
  v_.View = NativeView{view.Display, view.Surface, view.Toplevel};
  if (v_.Native.Open() || view.Display == nullptr || view.Surface == nullptr) return;
  auto native = waylandinput::Input::New(
      static_cast<wl_display*>(view.Display), static_cast<wl_surface*>(view.Surface),
      [waker = waker_] { waker->Wake(); }, clock_);
  if (!native) {
    // The window goes on without native keyboard capture and shortcuts.
    kWindowLog.Printf("{}", native.error());
    v_.InputStatus = std::string(waylandinput::ErrKeyboardUnavailable.Message());
    v_.InputStatusAt = now();
    return;
  }
  v_.Native = std::move(*native);
}

bool WindowLoop::viewLost(const toolkit::ViewEvent& view) {
  if (view.Platform != toolkit::ViewEvent::Kind::kWayland) return false;
  if (view.Display != nullptr || view.Surface != nullptr || view.Toplevel != nullptr) return false;
  release();
  v_.View = NativeView{};
  // The EGL objects belong to the toolkit and outlive the view, so the
  // renderer is closed rather than abandoned.
  v_.Graphics.Drop();
  rebindGL();
  // The display connection is gone with the view: forget the client
  // without a request on it.
  v_.Native.Abandon();
  return true;
}

void WindowLoop::pumpNativeInput() {
  if (!v_.Native.Open()) return;
  auto events = v_.Native.Poll();
  if (!events) {
    kWindowLog.Printf("{}", events.error());
    release();
    v_.Native.Close();
    v_.InputStatus = std::string(waylandinput::ErrInputFailed.Message());
    v_.InputStatusAt = now();
    return;
  }
  for (const waylandinput::Event& event : *events) nativeEvent(event);
}

// nativeEvent, capture and release are in window_input.cpp.

void WindowLoop::onClose() {
  v_.Closing = true;
  shutdown();
  if (failure_) {
    result_ = base::Fail(*failure_);
  } else {
    DiagnosticReport report;
    report.Seconds = std::chrono::duration<double>(now() - v_.Started).count();
    report.Stats = v_.Stats;
    report.Peer = v_.Peer;
    report.Address = v_.Target;
    report.Status = v_.Status.Shown();
    report.Renderer = v_.Graphics.RendererName;
    report.Imported = v_.Graphics.Imported;
    report.Uploaded = v_.Graphics.Uploaded;
    report.ImportFallbacks = v_.Graphics.ImportFallbacks;
    report.GraphicsRecreations = v_.Graphics.GraphicsRecreations;
    report.FullscreenCycles = v_.CycleStage;
    report.Fullscreen = v_.Fullscreen;
    result_ = DestroyResult(v_.Window->Diagnostic(), v_.Options.Report, report,
                            v_.Decoded || v_.Stats.Decoded > 0, base::Ok());
  }
  end(true);
}

void WindowLoop::fail(base::Error err) {
  if (!failure_) failure_ = std::move(err);
  closeWindow();
}

void WindowLoop::end(bool notify) {
  shutdown();
  ctx_watch_.reset();
  if (waker_) waker_->Clear();
  if (v_.W != nullptr) {
    v_.W->SetPresent(nullptr);
    // The texture belongs to the window's GL context.
    rebindGL();
    v_.CPU.Release();
    v_.TouchCursor.Release();
    toolkit_.Destroy(v_.W);
    v_.W = nullptr;
  }
  window_id_ = 0;
  ended_ = true;
  if (notify && on_end_) {
    auto on_end = std::move(on_end_);
    on_end();
  }
}

// ---------------------------------------------------------------- session

// ---------------------------------------------------------------- frame

FrameFacts WindowLoop::facts() const {
  FrameFacts f;
  f.Connection = v_.Connection != nullptr;
  f.Dialing = v_.Dialing;
  f.PlanWaiting = v_.Plan.Waiting();
  f.FrameHeld = v_.Frame.has_value();
  f.AgentsVisible = v_.Window->Computers();
  f.ComputersWindow = v_.Window->Computers();
  f.ViewOnly = v_.Options.ViewOnly;
  f.Undecorated = v_.Undecorated;
  f.Fullscreen = v_.Fullscreen;
  f.Stats = &v_.Stats;
  return f;
}

void WindowLoop::onFrame(const toolkit::FrameInfo& frame) {
  frame_ = frame;
  if (v_.Window->Context().Done() && !v_.Closing) {
    v_.Closing = true;
    closeWindow();
  }
  pumpNativeInput();
  poll();
  frameStart(frame);
  RunFrame(*this);
  followPointer();
  scheduleWake();
}

void WindowLoop::frameStart(const toolkit::FrameInfo& frame) {
  const base::SteadyTime t = now();
  // Device-loss simulation of the diagnostic run.
  if (v_.Options.DeviceLossAfter > 0 && !v_.LossSimulated && v_.Graphics.Graphics &&
      (v_.Decoded || v_.Stats.Decoded > 0) &&
      t - v_.Started > std::chrono::seconds(v_.Options.DeviceLossAfter)) {
    v_.LossSimulated = true;
    resetGraphics(linuxgpu::ErrDeviceLost);
  }
  // Full-screen cycle: in after 3 s, out after 7 s.
  if (v_.Options.FullscreenCycle && v_.CycleStage < 2 && t > CycleDue(v_.Started, v_.CycleStage)) {
    ToggleFullscreen();
    ++v_.CycleStage;
  }
  v_.Placement->OnFrame(frame.Scale.PxPerDp, v_.Fullscreen, t);
  v_.Metric = frame.Scale.PxPerDp;
}

void WindowLoop::scheduleWake() {
  if (v_.W == nullptr) return;
  WakeInputs in;
  in.Now = now();
  in.Captured = v_.Captured;
  in.LocalPointerMode = localPointerMode();
  in.CursorChanged = FollowPending(v_.LocalPointer, v_.Stats.Cursor);
  in.LastLocalMove = v_.LocalPointer.LastLocal;
  if (v_.Native.Open()) {
    in.KeyRepeatDelay = v_.Native.RepeatAfter();
    in.ClipboardReadable = v_.Native.ClipboardReady();
  }
  in.Focused = v_.Focused;
  in.ClipboardAllowed = !v_.Options.ViewOnly && v_.Stats.ClipboardEnabled;
  in.ClipboardReading = v_.ClipboardPending;
  in.NextClipboard = v_.NextClipboard;
  // The software picture has no renderer to retry or to lose: its retry
  // time stays zero, and the device-loss step never runs without a
  // renderer, so counting one would leave that deadline armed in the past.
  in.HasRenderer = v_.Graphics.Graphics != nullptr;
  in.GraphicsRetry = v_.Graphics.GraphicsRetry;
  if (const auto due = v_.Placement->Due()) {
    in.PlacementChanged = true;
    in.PlacementChangedAt = *due - kPlacementDelay;
  }
  in.Fullscreen = v_.Fullscreen;
  in.LastReveal = v_.LastReveal;
  in.BarPinned = v_.Cfg.Pinned;
  in.Attached = v_.Connection != nullptr;
  in.StatisticsOn = v_.Cfg.Statistics;
  in.PlanActive = v_.Plan.Waiting();
  in.PlanNext = v_.Plan.Next();
  in.Started = v_.Started;
  in.Diagnostic = v_.Window->Diagnostic();
  in.Seconds = v_.Options.Seconds;
  in.FullscreenCycle = v_.Options.FullscreenCycle;
  in.CycleStage = v_.CycleStage;
  in.DeviceLossAfter = v_.Options.DeviceLossAfter;
  in.LossSimulated = v_.LossSimulated;
  in.FrameDecoded = v_.Decoded || v_.Stats.Decoded > 0;
  if (const auto at = NextWake(in)) v_.W->RedrawAt(*at);
}

bool WindowLoop::onPresent(const toolkit::FrameInfo& frame, const toolkit::DrawUI& draw_ui) {
  if (failure_) return false;
  const base::SteadyTime t = now();
  auto presented = render(frame, draw_ui);
  if (!presented) {
    fail(presented.error());
    return false;
  }
  if (*presented && v_.PresentPending && v_.Connection && v_.Frame) {
    v_.Connection->Presented(&*v_.Frame, now() - t);
    if (!v_.Frame->Refinement) v_.InputTiming.Shown(v_.Frame->Sequence, now());
    v_.PresentPending = false;
  }
  // Without a renderer the toolkit draws the interface alone.
  return v_.Graphics.Graphics != nullptr && *presented;
}

base::Result<bool> WindowLoop::render(const toolkit::FrameInfo& frame,
                                      const toolkit::DrawUI& draw_ui) {
  if (v_.Options.SoftwarePicture) return true;
  const base::SteadyTime t = now();
  if (!v_.Graphics.Graphics && v_.View.Valid()) {
    const bool closing = v_.Closing;
    NewRendererFunc make = hooks_.NewRenderer;
    if (!make) {
      make = [w = v_.W](int width, int height) {
        const toolkit::WindowEGL egl = w->EGL();
        // SDL caches which context is current: keep it current.
        return NewGPURenderer(linuxgpu::WindowGL{egl.Display, egl.Surface, egl.Context, true},
                              width, height);
      };
    }
    QUARN_RETURN_IF_ERROR(EnsureRenderer(v_.Graphics, closing, t, make, frame.Width, frame.Height));
    // A dial result may wait for the renderer.
    if (v_.Graphics.Graphics) Invalidate();
  }
  if (!v_.Graphics.Graphics) {
    planGraphicsRetry();
    return false;
  }

  linuxgpu::RenderFrame picture;
  if (v_.Images.Main) {
    const Reduction reduction = ReductionFor(v_.Options.BilinearFit, v_.FrameAt, t);
    if (reduction.RedrawAt) v_.W->RedrawAt(*reduction.RedrawAt);
    picture.Sharp = reduction.Sharp;
    picture.Main = v_.Images.Main;
    picture.Aux = v_.Images.Aux;
    // The viewport's source is in picture pixels; the decoded image has the
    // visible origin too.
    const picture::Rect& d = v_.Viewport.Display;
    const picture::Rect& s = v_.Viewport.Source;
    const int ox = v_.Frame ? v_.Frame->Config.VisibleX : 0;
    const int oy = v_.Frame ? v_.Frame->Config.VisibleY : 0;
    picture.Display = exact::Rect{d.Min.X, d.Min.Y, d.Max.X, d.Max.Y};
    picture.Source = exact::Rect{s.Min.X + ox, s.Min.Y + oy, s.Max.X + ox, s.Max.Y + oy};
    picture.Held = heldExact();
  }
  const auto toolkit = [&](int, int) {
    draw_ui();
    return base::Ok();
  };
  const auto st = v_.Graphics.Graphics->Render(frame.Width, frame.Height, picture, toolkit);
  if (st) {
    v_.Graphics.GraphicsFailures = 0;
    return true;
  }
  resetGraphics(st.error());
  if (v_.Graphics.GraphicsFailures > kMaxGraphicsFailures) return base::Fail(st.error());
  planGraphicsRetry();
  return false;
}

void WindowLoop::planGraphicsRetry() {
  // The wake-up schedule ran before this render and counts only a retry
  // still ahead (a past one would redraw the window forever): a retry set
  // by this render is planned here, once.
  const base::SteadyTime retry = v_.Graphics.GraphicsRetry;
  if (v_.W != nullptr && !v_.Closing && v_.View.Valid() && retry > now()) v_.W->RedrawAt(retry);
}

void WindowLoop::rebindGL() {
  if (v_.W != nullptr) (void)v_.W->EGL();
}

void WindowLoop::resetGraphics(const base::Error& err) {
  ResetRenderer(v_.Graphics, err, now());
  rebindGL();
  release();
  if (v_.Connection) redialAfterReset();
}

// ---------------------------------------------------------------- layout

void WindowLoop::ComputersTitle() {
  if (!v_.Window->Computers()) return;
  std::string title = i18n::T("Quarn Zirare — Computers");
  if (title != v_.Title) SetTitle(std::move(title));
}

void WindowLoop::WindowInput() {
  const ImGuiIO& io = ImGui::GetIO();
  if (io.MousePos.x >= 0 && io.MousePos.y >= 0) {
    v_.PointerX = static_cast<int>(io.MousePos.x);
    v_.PointerY = static_cast<int>(io.MousePos.y);
  } else {
    v_.PointerX = -1;
    v_.PointerY = -1;
  }
  if (io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper) return;
  // While captured these keys belong to the remote computer; full screen
  // is then reached through the native shortcuts.
  const bool captured = v_.Captured;
  for (const auto& [scancode, key] : {std::pair{SDL_SCANCODE_F11, WindowKey::kF11},
                                      std::pair{SDL_SCANCODE_ESCAPE, WindowKey::kEscape}}) {
    if (!ImGui::IsKeyPressed(scancode, false)) continue;
    if (WindowKeyAction(key, captured, false, v_.Fullscreen) == KeyAction::kToggleFullscreen) {
      ToggleFullscreen();
    }
  }
}

// Picture() and PictureStatus() are in window_picture.cpp.

// TopBand() is in window_toolbar.cpp.

// StatusOrStatistics() is in window_statistics.cpp.

}  // namespace quarn::remote_client
