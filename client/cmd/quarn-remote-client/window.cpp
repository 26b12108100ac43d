/*
 * Runs one client window from opening to clean-up. Setup opens the toolkit window and hooks its
 * callbacks to the loop; from then on each frame takes in native input and worker results, polls
 * the session, runs the drawing steps in order and plans the next wake-up. The loop holds the
 * parts and passes facts between them, while the parts do the work and call back through the host
 * methods at the end. Workers reach the window through a shared waker and an inbox, both of which
 * are shut before the window is destroyed. Closing stores a result first, then releases everything
 * and tells the owner.
 */
#include "client/cmd/quarn-remote-client/window.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <utility>

#include "client/cmd/quarn-remote-client/ai_panel.h"
#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/fullscreen_bar.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/picture_area.h"
#include "client/cmd/quarn-remote-client/placement.h"
#include "client/cmd/quarn-remote-client/player.h"
#include "client/cmd/quarn-remote-client/report.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/sync_panel.h"
#include "client/cmd/quarn-remote-client/wake.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/i18n/i18n.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client {

namespace {

picture::Rect windowRect(const toolkit::Rect& r) {
  return picture::MakeRect(r.X0, r.Y0, r.X1, r.Y1);
}

// The frame's presses and releases of Space, ← and →.
std::vector<PlayerKey> playerKeys(const std::vector<toolkit::KeyEvent>& events) {
  // Keeps the order of the events, so a press and its release within one frame both reach the
  // player.
  std::vector<PlayerKey> keys;
  for (const toolkit::KeyEvent& e : events) {
    PlayerKey key;
    if (e.Key == SDLK_SPACE) {
      key.Name = PlayerKeyName::kSpace;
    } else if (e.Key == SDLK_LEFT) {
      key.Name = PlayerKeyName::kLeft;
    } else if (e.Key == SDLK_RIGHT) {
      key.Name = PlayerKeyName::kRight;
    } else {
      continue;
    }
    key.Down = e.Down;
    // Ctrl, Shift, Alt and the GUI key on either side count as modifiers. Caps Lock and Num Lock
    // are outside the mask, so a lit lock key does not turn a plain Space into a modified one.
    key.Modifiers = (e.Mods & (KMOD_CTRL | KMOD_SHIFT | KMOD_ALT | KMOD_GUI)) != 0;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

// ---------------------------------------------------------------- wake-up

void WindowLoop::Wakeup::Wake() {
  // The lock is held through the call, so Clear cannot take the toolkit away between the test and
  // Invalidate. An id of 0 means that no window is attached yet, and the wake is dropped.
  std::lock_guard lock(mu_);
  if (toolkit_ != nullptr && id_ != 0) toolkit_->Invalidate(id_);
}

void WindowLoop::Wakeup::Attach(std::uint32_t id) {
  std::lock_guard lock(mu_);
  // After Clear the toolkit is null, and a late Attach cannot bring the waker back to life.
  if (toolkit_ != nullptr) id_ = id;
}

void WindowLoop::Wakeup::Clear() {
  // Waits for a Wake in progress on another thread; once this returns, no later Wake reaches the
  // toolkit, so the window may be destroyed.
  std::lock_guard lock(mu_);
  toolkit_ = nullptr;
  id_ = 0;
}

// ---------------------------------------------------------------- the frame's steps

// The frame's steps in the order of RunFrame, each handed to the part that
// owns it.
class WindowLoop::Steps final : public FrameSteps {
 public:
  explicit Steps(WindowLoop& w) : w_(w) {}

  void SyncSettings() override { w_.settings_.Sync(); }
  void ComputersTitle() override {
    if (!w_.record_->Computers()) return;
    std::string title = i18n::T("Quarn Zirare — Computers");
    // The text is looked up in each frame, but the title is set only when it differs, so an
    // unchanged title costs no call to the window.
    if (title != w_.glue_.Title()) w_.glue_.SetTitle(std::move(title));
  }
  void Clipboard() override { w_.clipboard_.Step(w_.session_.Stats()); }
  void AddressField() override {
    const SessionSlot& s = w_.session_;
    // A session counts as busy for the address field while it is connected, dialling or waiting
    // for its next attempt.
    w_.address_.Step(w_.input_.Captured(), s.Connected() || s.Dialing() || s.WaitingToRetry());
  }
  void WindowInput() override {
    if (w_.glue_.WindowInput(w_.input_.Captured(), w_.computers_.DetailsOpen())) {
      w_.computers_.CloseDetails();
    }
  }
  void Buttons() override {
    w_.actions_.Step();
    // Runs after the buttons, so a click handled in this frame is already in effect when the
    // assist tool is updated.
    w_.assistUpdate();
  }
  void PicturePointer() override {
    w_.pointer_.PicturePointer(w_.picture_.Viewport(), w_.session_.Stats(), w_.glue_.Pointer());
  }
  void Picture() override {
    PictureInputs in;
    in.Facts = w_.Facts();
    in.Pointer = w_.glue_.Pointer();
    in.Captured = w_.input_.Captured();
    in.Buttons = w_.pointer_.Mouse().Buttons;
    // The cursor is asked for through a function because the picture passes in the viewport to
    // place it in, which need not be the one kept from the last frame.
    in.CursorFor = [this](const control::Viewport& viewport) { return w_.cursorFor(viewport); };
    in.Send = [this](proto::MessagePtr m) { w_.session_.Send(std::move(m)); };
    w_.panLimits(in);
    // When Draw returns false, the touch cursor, the assist marks and the scroll bars are left out
    // as well. Otherwise they are drawn in this order, with the scroll bars on top.
    if (!w_.picture_.Draw(in)) return;
    w_.pointer_.DrawTouchCursor(w_.picture_.Viewport(), w_.session_.Stats(), w_.glue_.Pointer());
    w_.assistMarks();
    w_.picture_.DrawScrollBars();
  }
  void TopBand() override {
    // The player takes its keys and state first, so whatever the band reads from it belongs to
    // this frame.
    w_.playerUpdate();
    w_.band_.Step();
  }
  void ReconnectCard() override {
    w_.panels_.ReconnectCard(w_.Facts(), w_.session_.RetryCaption(), w_.session_.Target());
  }
  void PictureStatus() override { w_.picture_.StatusCard(w_.session_.Stats(), w_.Facts()); }
  void StatusOrStatistics() override {
    // The statistics are handed over as a function, so they need to be gathered only if the panel
    // asks for them. The area it reports as covered is excluded from the picture.
    const auto covered = w_.panels_.StatusOrStatistics(
        w_.Facts(), w_.settings_.Page().Statistics, [this] { return w_.statisticsInputs(); },
        w_.session_.Status().Shown(), w_.session_.WaitingToRetry());
    if (covered) w_.picture_.Viewport().Exclude.push_back(*covered);
  }
  void ComputersPage() override {
    const FrameFacts f = w_.Facts();
    if (!ComputersPageDrawn(f)) return;
    // The field's text is the page's search while the user typed it.
    AddressBar& field = w_.address_;
    // Text in the field that is not typed by the user, such as an address put there, must not
    // filter the page; it searches with an empty string then.
    const std::string search = field.SearchInput() ? field.Editor().Text() : std::string();
    w_.picture_.Viewport().Exclude.push_back(w_.computers_.Step(
        w_.panelFrame(), w_.session_.Status().Shown(), search, f.ComputersWindow));
  }
  void InputStatus() override;
  void FullscreenHint() override {
    std::string hint;
    if (w_.glue_.Fullscreen()) {
      // The hint has no timer of its own. While it shows, a redraw is asked for at its end,
      // otherwise an idle window would leave it standing until some other event.
      if (const auto ends = NoticeEnds(w_.glue_.HintAt(), kFullscreenHintTime, w_.Now())) {
        hint = i18n::Known(FullscreenHintKey(w_.settings_.Page().ScreenShortcuts));
        w_.RedrawAt(*ends);
      }
    }
    w_.panels_.Notice(hint, w_.Facts());
  }
  void ScreenNotice() override {
    const std::string notice = w_.screens_.NoticeShown(w_.session_.Connected());
    if (!notice.empty()) w_.panels_.Notice(notice, w_.Facts());
  }
  void SettingsPanel() override {
    w_.settings_.Panel(w_.panelFrame());
    const toolkit::Rect& rect = w_.settings_.Rect();
    // An empty rectangle stands for a panel that drew nothing and excludes nothing; the other
    // panels follow the same convention.
    if (rect != toolkit::Rect{}) w_.picture_.Viewport().Exclude.push_back(windowRect(rect));
  }
  void AIPanel() override {
    const FrameFacts f = w_.Facts();
    PanelFacts shown;
    shown.SettingsOpen = w_.settings_.Shown();
    shown.AIOpen = w_.actions_.ShowAI();
    // An open AI panel keeps the full-screen bar shown.
    shown.ToolbarShown = true;
    shown.ComputersPage = ComputersPageShown(f);
    // The choice between the hosted panels is made by one function from a set of facts, so the
    // steps that draw them use the same rules. Facts a step does not set stay at their defaults.
    if (!HostedPanelsShown(shown).AI) return;
    const toolkit::Rect rect = w_.ai_->Panel(w_.panelFrame(), shown.ComputersPage);
    if (rect != toolkit::Rect{}) w_.picture_.Viewport().Exclude.push_back(windowRect(rect));
  }
  void PlaylistOrSync() override {
    const FrameFacts f = w_.Facts();
    PanelFacts shown;
    shown.SettingsOpen = w_.settings_.Shown();
    shown.AIOpen = w_.actions_.ShowAI();
    shown.ToolbarShown = w_.band_.Shown();
    shown.ComputersPage = ComputersPageShown(f);
    shown.PlaylistVisible = w_.player_->PlaylistVisible();
    shown.SyncLabel = !w_.actions_.SyncLabel().empty();
    shown.SyncChoice = w_.settings_.Page().SyncPanel;
    const HostedPanels panels = HostedPanelsShown(shown);
    if (panels.Playlist) {
      const PanelFrame frame = w_.panelFrame();
      // Above the player's card, where it stood in the last frame.
      const int bottom = w_.player_bar_.Y1 > w_.player_bar_.Y0 ? w_.player_bar_.Y0 : frame.Height;
      const toolkit::Rect rect =
          w_.player_->PlaylistLayout(frame.Metric, frame.Width, bottom, PanelTop(frame));
      if (rect != toolkit::Rect{}) w_.picture_.Viewport().Exclude.push_back(windowRect(rect));
      // The playlist takes precedence: in a frame that lays it out, the sync panel is not drawn.
      return;
    }
    if (!panels.Sync) return;
    const toolkit::Rect rect = w_.sync_->Panel(w_.panelFrame());
    if (rect != toolkit::Rect{}) w_.picture_.Viewport().Exclude.push_back(windowRect(rect));
  }
  void AssistBar() override {
    if (!AssistActive(w_.Facts())) return;
    const toolkit::FrameInfo& frame = w_.frame_;
    const toolkit::Rect bar = w_.assist_->Bar(frame.Scale, frame.Width, frame.Height);
    if (bar != toolkit::Rect{}) w_.picture_.Viewport().Exclude.push_back(windowRect(bar));
  }
  void PlayerBar() override {
    const FrameFacts f = w_.Facts();
    PanelFacts shown;
    shown.SettingsOpen = w_.settings_.Shown();
    shown.AIOpen = w_.actions_.ShowAI();
    shown.ComputersPage = ComputersPageShown(f);
    // Cleared before the early return, so that a player bar no longer drawn does not keep pushing
    // the playlist up in the next frame.
    w_.player_bar_ = {};
    if (!HostedPanelsShown(shown).PlayerBar) return;
    const toolkit::FrameInfo& frame = w_.frame_;
    toolkit::Color colour = AssistColour(w_.session_.Stats().Assist.Colour);
    // The session's colour may carry transparency for the marks; the bar gets it fully opaque.
    colour.A = 255;
    w_.player_bar_ = w_.player_->Layout(frame.Scale, frame.Width, frame.Height,
                                        AssistPresentation(f), w_.assist_->Name(), colour);
    if (w_.player_bar_ != toolkit::Rect{}) {
      w_.picture_.Viewport().Exclude.push_back(windowRect(w_.player_bar_));
    }
  }
  void HelpPanel() override {
    const toolkit::FrameInfo& frame = w_.frame_;
    const int top = PictureTop(w_.Facts(), frame.Scale);
    const toolkit::Rect card = w_.help_.Layout(frame.Scale, frame.Width, frame.Height, top);
    if (card == toolkit::Rect{}) return;
    w_.picture_.Viewport().Exclude.push_back(windowRect(card));
  }

 private:
  WindowLoop& w_;
};

// Collects the facts for the input status box. The agent's message and the window's own status age
// separately, and the mode text is added from the session's state; the panel gets all of them
// together with the frame's measures and decides what to draw.
void WindowLoop::Steps::InputStatus() {
  const base::SteadyTime t = w_.Now();
  const viewer::Stats& s = w_.session_.Stats();
  const auto agent = FreshMessage(s.InputMessage, s.InputMessageAt, t);
  const auto local = FreshMessage(w_.input_.Status(), w_.input_.StatusAt(), t);
  // Each message goes away on its own.
  for (const auto& fresh : {agent, local}) {
    // Two redraws may be asked for here, one per message, so that the one that ends first
    // disappears while the other stays.
    if (fresh && fresh->Expiry) w_.RedrawAt(*fresh->Expiry);
  }
  InputStatusFacts f;
  f.Connected = w_.session_.Connected();
  f.Hint = w_.settings_.Page().InputHint;
  f.ViewOnly = w_.options_.ViewOnly;
  f.Captured = w_.input_.Captured();
  f.Inhibited = w_.input_.Inhibited();
  f.NoMouseConnected = s.NoMouseConnected;
  if (agent) f.AgentMessage = agent->Text;
  // The local status is passed through the translations, while the agent's message is shown as it
  // was received.
  if (local) f.LocalStatus = i18n::Known(local->Text);
  // The mode is worth showing when there is a control text, or when pointing is unavailable and a
  // reason came with it. An available pointer alone does not count.
  f.ModeShows = (s.ControlStateReceived && !s.ControlText.empty()) ||
                (s.PointStateReceived && !s.PointingAvailable && !s.PointingText.empty());
  if (s.ControlStateReceived || s.PointStateReceived) {
    // Asked for as soon as either state has arrived, even when ModeShows is false.
    f.ModeText = w_.pointer_.ModeStatus(s, f.Hint);
  }
  InputBoxFrame frame;
  frame.Width = w_.frame_.Width;
  frame.Height = w_.frame_.Height;
  frame.Metric = w_.frame_.Scale;
  frame.PictureTop = PictureTop(w_.Facts(), w_.frame_.Scale);
  frame.FrameKept = w_.picture_.FrameHeld();
  frame.PictureBottom = w_.picture_.Scroll().Bottom;
  w_.panels_.InputStatus(f, frame);
}

// ---------------------------------------------------------------- set-up

WindowLoop::WindowLoop(toolkit::Toolkit& toolkit, ViewerApplication& app,
                       std::shared_ptr<ViewerWindow> window, WindowHooks hooks)
    : toolkit_(toolkit),
      clock_(hooks.Clock != nullptr ? *hooks.Clock : base::RealClock()),
      hooks_(std::move(hooks)),
      app_(app),
      record_(std::move(window)),
      options_(app.Services().Options),
      // Workers wake the window through their own reference to the waker,
      // never through the loop, which may be gone by the time they call.
      waker_(std::make_shared<Wakeup>(&toolkit, 0)),
      inbox_(std::make_shared<MainInbox>([waker = waker_] { waker->Wake(); }, app.Background())),
      assist_(hooks_.Assist ? hooks_.Assist : std::make_shared<AssistTool>()),
      player_(hooks_.Player ? hooks_.Player : newPlayer(app, hooks_.Pick)),
      ai_(std::make_unique<AIWindowPanel>(app, [waker = waker_] { waker->Wake(); })),
      sync_(newSyncPanel()),
      glue_(*this, app.Services().Settings),
      picture_(*this, options_, hooks_.NewRenderer, app.Services().Settings,
               [this] {
                 // Handed to the picture as a callback. Held input is let go before the session is
                 // told of the renderer reset.
                 input_.Release();
                 session_.RendererReset();
               }),
      input_(app, record_, options_.ViewOnly, *this, *this, *assist_, *player_),
      pointer_(*this, input_, *assist_, options_.ViewOnly, app.Services().Settings),
      clipboard_(*this, *this, options_.ViewOnly),
      address_(app, record_, *this, *this, hooks_.FindHelvo, hooks_.OpenTarget),
      settings_(*this, *this, app.Services().Settings, [a = &app] { a->Invalidate(); }),
      screens_(*this, [this](StatusLine status) { session_.SetStatus(std::move(status)); }),
      computers_(*this, *this, app.Services().Settings, hooks_.PageLayout),
      panels_(*this),
      session_(app, record_, options_, *this, *this,
               hooks_.Dialer ? hooks_.Dialer : TargetDialer(app)),
      actions_(app, record_, options_.ViewOnly, *this,
               ActionTargets{session_, input_, pointer_, glue_, address_, settings_, screens_,
                             clipboard_, computers_, panels_, help_, *ai_, *sync_,
                             [this] { closeWindow(); }},
               hooks_.LaunchShell),
      band_(*this,
            BandParts{actions_, glue_, settings_, session_, address_, help_, screens_, pointer_,
                      picture_, *player_},
            app.Services().Relays, record_->Computers()),
      steps_(std::make_unique<Steps>(*this)) {
  session_.SetLeaveWait(hooks_.LeaveWait);
  // The page's choices are the ones in effect, saved or not.
  picture_.SetScaleChoice([this] { return ScaleValue(settings_.Page().Scale); });
  pointer_.SetRemotePointerChoice([this] { return settings_.Page().Pointer == kPointerRemote; });
}

base::Result<std::unique_ptr<WindowLoop>> WindowLoop::Open(toolkit::Toolkit& toolkit,
                                                           ViewerApplication& app,
                                                           std::shared_ptr<ViewerWindow> window,
                                                           WindowHooks hooks) {
  // Owned from the first moment, so a failed setup cannot leak the loop.
  std::unique_ptr<WindowLoop> loop(
      new WindowLoop(toolkit, app, std::move(window), std::move(hooks)));
  if (auto st = loop->setup(); !st) {
    // A failed setup may stop half-way, so end has to cope with a missing window. The false keeps
    // the end callback silent: the caller learns of the failure from the returned error. The
    // destructor then finds the loop already ended.
    loop->end(false);
    return base::Fail(st.error());
  }
  return loop;
}

// Brings the parts up in dependency order: context, settings and address field, the OS window, its
// callbacks, and the session last. An error returned from here makes Open end the loop.
base::Status WindowLoop::setup() {
  const ViewerServices& services = app_.Services();
  // 1. The window's context.
  std::tie(ctx_, cancel_) = base::WithCancel(record_->Context());
  // The zero point for the diagnostic time-out, the full-screen cycle, the simulated device loss
  // and the run time in the report.
  started_ = Now();

  // 6. Title: a session window is about its target.
  const std::string target = record_->Computers() ? std::string() : record_->Target().Address;
  const std::string title = record_->Computers() ? i18n::T("Quarn Zirare — Computers")
                                                 : SessionTitle(record_->Target().HelvoID, target);

  // 2., 4., 5. and 7.: the settings page and the address field.
  settings_.Setup(services.Certificate);
  settings_.SetupPIN(services.Pin, services.SecretDialog);
  settings_.SetupSections(services.Relays, services.Lan.get(), &app_, services.SecretDialog);
  // The field searches the listed computers of the page record.
  address_.Setup(services.Settings.get(),
                 [this](std::string_view text) { return computers_.SearchTarget(text); });

  // 8. The OS window; the picture is drawn by the GPU renderer unless the
  // software picture is asked for.
  toolkit::WindowOptions options;
  options.Title = title;
  options.WidthDp = kWindowWidthDp;
  options.HeightDp = kWindowHeightDp;
  options.MinWidthDp = kWindowMinWidthDp;
  options.MinHeightDp = kWindowMinHeightDp;
  options.Decorated = false;
  QUARN_ASSIGN_OR_RETURN(w_, toolkit_.Open(std::move(options)));
  window_id_ = w_->ID();
  // Until here the waker has the id 0 and drops wakes; from now on workers can ask for a redraw.
  waker_->Attach(window_id_);
  // The page record lives from here to the loop's end; its note saves
  // redraw the window.
  computers_.Setup(app_, settings_.Writes(), record_->Computers());
  // The callbacks hold a bare pointer to the loop. That works because end destroys the window, and
  // the destructor runs end if nothing else did.
  w_->SetLayout([this](toolkit::Window&, const toolkit::FrameInfo& f) { onFrame(f); });
  w_->SetOnClose([this](toolkit::Window&) { onClose(); });
  w_->SetOnConfigure([this](toolkit::Window&, const toolkit::Configuration& c) { onConfigure(c); });
  w_->SetOnView([this](toolkit::Window&, const toolkit::ViewEvent& view) { onView(view); });
  w_->SetOnDisplayLost([this](toolkit::Window&) { onDisplayLost(); });
  w_->SetPresent([this](toolkit::Window&, const toolkit::FrameInfo& f,
                        const toolkit::DrawUI& draw_ui) { return onPresent(f, draw_ui); });
  glue_.Opened(w_, PlacementScope(record_->Computers(), record_->Peer(), target));
  glue_.SetTitle(title);
  // The full-screen option applies to session windows; a Computers window opens as a normal one.
  if (options_.Fullscreen && !record_->Computers()) glue_.ToggleFullscreen();

  // 9. The reconnect plan starts active. The session dialled before the
  // window opened is attached by a poll, as dial 1; or its error is shown
  // and may be retried.
  session_.Open();

  // The record's context ending closes the window.
  ctx_watch_ =
      std::make_unique<base::OnDoneGuard>(record_->Context(), [waker = waker_] { waker->Wake(); });
  return base::Ok();
}

WindowLoop::~WindowLoop() {
  // An owner that drops the loop early still gets the full clean-up, but no end callback, since it
  // is the owner that is letting go.
  if (!ended_) end(false);
}

void WindowLoop::Invalidate() {
  if (waker_) waker_->Wake();
}

std::function<void()> WindowLoop::Waker() {
  // The returned function shares the waker and not the loop, so it may be kept and called after
  // the window has gone; after Clear the call does nothing.
  return [waker = waker_] {
    if (waker) waker->Wake();
  };
}

void WindowLoop::RedrawAt(base::SteadyTime at) {
  if (w_ != nullptr) w_->RedrawAt(at);
}

// Gathers the state of several parts anew on each call, so a step sees changes made by the steps
// before it. Stats is a pointer into the session and not a copy: use the result at once and do not
// keep it across frames.
FrameFacts WindowLoop::Facts() const {
  FrameFacts f;
  f.Connection = session_.Connected();
  f.Dialing = session_.Dialing();
  f.PlanWaiting = session_.WaitingToRetry();
  f.FrameHeld = picture_.FrameHeld();
  f.AgentsVisible = record_->Computers();
  f.IdentityChange = session_.Change().has_value();
  f.ComputersWindow = record_->Computers();
  f.ViewOnly = options_.ViewOnly;
  f.AssistOn = assist_->On();
  f.Undecorated = glue_.Undecorated();
  f.Fullscreen = glue_.Fullscreen();
  f.Stats = &session_.Stats();
  return f;
}

// ---------------------------------------------------------------- events

void WindowLoop::onConfigure(const toolkit::Configuration& c) { glue_.OnConfigure(c); }

// Handles the three cases of a view event: an X11 view ends the window with an error, a Wayland
// view without handles is a lost view, and any other view is passed to the picture first and then
// to native input, which opens on the view the picture holds.
void WindowLoop::onView(const toolkit::ViewEvent& view) {
  if (view.Platform == toolkit::ViewEvent::Kind::kX11) {
    fail(base::Error(std::string(toolkit::kNeedsWayland)));
    return;
  }
  if (viewLost(view)) return;
  picture_.SetView(NativeView{view.Display, view.Surface, view.Toplevel});
  input_.OpenNative(picture_.View());
}

bool WindowLoop::viewLost(const toolkit::ViewEvent& view) {
  if (view.Platform != toolkit::ViewEvent::Kind::kWayland) return false;
  // Only when all three handles are null is the view lost; one handle left makes it a view to be
  // used.
  if (view.Display != nullptr || view.Surface != nullptr || view.Toplevel != nullptr) return false;
  // Captured input is released while the native side is still there; abandoning it comes last.
  input_.Release();
  picture_.SetView(NativeView{});
  // The EGL objects belong to the toolkit and outlive the view, so the
  // renderer is closed rather than abandoned.
  picture_.DropRenderer();
  input_.AbandonNative();
  return true;
}

void WindowLoop::onDisplayLost() {
  // Set before onClose, which looks at it when choosing the result.
  display_lost_ = true;
  onClose();
}

// Settles the result and then ends the loop. The parts are shut down before the report is filled,
// so the counters no longer move, but end comes after it because it destroys the window and may
// hand control to the owner.
void WindowLoop::onClose() {
  closing_ = true;
  shutdown();
  // A recorded failure wins over the diagnostic report, except when the display was lost: then the
  // report is still made and the lost display becomes the result.
  if (failure_ && !display_lost_) {
    result_ = base::Fail(*failure_);
  } else {
    const viewer::Stats& stats = session_.Stats();
    const GraphicsState& g = picture_.Graphics();
    DiagnosticReport report;
    report.Seconds = std::chrono::duration<double>(Now() - started_).count();
    report.Stats = stats;
    report.Peer = session_.Peer();
    report.Address = session_.Target();
    report.Status = session_.Status().Shown();
    report.Renderer = g.RendererName;
    report.Imported = g.Imported;
    report.Uploaded = g.Uploaded;
    report.ImportFallbacks = g.ImportFallbacks;
    report.GraphicsRecreations = g.GraphicsRecreations;
    // Counts the toggles made and not whole rounds: 1 after entering full screen, 2 after leaving
    // it again.
    report.FullscreenCycles = cycle_stage_;
    report.Fullscreen = glue_.Fullscreen();
    // A frame counts as decoded if the picture, an earlier session or the current statistics say
    // so, so a reconnect shortly before the end does not hide it.
    const bool decoded = picture_.Decoded() || session_.EverDecoded() || stats.Decoded > 0;
    result_ = DestroyResult(record_->Diagnostic(), options_.Report, report, decoded, base::Ok());
    // The report is still written; the window's end is the lost desktop.
    if (display_lost_) result_ = base::Fail(toolkit::ErrDisplayLost);
  }
  end(true);
}

void WindowLoop::fail(base::Error err) {
  // The first error is kept; later ones are often its consequences and would hide the cause.
  // onClose turns it into the result.
  if (!failure_) failure_ = std::move(err);
  closeWindow();
}

// Releases the window in a fixed order: parts first, then the ways in for workers, then the
// textures, then the window itself. With notify set, the owner's callback runs at the very end.
void WindowLoop::end(bool notify) {
  shutdown();
  // Dropped before the waker is cleared, so the end of the record's context is no longer watched.
  ctx_watch_.reset();
  // Later results are dropped; those waiting go to a worker.
  inbox_->Close();
  // Cut off before Destroy, so no worker can invalidate the id of a window that is gone.
  if (waker_) waker_->Clear();
  if (w_ != nullptr) {
    // No present may run from here on, as it would draw with parts that are already shut down.
    w_->SetPresent(nullptr);
    // The textures belong to the window's GL context.
    picture_.ReleaseTextures();
    // Must come before Destroy, which ends the context these textures live in.
    pointer_.ReleaseTextures();
    toolkit_.Destroy(w_);
    w_ = nullptr;
  }
  window_id_ = 0;
  ended_ = true;
  if (notify && on_end_) {
    // Moved to a local first, so it can run just once. It is also the last thing done here: the
    // owner may delete the loop inside it, so no member may be touched afterwards.
    auto on_end = std::move(on_end_);
    on_end();
  }
}

void WindowLoop::closeWindow() {
  // Asks the toolkit window to close; the result and the clean-up are made in onClose. After end
  // there is no window and the call does nothing.
  if (w_ != nullptr) w_->Close();
}

// Stops the parts while the window still exists. It runs twice on a normal close, from onClose and
// again from end, so every step in it has to bear being repeated; the flag spares the second run
// the test delay alone.
void WindowLoop::shutdown() {
  if (!shut_down_ && hooks_.ShutdownDelay.count() > 0) {
    std::this_thread::sleep_for(hooks_.ShutdownDelay);  // a test's slow clean-up
  }
  shut_down_ = true;
  // 1.
  picture_.StopReducer();
  // Marked early, before the slower steps, so others that look at the record see a window that is
  // going away.
  record_->MarkDisconnected();
  // 2.
  picture_.CancelPendingFrame(session_.Connection().get());
  // 3.
  glue_.Placement().Save(true);
  // 4.
  picture_.DropRenderer();
  // 5.
  picture_.DropFrame();
  // Takes the record out of the application's focus before the session it stands for is shut down.
  app_.ClearFocusedWindow(record_.get());
  // 6.
  session_.Shutdown();
  input_.Close();
  computers_.Close();
  // Cancels the window's own context, derived from the record's; the record's context is not
  // touched by it.
  cancel_();
}

// ---------------------------------------------------------------- the turn

void WindowLoop::onFrame(const toolkit::FrameInfo& frame) {
  // Stored before anything else, because the steps and helper methods read size and scale from
  // here and not from a parameter.
  frame_ = frame;
  // The flag makes the close request happen once although frames may go on arriving. The rest of
  // this turn still runs.
  if ((record_->Context().Done() || record_->CloseRequested()) && !closing_) {
    closing_ = true;
    closeWindow();
  }
  input_.Pump();
  inbox_->Drain();
  poll();
  frameStart();
  RunFrame(*steps_);
  // Has to follow the steps, since it needs the viewport the picture was laid out in during this
  // frame.
  pointer_.FollowPointer(picture_.Viewport(), session_.Stats(), glue_.Pointer(),
                         session_.Sender().get());
  // The deadlines depend on nearly everything the turn may have changed, so an earlier call would
  // plan from old state.
  scheduleWake();
}

void WindowLoop::poll() {
  // 1. Permission.
  session_.PollPermission();
  // 2. Activation hand-over.
  input_.ActivationHandOver();
  // 3. Diagnostic time-out.
  if (record_->Diagnostic() && !closing_ && options_.Seconds > 0 &&
      Now() - started_ >= std::chrono::seconds(options_.Seconds)) {
    // With Seconds = 3 this is reached in the first turn at or after start + 3 s. The wake-up
    // schedule arms that same moment, so an idle window gets here in time. The flag set here also
    // holds back the redial further down.
    closing_ = true;
    closeWindow();
  }
  // 4. Helvo.
  address_.PollLookup();
  // 5. The dial's outcome.
  session_.PollResult();
  // 6. The attached session.
  session_.PollConnection();
  // 7. Redial; never into a closing window.
  if (!closing_) session_.PollRedial();
}

// Takes the timed steps of a diagnostic run before anything is drawn, so that a reset renderer or
// a new full-screen state already applies to this frame.
void WindowLoop::frameStart() {
  const base::SteadyTime t = Now();
  const bool decoded = picture_.Decoded() || session_.EverDecoded() || session_.Stats().Decoded > 0;
  // Device-loss simulation of the diagnostic run.
  if (options_.DeviceLossAfter > 0 && !loss_simulated_ && picture_.Graphics().Graphics && decoded &&
      t - started_ > std::chrono::seconds(options_.DeviceLossAfter)) {
    // Set before the reset, so the loss is simulated once and the schedule stops counting its
    // deadline.
    loss_simulated_ = true;
    resetGraphics(linuxgpu::ErrDeviceLost);
  }
  // Full-screen cycle: in after 3 s, out after 7 s.
  if (options_.FullscreenCycle && cycle_stage_ < 2 && t > CycleDue(started_, cycle_stage_)) {
    // At most one step is taken per frame. If the first frame after the start came at 8 s, it
    // would enter full screen, and leaving it, due at 7 s, would wait for the next frame.
    glue_.ToggleFullscreen();
    ++cycle_stage_;
  }
  // Comes after the cycle's toggle, so the window glue starts the frame knowing of it.
  glue_.FrameStart(frame_);
}

void WindowLoop::resetGraphics(const base::Error& err) { picture_.ResetRenderer(err); }

bool WindowLoop::onPresent(const toolkit::FrameInfo& frame, const toolkit::DrawUI& draw_ui) {
  // Once a failure is recorded nothing more is presented; the window is only waiting to be closed.
  if (failure_) return false;
  auto presented = picture_.Present(frame, draw_ui, closing_, session_.Connection().get());
  if (!presented) {
    // An error from the picture is final for the window: it is recorded as the failure and the
    // window is asked to close. A picture that merely has nothing to present returns false without
    // an error.
    fail(presented.error());
    return false;
  }
  // Without a renderer the toolkit draws the interface alone.
  return picture_.Graphics().Graphics != nullptr && *presented;
}

// Copies the current state of the parts into plain inputs and lets NextWake choose. Work that
// newly depends on time has to be added both here and there, or an idle window sleeps through it.
void WindowLoop::scheduleWake() {
  // A close during this turn may already have taken the window away.
  if (w_ == nullptr) return;
  const viewer::Stats& stats = session_.Stats();
  const ViewerSettings& page = settings_.Page();
  WakeInputs in;
  in.Now = Now();
  in.Captured = input_.Captured();
  in.LocalPointerMode = pointer_.LocalPointerMode();
  in.CursorChanged = pointer_.FollowPending(stats);
  in.LastLocalMove = pointer_.LocalPointer().LastLocal;
  in.KeyRepeatDelay = input_.RepeatAfter();
  in.ClipboardReadable = input_.ClipboardReadable();
  in.Focused = input_.Focused();
  // A view-only window does not poll the clipboard, whatever the session allows.
  in.ClipboardAllowed = !options_.ViewOnly && stats.ClipboardEnabled;
  in.ClipboardReading = clipboard_.Reading();
  in.NextClipboard = clipboard_.Next();
  // The software picture has no renderer to retry or to lose: its retry
  // time stays zero, and the device-loss step never runs without a
  // renderer, so counting one would leave that deadline armed in the past.
  in.HasRenderer = picture_.Graphics().Graphics != nullptr;
  in.GraphicsRetry = picture_.Graphics().GraphicsRetry;
  if (const auto due = glue_.Placement().Due()) {
    // Due holds the moment of the write, so the delay is taken off to get back the moment of the
    // change, to which NextWake adds its own 300 ms. A change at 10.0 s thus wakes the window at
    // 10.3 s.
    in.PlacementChanged = true;
    in.PlacementChangedAt = *due - kPlacementDelay;
  }
  in.Fullscreen = glue_.Fullscreen();
  in.LastReveal = glue_.LastReveal();
  in.BarPinned = page.Pinned;
  in.Attached = session_.Connected();
  in.StatisticsOn = page.Statistics;
  if (const auto next = session_.NextAttempt()) {
    // Without a next attempt the plan stays inactive and adds no deadline.
    in.PlanActive = true;
    in.PlanNext = *next;
  }
  in.Started = started_;
  in.Diagnostic = record_->Diagnostic();
  in.Seconds = options_.Seconds;
  in.FullscreenCycle = options_.FullscreenCycle;
  in.CycleStage = cycle_stage_;
  in.DeviceLossAfter = options_.DeviceLossAfter;
  in.LossSimulated = loss_simulated_;
  // The same three sources as in frameStart; if they differed, the schedule could wait for a step
  // that frameStart does not take, or miss one.
  in.FrameDecoded = picture_.Decoded() || session_.EverDecoded() || stats.Decoded > 0;
  // With nothing pending no redraw is planned, and the window sleeps until an event or its waker.
  if (const auto at = NextWake(in)) w_->RedrawAt(*at);
}

// Builds the panel that belongs to the window. Without a sync service, or in a Computers window,
// the plain base panel stands in, so the other code can call the panel without testing for null.
std::unique_ptr<SyncPanel> WindowLoop::newSyncPanel() {
  const std::shared_ptr<quarnsync::Viewer>& sync = app_.Services().SyncService;
  // The Computers window has no sync button.
  if (!sync || record_->Computers()) return std::make_unique<SyncPanel>();
  return std::make_unique<WindowSyncPanel>(
      sync, clock_,
      [this, sync](bool high) {
        // The service tells the computers at once: not on the frame. The
        // window's store lane keeps the changes in order.
        settings_.Page().SyncHigh = high;
        // The job holds the service and the value but not the loop, so it may run after the window
        // has closed. Posting in call order means that switching on and then off ends with off.
        settings_.Writes().Post([sync, high]() -> std::function<void()> {
          sync->SetHigh(high);
          // An empty function: the job leaves nothing to be done afterwards.
          return {};
        });
        settings_.SaveChoices();
      },
      [this] {
        if (waker_) waker_->Wake();
      });
}

// Measures for the panels of the current turn. They are built from the frame stored by onFrame, so
// a value kept from an earlier turn has the wrong size after a resize.
PanelFrame WindowLoop::panelFrame() const {
  PanelFrame p;
  p.Width = frame_.Width;
  p.Height = frame_.Height;
  p.Metric = frame_.Scale;
  p.Fullscreen = glue_.Fullscreen();
  p.PictureTop = PictureTop(Facts(), frame_.Scale);
  // The settings panel keeps the full-screen bar shown, so the bar drawn
  // in this frame's top band is the one it lines up with.
  p.Bar = band_.PreviousBar();
  return p;
}

proto::CursorPos WindowLoop::cursorFor(const control::Viewport& viewport) const {
  return pointer_.PictureCursorFor(viewport, session_.Stats(), glue_.Pointer());
}

// Tells the picture where a pointer at the edge must not pan. An open settings or AI panel turns
// panning off altogether; in full screen the areas of the controls are left out one by one.
void WindowLoop::panLimits(PictureInputs& in) {
  in.PanOff = settings_.Shown() || actions_.ShowAI();
  if (!glue_.Fullscreen()) return;
  const ViewerSettings& page = settings_.Page();
  const toolkit::FrameInfo& frame = Frame();
  const FullscreenAreas areas =
      FullscreenControlAreas(frame.Width, frame.Height, frame.Scale, page.Position,
                             actions_.BarButtons(), actions_.FullscreenLabelsExtra());
  // The areas depend on the time since the bar was last revealed as well as on pinning and
  // recording, so they are worked out anew for each frame.
  for (const toolkit::Rect& r : FullscreenPanExcluded(areas, page.Pinned, actions_.Recording().On,
                                                      Now(), glue_.LastReveal())) {
    in.PanExcluded.push_back(picture::MakeRect(r.X0, r.Y0, r.X1, r.Y1));
  }
}

// Gathers the numbers for the statistics panel from all parts. Without a connection or a sender,
// the fields that come from them stay empty.
StatisticsInputs WindowLoop::statisticsInputs() {
  StatisticsInputs in;
  in.Snapshot = session_.Stats();
  if (const auto& connection = session_.Connection()) {
    in.Computer = connection->Computer();
    in.PeerFingerprint = connection->PeerFingerprint();
    in.Transport = connection->Transport();
  }
  if (!record_->Computers()) in.HelvoID = record_->Target().HelvoID;
  in.Wall = clock_.Wall();
  const GraphicsState& g = picture_.Graphics();
  in.RendererName = g.RendererName;
  in.Imported = g.Imported;
  in.Uploaded = g.Uploaded;
  in.ImportFallbacks = g.ImportFallbacks;
  // The stored counts do not include those of the renderer now in use, which are added here: 120
  // stored and 30 live images show as 150.
  if (g.Graphics) {
    in.Imported += g.Graphics->ImagesImported();
    in.Uploaded += g.Graphics->ImagesUploaded();
    in.ImportFallbacks += g.Graphics->ImportFallbacks();
  }
  in.WindowWidth = frame_.Width;
  in.WindowHeight = frame_.Height;
  const control::Viewport& viewport = picture_.Viewport();
  in.DisplayWidth = viewport.Display.Dx();
  in.DisplayHeight = viewport.Display.Dy();
  in.SourceWidth = viewport.Source.Dx();
  in.SourceHeight = viewport.Source.Dy();
  // The shared pointer is also held by the function below, so the sender lives on while the timing
  // is measured, even if the session lets go of it.
  if (const std::shared_ptr<control::Sender> sender = session_.Sender()) {
    in.InputTiming =
        picture_.InputTiming().Measure([sender](std::uint64_t n) { return sender->EdgeSentAt(n); },
                                       Now(), session_.Stats().Telemetry);
  }
  in.ReductionTook = picture_.Software().Cpu().Reduce().Took();
  in.Captured = input_.Captured();
  in.LocalPointer = pointer_.LocalPointerMode();
  in.SoftwarePicture = options_.SoftwarePicture;
  in.BilinearFit = options_.BilinearFit;
  in.Summary = buildinfo::Summary();
  return in;
}

// ---------------------------------------------------------------- the assist tool

void WindowLoop::assistUpdate() {
  const std::shared_ptr<viewer::Connection>& connection = session_.Connection();
  if (!connection) return;
  const viewer::Stats& stats = session_.Stats();
  const control::Viewport& viewport = picture_.Viewport();
  const AssistPointer& route = pointer_.AssistRoute();
  assist_->SetPointer(route.At, route.Inside);
  // Gives the tool the pointer's place in the remote picture. If the position maps to no point
  // there, no new source is set.
  if (const auto remote = viewport.Map(route.At.X, route.At.Y, false)) assist_->SetSource(*remote);
  assist_->SetShift(input_.ShiftDown());
  AssistFrame frame;
  frame.Now = Now();
  frame.RedrawAt = [this](base::SteadyTime at) { RedrawAt(at); };
  // Remembered to find the moment of switching on. Releasing the input and closing the player
  // belong to that moment; done in every frame, they would take the keyboard away again and again.
  const bool was_on = assist_->On();
  const bool on = assist_->Update(
      options_.ViewOnly, stats.Config.Generation,
      [this](proto::MessagePtr m) { session_.Send(std::move(m)); }, frame, stats.Assist);
  // The bubble editor takes the keys from now on; the player and the tool
  // are never open together.
  if (on && !was_on) {
    if (input_.Captured()) input_.Release();
    player_->Close();
  }
}

void WindowLoop::assistMarks() {
  const viewer::Stats& stats = session_.Stats();
  // Marks are drawn here when the session reports them as excluded; otherwise, or without a
  // session, there is nothing to add to the picture.
  if (!session_.Connected() || !stats.Assist.Excluded) return;
  const control::Viewport& viewport = picture_.Viewport();
  assist_->Draw(
      frame_.Scale, AssistColour(stats.Assist.Colour),
      [&viewport](picture::Point p) { return viewport.Unmap(p.X, p.Y); }, AssistScale(viewport),
      viewport.Display, Now());
}

// ---------------------------------------------------------------- the player

std::shared_ptr<PlayerPanel> WindowLoop::newPlayer(ViewerApplication& app, PickFunc pick) {
  // Called from the constructor's initialiser list, so the functions set here just keep their
  // pointers and read the settings later. The inbox is used at once and has to be built before the
  // player.
  auto player = std::make_shared<PresentationUI>(app.Playlist(), std::move(pick));
  player->Windows = [a = &app] { return a->SessionWindows(); };
  player->Bitrate = [this] {
    return static_cast<proto::BitrateLevel>(BitrateLevel(settings_.Page().Bitrate));
  };
  // Work runs on background threads and its results come back through the inbox, which onFrame
  // drains on the window's thread.
  player->SetWorkers(app.Background(), app.OwnThreads(), MainThreadPoster(inbox_));
  return player;
}

// Gives the player this frame's sender, permission, keys and time. The sender stays empty without
// a connection, but Update still runs, so the player can react to the loss.
void WindowLoop::playerUpdate() {
  const FrameFacts f = Facts();
  PlayerFrame frame;
  if (const auto& connection = session_.Connection()) frame.Sender = connection->Presentation();
  frame.Allowed = AssistPresentation(f);
  frame.Redraw = Waker();
  frame.Now = Now();
  frame.RedrawAt = [this](base::SteadyTime at) { RedrawAt(at); };
  frame.Store = app_.Services().Settings;
  // The keys reach the player only while the window keeps the keyboard and
  // no text field takes them.
  if (w_ != nullptr && !input_.Captured() && !ImGui::GetIO().WantTextInput) {
    // Left empty otherwise: a Space typed into a text field, or sent to the remote computer during
    // capture, must not also start or stop the player.
    frame.Keys = playerKeys(w_->KeyEvents());
  }
  const bool opened = player_->Update(frame);
  if (opened && assist_->On()) {
    // The counterpart of assistUpdate, which closes the player when the tool comes on: the one
    // opened last stays. Closing the tool may need to send messages, so it gets the session's
    // Send.
    assist_->Close([this](proto::MessagePtr m) { session_.Send(std::move(m)); });
  }
}

// ---------------------------------------------------------------- the parts' hosts

void WindowLoop::FollowSession(viewer::Connection& connection, const viewer::Stats& stats) {
  screens_.Update(connection);
  // A new configuration: the local pointer follows nothing of the old
  // picture.
  if (picture_.Follow(connection, stats)) pointer_.ForgetLocalPointer();
}

void WindowLoop::SessionAttached(viewer::Connection& connection, std::string_view /*label*/) {
  // The outcome is dropped on purpose: a recording that cannot start does not stop the session
  // from being attached.
  if (hooks_.RecordOnAttach) (void)connection.StartRecording();
  screens_.SessionAttached();
  // The helper is named as the hello this window sends names its user.
  const std::string page_name = settings_.Page().Name;
  // The name from the settings page goes before the one stored with the target. With an empty page
  // name and the stored name "Desk", ControllerName is given "Desk".
  const proto::Hello hello = ClientHello(
      app_.Services().Hostname,
      ControllerName(page_name.empty() ? std::string_view(record_->Target().ControllerName)
                                       : std::string_view(page_name)));
  assist_->SessionAttached(AssistLabel(hello.Username, hello.Hostname));
  // From here on, what is left of an earlier session is cleared, so that a reconnect does not
  // start with its pointer position, picture state, input status or clipboard state.
  pointer_.ForgetLocalPointer();
  picture_.SessionAttached();
  input_.ClearStatus();
  clipboard_.SessionAttached();
}

void WindowLoop::PeerChanged(const std::string& peer) {
  // The false marks the scope as that of a session window; setup passes the record's own answer in
  // this place.
  glue_.PeerChanged(PlacementScope(false, peer, session_.Target()));
}

void WindowLoop::ShowIdentityChange(const std::optional<base::Error>& change,
                                    const std::string& address) {
  // The page record holds the warning; the session keeps the window's own
  // change beside it.
  if (change) {
    computers_.SetIdentityChange(*change, address);
  } else {
    computers_.ClearIdentityChange();
  }
}

std::optional<viewer::Stats> WindowLoop::FreshStats() {
  // Takes a new snapshot from the connection, where session_.Stats() gives the one the session
  // already holds. Without a connection there is none, and callers have to handle that.
  if (const auto& connection = session_.Connection()) return connection->Snapshot();
  return std::nullopt;
}

void WindowLoop::ToggleStatistics() {
  ViewerSettings& page = settings_.Page();
  // Changes the choice in effect on the settings page, which the statistics step and the wake-up
  // schedule both read. Nothing is saved here.
  page.Statistics = !page.Statistics;
}

ClipboardSource* WindowLoop::NativeClipboard() {
  // Null while native input is not open. The source belongs to the input part, so callers should
  // ask again and not keep the pointer.
  return input_.Native().Open() ? &input_.NativeClipboard() : nullptr;
}

bool WindowLoop::WriteNativeClipboard(const std::string& text) {
  // Returns false without trying when native input is not open, so a caller cannot tell that case
  // from a failed write.
  return input_.Native().Open() && input_.Native().WriteClipboard(text);
}

std::vector<toolkit::TextField*> WindowLoop::Editors() {
  // The Computers page adds its notes field here once it has one. The
  // settings page's name field counts only while the page is drawn: a field
  // not drawn keeps the focus it had when it was last drawn.
  std::vector<toolkit::TextField*> editors{&address_.Editor()};
  if (settings_.Shown()) editors.push_back(&settings_.View().NameEditor());
  return editors;
}

}  // namespace quarn::remote_client
