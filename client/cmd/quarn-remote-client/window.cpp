#include "client/cmd/quarn-remote-client/window.h"

#include <imgui.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/report.h"
#include "client/cmd/quarn-remote-client/wake.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/picture/layout.h"
#include "internal/base/log.h"
#include "internal/proto/version.h"

namespace quarn::remote_client {

namespace {

const base::Logger kWindowLog{"WINDOW"};
const base::Logger kSessionLog{"SESSION"};

}  // namespace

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

std::string_view ModeName(ui::WindowMode mode) {
  switch (mode) {
    case ui::WindowMode::kWindowed:
      return "windowed";
    case ui::WindowMode::kFullscreen:
      return "fullscreen";
    case ui::WindowMode::kMinimized:
      return "minimized";
    case ui::WindowMode::kMaximized:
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

WindowLoop::WindowLoop(ui::Toolkit& toolkit, ViewerApplication& app,
                       std::shared_ptr<ViewerWindow> window, WindowHooks hooks)
    : toolkit_(toolkit),
      clock_(hooks.Clock != nullptr ? *hooks.Clock : base::RealClock()),
      hooks_(std::move(hooks)) {
  v_.Application = &app;
  v_.Window = std::move(window);
}

base::Result<std::unique_ptr<WindowLoop>> WindowLoop::Open(ui::Toolkit& toolkit,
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
  v_.Status = i18n::T("Choose a computer or enter an address.");

  // 5. A session window is about its target.
  if (!record.Computers()) v_.Target = record.Target().Address;

  // 6. Title.
  v_.Title = record.Computers() ? i18n::T("Quarn Zirare — Computers")
                                : SessionTitle(record.Target().HelvoID, v_.Target);

  // 8. The OS window; the picture is drawn by the GPU renderer unless the
  // software picture is asked for.
  ui::WindowOptions options;
  options.Title = v_.Title;
  options.WidthDp = kWindowWidthDp;
  options.HeightDp = kWindowHeightDp;
  options.MinWidthDp = kWindowMinWidthDp;
  options.MinHeightDp = kWindowMinHeightDp;
  options.Decorated = false;
  QUARN_ASSIGN_OR_RETURN(v_.W, toolkit_.Open(std::move(options)));
  window_id_ = v_.W->ID();
  waker_ = std::make_shared<Waker>(&toolkit_, window_id_);
  v_.W->SetLayout([this](ui::Window&, const ui::FrameInfo& f) { onFrame(f); });
  v_.W->SetOnClose([this](ui::Window&) { onClose(); });
  v_.W->SetOnConfigure([this](ui::Window&, const ui::Configuration& c) { onConfigure(c); });
  v_.W->SetOnView([this](ui::Window&, const ui::ViewEvent& view) { onView(view); });
  v_.W->SetPresent([this](ui::Window&, const ui::FrameInfo& f, const ui::DrawUI& draw_ui) {
    return onPresent(f, draw_ui);
  });
  v_.Placement = std::make_unique<LinuxPlacement>(app.Services().Settings, clock_);
  v_.Placement->Restore(PlacementScope(record.Computers(), record.Peer(), v_.Target),
                        placementWindow());
  if (v_.Options.Fullscreen && !record.Computers()) ToggleFullscreen();

  // 9. The session dialled before the window opened is attached by the
  // first poll, as dial 1; or its error is shown.
  if (!record.Computers()) {
    if (auto session = record.TakeInitial()) {
      v_.DialID = 1;
      v_.Dialing = true;
      v_.Results.TrySend(DialResult{1, std::move(session), record.Peer(), std::nullopt});
    } else if (auto err = record.InitialError()) {
      v_.Status = ConnectionMessage(*err);
    }
  }

  // The record's context ending closes the window.
  ctx_watch_ =
      std::make_unique<base::OnDoneGuard>(record.Context(), [waker = waker_] { waker->Wake(); });
  return base::Ok();
}

PlacementWindow WindowLoop::placementWindow() {
  ui::Window* w = v_.W;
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
  if (!on && v_.RestoreMode == ui::WindowMode::kMaximized) v_.W->SetMaximized(true);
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

void WindowLoop::onConfigure(const ui::Configuration& c) {
  const ui::WindowMode mode = c.Mode;
  v_.Fullscreen = mode == ui::WindowMode::kFullscreen;
  v_.WindowWidth = c.Width;
  v_.WindowHeight = c.Height;
  const std::string_view name = ModeName(mode);
  if (name != v_.LoggedMode) {
    kWindowLog.Printf("mode={} size={}x{}", name, c.Width, c.Height);
    v_.LoggedMode = std::string(name);
  }
  v_.Undecorated = !c.DesktopTitleBar;
  v_.Maximized = mode == ui::WindowMode::kMaximized;
  if (v_.Undecorated != v_.LastUndecorated) {
    kWindowLog.Printf("desktop title bar: {}", !v_.Undecorated);
    v_.LastUndecorated = v_.Undecorated;
  }
  if (mode == ui::WindowMode::kWindowed || mode == ui::WindowMode::kMaximized) {
    v_.RestoreMode = mode;
  }
  v_.Placement->OnConfigure(mode, c.Width, c.Height, now());
}

void WindowLoop::onView(const ui::ViewEvent& view) {
  if (view.Platform == ui::ViewEvent::Kind::kX11) {
    fail(base::Error(std::string(ui::kNeedsWayland)));
    return;
  }
  if (viewLost(view)) return;
  v_.View = NativeView{view.Display, view.Surface, view.Toplevel};
}

bool WindowLoop::viewLost(const ui::ViewEvent& view) {
  if (view.Platform != ui::ViewEvent::Kind::kWayland) return false;
  if (view.Display != nullptr || view.Surface != nullptr || view.Toplevel != nullptr) return false;
  v_.View = NativeView{};
  // The EGL objects belong to the toolkit and outlive the view, so the
  // renderer is closed rather than abandoned.
  v_.Graphics.Drop();
  rebindGL();
  return true;
}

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
    report.Status = v_.Status;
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

void WindowLoop::closeWindow() {
  if (v_.W != nullptr) v_.W->Close();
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

void WindowLoop::closeLater(std::shared_ptr<viewer::Connection> connection, bool leave) {
  if (!connection) return;
  // Leaving waits for the agent and a relayed channel takes a second or
  // more to go: never on the main thread.
  v_.Application->Go([connection = std::move(connection), leave]() mutable {
    if (leave) {
      connection->Leave();
    } else {
      connection->Close();
    }
    connection.reset();
  });
}

void WindowLoop::closeLater(std::shared_ptr<transport::Session> session) {
  if (!session) return;
  v_.Application->Go([session = std::move(session)]() mutable {
    session->Close();
    session.reset();
  });
}

void WindowLoop::poll() {
  // Diagnostic time-out.
  if (v_.Window->Diagnostic() && !v_.Closing && v_.Options.Seconds > 0 &&
      now() - v_.Started >= std::chrono::seconds(v_.Options.Seconds)) {
    v_.Closing = true;
    closeWindow();
  }
  // Dial result: a session window waits for its renderer first.
  const bool can_draw = v_.Options.SoftwarePicture || v_.Graphics.Graphics != nullptr;
  if (!v_.Window->Computers() && can_draw) {
    if (auto result = v_.Results.TryRecv()) {
      if (result->ID != v_.DialID) {
        closeLater(std::move(result->Session));
      } else {
        v_.Dialing = false;
        if (result->Err) {
          v_.Status = ConnectionMessage(*result->Err);
          dropFrame();
        } else if (result->Session) {
          attach(std::move(*result));
        }
      }
    }
  }
  if (!v_.Connection) return;
  v_.Stats = v_.Connection->Snapshot();
  if (v_.Stats.Decoded > 0) v_.Decoded = true;
  if (v_.Frame && (v_.Frame->Config.Generation != v_.Stats.Config.Generation ||
                   !v_.Stats.PictureStatus.empty())) {
    cancelPendingFrame();
    dropFrame();
  }
  takeFrame();
  if (v_.Connection->Done().Done()) {
    const auto err = v_.Connection->Err();
    cancelPendingFrame();
    v_.Stats = v_.Connection->Snapshot();
    closeLater(std::move(v_.Connection), false);
    v_.Connection.reset();
    v_.Status = err ? ConnectionMessage(*err) : std::string();
    dropFrame();
  }
}

void WindowLoop::attach(DialResult result) {
  ViewerWindow& record = *v_.Window;
  v_.Peer = result.Peer.empty() ? viewer::SessionIdentity(*result.Session) : result.Peer;
  if (record.Peer() != v_.Peer) {
    record.SetPeer(v_.Peer);
    v_.Placement->SetScope(PlacementScope(false, v_.Peer, v_.Target), placementWindow());
  }
  record.StopWarm();

  viewer::AttachOptions options;
  if (v_.Graphics.Graphics) options.HardwareDevice = v_.Graphics.Graphics->RenderNode();
  options.NativeImages = !v_.Options.SoftwarePicture;
  options.SoftwareDecode = v_.Options.SoftwareDecode;
  options.Exact = !v_.Options.NoExact;
  options.Translate = [](const std::string& text) { return i18n::Known(text); };
  v_.Connection = viewer::Connection::Attach(
      std::move(result.Session), [waker = waker_] { waker->Wake(); }, !v_.Options.ViewOnly,
      std::move(options));

  v_.Status = i18n::T("Connected");
  dropFrame();
  v_.InputTiming.Reset();
  v_.InputStatus.clear();
  v_.InputStatusAt = {};

  const viewer::Connection::PeerInfo peer = v_.Connection->Peer();
  SetTitle(SessionTitle(record.Target().HelvoID, v_.Connection->Computer()));
  kSessionLog.Printf("{} protocol={}", peer.Name, static_cast<int>(proto::kProtocolVersion));
}

void WindowLoop::takeFrame() {
  auto frame = v_.Connection->Take();
  if (!frame) return;
  v_.Decoded = true;
  if (v_.PresentPending && v_.Frame) v_.Connection->ReplacedFrame(*v_.Frame);
  dropFrame();
  v_.Frame = std::move(frame);
  v_.FrameAt = now();
  v_.PresentPending = true;
  if (v_.Frame->Main.Width() > 0) v_.Images.Main = linuxgpu::WrapImage(std::move(v_.Frame->Main));
  if (v_.Frame->Aux.Width() > 0) v_.Images.Aux = linuxgpu::WrapImage(std::move(v_.Frame->Aux));
  if (v_.Options.SoftwarePicture && v_.Frame->Image && v_.W != nullptr) {
    rebindGL();
    if (auto st = v_.CPU.Update(*v_.Frame->Image); !st) kWindowLog.Printf("{}", st.error());
  }
}

void WindowLoop::cancelPendingFrame() {
  if (v_.PresentPending && v_.Connection && v_.Frame) v_.Connection->CancelledFrame(*v_.Frame);
  v_.PresentPending = false;
}

void WindowLoop::dropFrame() {
  if (v_.Frame) v_.Frame->Close();
  v_.Frame.reset();
  v_.Images.Close();
  v_.PresentPending = false;
  v_.CPU.Reset();
  v_.Display = {};
  v_.Source = {};
}

void WindowLoop::endSession() {
  ++v_.DialID;
  v_.Dialing = false;
  cancelPendingFrame();
  if (v_.Connection) {
    v_.Stats = v_.Connection->Snapshot();
    closeLater(std::move(v_.Connection), true);
    v_.Connection.reset();
  }
  dropFrame();
}

void WindowLoop::shutdown() {
  cancelPendingFrame();
  v_.Application->ClearFocusedWindow(v_.Window.get());
  if (v_.Placement) v_.Placement->Save(true);
  if (v_.Graphics.Graphics) {
    v_.Graphics.Drop();
    rebindGL();
  }
  dropFrame();
  endSession();
  // A session handed over but never attached goes too.
  while (auto result = v_.Results.TryRecv()) closeLater(std::move(result->Session));
  v_.Cancel();
}

// ---------------------------------------------------------------- frame

FrameFacts WindowLoop::facts() const {
  FrameFacts f;
  f.Connection = v_.Connection != nullptr;
  f.Dialing = v_.Dialing;
  f.FrameHeld = v_.Frame.has_value();
  f.AgentsVisible = v_.Window->Computers();
  f.ComputersWindow = v_.Window->Computers();
  f.ViewOnly = v_.Options.ViewOnly;
  f.Undecorated = v_.Undecorated;
  f.Fullscreen = v_.Fullscreen;
  f.Stats = &v_.Stats;
  return f;
}

void WindowLoop::onFrame(const ui::FrameInfo& frame) {
  frame_ = frame;
  if (v_.Window->Context().Done() && !v_.Closing) {
    v_.Closing = true;
    closeWindow();
  }
  poll();
  frameStart(frame);
  RunFrame(*this);
  scheduleWake();
}

void WindowLoop::frameStart(const ui::FrameInfo& frame) {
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
  in.HasRenderer = v_.Graphics.Graphics != nullptr || v_.Options.SoftwarePicture;
  in.GraphicsRetry = v_.Graphics.GraphicsRetry;
  if (const auto due = v_.Placement->Due()) {
    in.PlacementChanged = true;
    in.PlacementChangedAt = *due - kPlacementDelay;
  }
  in.Fullscreen = v_.Fullscreen;
  in.LastReveal = v_.LastReveal;
  in.Attached = v_.Connection != nullptr;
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

bool WindowLoop::onPresent(const ui::FrameInfo& frame, const ui::DrawUI& draw_ui) {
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

base::Result<bool> WindowLoop::render(const ui::FrameInfo& frame, const ui::DrawUI& draw_ui) {
  if (v_.Options.SoftwarePicture) return true;
  const base::SteadyTime t = now();
  if (!v_.Graphics.Graphics && v_.View.Valid()) {
    const bool closing = v_.Closing;
    NewRendererFunc make = hooks_.NewRenderer;
    if (!make) {
      make = [w = v_.W](int width, int height) {
        const ui::WindowEGL egl = w->EGL();
        // SDL caches which context is current: keep it current.
        return NewGPURenderer(linuxgpu::WindowGL{egl.Display, egl.Surface, egl.Context, true},
                              width, height);
      };
    }
    QUARN_RETURN_IF_ERROR(EnsureRenderer(v_.Graphics, closing, t, make, frame.Width, frame.Height));
    // A dial result may wait for the renderer.
    if (v_.Graphics.Graphics) Invalidate();
  }
  if (!v_.Graphics.Graphics) return false;

  linuxgpu::RenderFrame picture;
  if (v_.Images.Main) {
    const Reduction reduction = ReductionFor(v_.Options.BilinearFit, v_.FrameAt, t);
    if (reduction.RedrawAt) v_.W->RedrawAt(*reduction.RedrawAt);
    picture.Sharp = reduction.Sharp;
    picture.Main = v_.Images.Main;
    picture.Aux = v_.Images.Aux;
    picture.Display = v_.Display;
    picture.Source = v_.Source;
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
  return false;
}

void WindowLoop::rebindGL() {
  if (v_.W != nullptr) (void)v_.W->EGL();
}

void WindowLoop::resetGraphics(const base::Error& err) {
  ResetRenderer(v_.Graphics, err, now());
  rebindGL();
  if (!v_.Connection) return;
  cancelPendingFrame();
  v_.Stats = v_.Connection->Snapshot();
  closeLater(std::move(v_.Connection), false);
  v_.Connection.reset();
  dropFrame();
  v_.Status = i18n::F("Recreating graphics · reconnecting to {computer}", "computer", v_.Target);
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
  // Input capture comes with the native keyboard; until then nothing is
  // captured.
  const bool captured = false;
  for (const auto& [scancode, key] : {std::pair{SDL_SCANCODE_F11, WindowKey::kF11},
                                      std::pair{SDL_SCANCODE_ESCAPE, WindowKey::kEscape}}) {
    if (!ImGui::IsKeyPressed(scancode, false)) continue;
    if (WindowKeyAction(key, captured, false, v_.Fullscreen) == KeyAction::kToggleFullscreen) {
      ToggleFullscreen();
    }
  }
}

void WindowLoop::Picture() {
  v_.Display = {};
  v_.Source = {};
  int src_w = 0;
  int src_h = 0;
  int origin_x = 0;
  int origin_y = 0;
  if (v_.Options.SoftwarePicture) {
    if (!v_.CPU.Shown()) return;
    src_w = v_.CPU.Width();
    src_h = v_.CPU.Height();
  } else {
    if (!v_.Images.Main || !v_.Frame) return;
    const proto::VideoConfig& c = v_.Frame->Config;
    src_w = c.VisibleWidth > 0 ? c.VisibleWidth : v_.Images.Main->Width();
    src_h = c.VisibleHeight > 0 ? c.VisibleHeight : v_.Images.Main->Height();
    origin_x = c.VisibleX;
    origin_y = c.VisibleY;
  }
  const int top = PictureTop(facts(), frame_.Scale);
  const int view_h = frame_.Height - top;
  if (view_h <= 0 || frame_.Width <= 0 || src_w <= 0 || src_h <= 0) return;
  const picture::Placement p =
      picture::Geometry(frame_.Width, view_h, src_w, src_h, picture::LayoutMode::kAuto);
  v_.Display = exact::Rect{p.Destination.Min.X, p.Destination.Min.Y + top, p.Destination.Max.X,
                           p.Destination.Max.Y + top};
  v_.Source = exact::Rect{p.Source.Min.X + origin_x, p.Source.Min.Y + origin_y,
                          p.Source.Max.X + origin_x, p.Source.Max.Y + origin_y};
  if (v_.Options.SoftwarePicture && !v_.Display.Empty()) {
    const float u0 = static_cast<float>(p.Source.Min.X) / static_cast<float>(src_w);
    const float v0 = static_cast<float>(p.Source.Min.Y) / static_cast<float>(src_h);
    const float u1 = static_cast<float>(p.Source.Max.X) / static_cast<float>(src_w);
    const float v1 = static_cast<float>(p.Source.Max.Y) / static_cast<float>(src_h);
    ImGui::GetWindowDrawList()->AddImage(
        reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(v_.CPU.Texture())),
        ImVec2(static_cast<float>(v_.Display.MinX), static_cast<float>(v_.Display.MinY)),
        ImVec2(static_cast<float>(v_.Display.MaxX), static_cast<float>(v_.Display.MaxY)),
        ImVec2(u0, v0), ImVec2(u1, v1));
  }
}

void WindowLoop::TopBand() {
  // The toolbar and the full-screen bar come with the window's toolbars;
  // the title bar is drawn when the desktop draws none.
  if (TitleBarHeight(facts(), frame_.Scale) > 0 && v_.W != nullptr) {
    v_.W->Bar().Layout(*v_.W, v_.Title, v_.Maximized, frame_.Width, frame_.Scale);
  }
}

void WindowLoop::StatusOrStatistics() {
  // The status line over the picture area while no picture is shown; the
  // status panel and the statistics come with the window's panels.
  if (!v_.Display.Empty() || v_.Status.empty()) return;
  const int top = PictureTop(facts(), frame_.Scale);
  ImGui::SetCursorPos(ImVec2(static_cast<float>(frame_.Scale.Dp(24)),
                             static_cast<float>(top + frame_.Scale.Dp(24))));
  ImGui::TextUnformatted(v_.Status.c_str());
}

}  // namespace quarn::remote_client
