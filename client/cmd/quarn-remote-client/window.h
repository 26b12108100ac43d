// The window task: one loop object per OS window (the Computers window and
// each session window), created and stepped on the main thread. It keeps
// the order of a frame's steps and the window glue; everything else of the
// window is a part of its own, each with its state and a narrow view of the
// window (WindowContext):
//
//   SessionSlot        the session: dial, attach, follow, redial, end
//   PictureView        the frame on screen, renderer, layout, scrolling
//   InputCapture       native keyboard, shortcuts, focus, capture
//   PointerRoutes      the picture's pointer routes, local pointer, phone
//   ClipboardExchange  clipboard exchange and paste
//   AddressBar         the address field and Helvo lookups
//   WindowSettings     the settings page, saved choices, settings panel
//   ScreenChooser      the remote screen and its buttons and notice
//   WindowActions      the buttons and what their clicks do
//   TopBand            title bar, toolbars, full-screen bar
//   StatusPanels       reconnect card, status, statistics, notices
//   ComputersPage, HelpPanel and the tools' seams (window_tools.h)
//
// The loop handles the events of its OS window there: the frame (its inbox,
// poll, the steps of RunFrame, render, commit), configuration, view and
// closing, and then ends the task by destroying the OS window. Background
// work reaches it only through its main-thread inbox and the toolkit's
// thread-safe redraw. Nothing here waits on the network.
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

#include "client/cmd/quarn-remote-client/address_bar.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/clipboard_exchange.h"
#include "client/cmd/quarn-remote-client/computers_page.h"
#include "client/cmd/quarn-remote-client/dial.h"
#include "client/cmd/quarn-remote-client/graphics.h"
#include "client/cmd/quarn-remote-client/help_panel.h"
#include "client/cmd/quarn-remote-client/input_capture.h"
#include "client/cmd/quarn-remote-client/main_inbox.h"
#include "client/cmd/quarn-remote-client/media_picker.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/picture_view.h"
#include "client/cmd/quarn-remote-client/pointer_routes.h"
#include "client/cmd/quarn-remote-client/screen_chooser.h"
#include "client/cmd/quarn-remote-client/session_slot.h"
#include "client/cmd/quarn-remote-client/status_panels.h"
#include "client/cmd/quarn-remote-client/top_band.h"
#include "client/cmd/quarn-remote-client/window_actions.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_glue.h"
#include "client/cmd/quarn-remote-client/window_settings.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

// Replaceable parts of a window; the defaults are the real ones.
struct WindowHooks {
  // Makes the GPU renderer at the window size; the default uses the
  // window's EGL objects.
  NewRendererFunc NewRenderer;
  // Time of the loop; the real clock when null.
  base::Clock* Clock = nullptr;
  // Finds a Helvo ID at the relays (any thread); the application's relay
  // links when null, and then a viewer without relay links has none.
  FindHelvoFunc FindHelvo;
  // Starts the shell program (arguments of shellclient::Launch); the real
  // start when null.
  LaunchShellFunc LaunchShell;
  // Opens a session window for a target (the typed address, or empty); the
  // application's Open when null.
  OpenTargetFunc OpenTarget;
  // The window's dial; the application's (DialTarget) when null.
  std::shared_ptr<SessionDialer> Dialer;
  // One frame of the Computers page; Layout when null.
  PageLayoutFunc PageLayout;
  // The tools built later; their do-nothing seams when null.
  std::shared_ptr<AssistTool> Assist;
  std::shared_ptr<PlayerPanel> Player;
  // The player's file chooser; the desktop portal's when null.
  PickFunc Pick;
  // Tests of the built program: the window's first shutdown takes this long
  // on the main thread (a slow clean-up), and every attached session starts
  // recording at once.
  std::chrono::milliseconds ShutdownDelay{0};
  bool RecordOnAttach = false;
  // Tests of the built program: each of a leave's two waits for the agent
  // (the lock choice sent, the session's end) takes this long when not zero.
  std::chrono::milliseconds LeaveWait{0};
};

// The window task of one window record, stepped on the main thread.
class WindowLoop final : private WindowContext,
                         private SessionHost,
                         private InputHost,
                         private ClipboardHost,
                         private AddressHost,
                         private SettingsHost,
                         private PageHost {
 public:
  // Main thread. Sets the window up and opens its OS window on `toolkit`;
  // fails when the OS window cannot be opened (the window task's error).
  static base::Result<std::unique_ptr<WindowLoop>> Open(toolkit::Toolkit& toolkit,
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
  // The OS window; null once it is gone.
  toolkit::Window* OS() { return w_; }

  // Thread-safe: asks the toolkit to redraw the window while it exists.
  void Invalidate() override;

  // The window's parts.
  SessionSlot& Session() { return session_; }
  PictureView& Picture() { return picture_; }
  InputCapture& Input() { return input_; }
  PointerRoutes& Pointer() { return pointer_; }
  ClipboardExchange& Clipboard() { return clipboard_; }
  AddressBar& Address() { return address_; }
  WindowSettings& Settings() { return settings_; }
  ScreenChooser& Screens() { return screens_; }
  WindowActions& Actions() { return actions_; }
  TopBand& Band() { return band_; }
  StatusPanels& Panels() { return panels_; }
  WindowGlue& Glue() { return glue_; }
  ComputersPage& Computers() { return computers_; }
  HelpPanel& Help() { return help_; }
  AssistTool& Assist() { return *assist_; }
  PlayerPanel& Player() { return *player_; }
  SyncPanel& Sync() { return *sync_; }

  // The diagnostic run: when the task started, the device loss simulated,
  // the full-screen cycle's stage.
  base::SteadyTime Started() const { return started_; }
  bool LossSimulated() const { return loss_simulated_; }
  int CycleStage() const { return cycle_stage_; }

 private:
  class Steps;
  // The window's thread-safe redraw, valid until the task ends; shared with
  // the session engine, the inbox and the context watch, which may outlive
  // the loop.
  class Wakeup {
   public:
    Wakeup(toolkit::Toolkit* toolkit, std::uint32_t id) : toolkit_(toolkit), id_(id) {}
    void Wake();
    // Points it at the OS window once that exists; wakes before are dropped.
    void Attach(std::uint32_t id);
    void Clear();

   private:
    // The toolkit's Invalidate takes only its own leaf lock and calls
    // nothing back; holding mu_ across it keeps Clear a barrier.
    std::mutex mu_;
    toolkit::Toolkit* toolkit_;  // guarded by mu_
    std::uint32_t id_;           // guarded by mu_
  };

  WindowLoop(toolkit::Toolkit& toolkit, ViewerApplication& app,
             std::shared_ptr<ViewerWindow> window, WindowHooks hooks);

  base::Status setup();
  // Events of the OS window.
  void onFrame(const toolkit::FrameInfo& frame);
  bool onPresent(const toolkit::FrameInfo& frame, const toolkit::DrawUI& draw_ui);
  void onConfigure(const toolkit::Configuration& c);
  void onView(const toolkit::ViewEvent& view);
  void onClose();
  // The desktop connection is gone: the window ends with ErrDisplayLost.
  void onDisplayLost();
  // Ends the window early with `err`: the OS window is closed and the task
  // ends with it.
  void fail(base::Error err);
  void end(bool notify);
  bool viewLost(const toolkit::ViewEvent& view);
  // The turn before the frame: the inbox, then the poll's steps in order.
  void poll();
  void frameStart();
  void resetGraphics(const base::Error& err);
  void scheduleWake();
  // The assist tool's frame update (after the buttons) and its marks (after
  // the picture).
  void assistUpdate();
  // The player's frame update, at the start of frame step 10.
  void playerUpdate();
  std::shared_ptr<PlayerPanel> newPlayer(ViewerApplication& app, PickFunc pick);
  void assistMarks();
  void closeWindow();
  void shutdown();
  PanelFrame panelFrame() const;
  // The sync button and panel of a session window; the seam elsewhere.
  std::unique_ptr<SyncPanel> newSyncPanel();
  StatisticsInputs statisticsInputs();
  // The remote cursor over the picture as `viewport` places it.
  proto::CursorPos cursorFor(const control::Viewport& viewport) const;
  // Where full-screen edge panning may act this frame.
  void panLimits(PictureInputs& in);

  // WindowContext.
  base::Clock& Clock() override { return clock_; }
  void RedrawAt(base::SteadyTime at) override;
  std::function<void()> Waker() override;
  MainThreadPoster MainThread() override { return MainThreadPoster(inbox_); }
  BackgroundPoster Background() override { return app_.Background(); }
  BackgroundPoster Waiting() override { return app_.OwnThreads(); }
  void Send(proto::MessagePtr message) override { session_.Send(std::move(message)); }
  const toolkit::FrameInfo& Frame() const override { return frame_; }
  FrameFacts Facts() const override;
  toolkit::Window* OSWindow() override { return w_; }
  const base::Context& Lifetime() const override { return ctx_; }

  // SessionHost.
  void ReleaseInput() override { input_.Release(); }
  void CaptureInput() override { input_.CaptureOnFocus(); }
  bool CanDraw() const override { return picture_.CanDraw(); }
  std::string RenderNode() const override { return picture_.RenderNode(); }
  void CancelPendingFrame() override { picture_.CancelPendingFrame(session_.Connection().get()); }
  void DropFrame() override { picture_.DropFrame(); }
  void FollowSession(viewer::Connection& connection, const viewer::Stats& stats) override;
  void SessionAttached(viewer::Connection& connection, std::string_view label) override;
  void PeerChanged(const std::string& peer) override;
  void SetTitle(std::string title) override { glue_.SetTitle(std::move(title)); }
  std::string PageBitrate() const override { return settings_.Page().Bitrate; }
  void SetVideoChoices(std::string_view bitrate, bool hq) override {
    settings_.SetVideoChoices(bitrate, hq);
  }
  void CancelLookup() override { address_.CancelLookup(); }
  void ForgetRememberedScreen() override { screens_.Forget(); }
  void ShowIdentityChange(const std::optional<base::Error>& change,
                          const std::string& address) override;
  void CloseWindow() override { closeWindow(); }
  std::string PageControllerName() const override { return settings_.Page().Name; }
  void Leave(const std::shared_ptr<viewer::Connection>& connection,
             std::function<void()> leave) override {
    settings_.Leave(connection, std::move(leave));
  }

  // InputHost.
  std::optional<viewer::Stats> FreshStats() override;
  bool ScreenShortcuts() const override { return settings_.Page().ScreenShortcuts; }
  void ToggleStatistics() override;
  void ChooseScreen(int n) override { screens_.Choose(session_.Connection().get(), n); }
  bool Fullscreen() const override { return glue_.Fullscreen(); }
  void ToggleFullscreen() override { glue_.ToggleFullscreen(); }
  bool PhoneKey(const waylandinput::Event& event) override { return pointer_.PhoneKey(event); }
  void ReleasePointer() override { pointer_.ReleasePointer(); }
  void FocusGained() override { clipboard_.FocusGained(); }

  // ClipboardHost.
  std::shared_ptr<viewer::Connection> ClipboardSession() override { return session_.Connection(); }
  bool Focused() const override { return input_.Focused(); }
  ClipboardSource* NativeClipboard() override;
  bool WriteNativeClipboard(const std::string& text) override;
  std::vector<toolkit::TextField*> Editors() override;
  toolkit::TextField* AddressEditor() override { return &address_.Editor(); }
  void AddressPasteDrawn() override { address_.PasteDrawn(); }
  void SetStatus(StatusLine status) override { session_.SetStatus(std::move(status)); }

  // AddressHost.
  void StartSession(bool fresh) override { session_.Start(fresh); }

  // SettingsHost.
  viewer::Connection* SettingsSession() override { return session_.Connection().get(); }
  std::shared_ptr<viewer::Connection> SettingsConnection() override {
    return session_.Connection();
  }
  control::Sender* SettingsSender() override { return session_.Sender().get(); }
  const viewer::Stats& SettingsStats() const override { return session_.Stats(); }
  const std::string& Peer() const override { return session_.Peer(); }
  bool HelvoTarget() const override { return !record_->Target().HelvoID.empty(); }
  void CopyLocal(std::string_view text) override { clipboard_.CopyLocal(text); }
  void AskAdminRights() override { actions_.AskAdminRights(); }
  bool ViewOnly() const override { return options_.ViewOnly; }
  bool WarpSupported() override { return input_.WarpSupported(); }

  // PageHost.
  void SetAddress(std::string_view text) override { address_.SetAddress(text); }
  void ConnectFromField() override { address_.ConnectFromField(); }
  void OpenComputer(const discovery::Service& computer) override {
    address_.OpenComputer(computer);
  }
  void LaunchShell(std::string_view address, std::string_view identity) override {
    actions_.LaunchShell(address, identity);
  }
  bool HoldsIdentityChange() const override { return session_.Change().has_value(); }
  void DropIdentityChange() override { session_.DropChange(); }

  toolkit::Toolkit& toolkit_;
  base::Clock& clock_;
  WindowHooks hooks_;
  ViewerApplication& app_;
  const std::shared_ptr<ViewerWindow> record_;
  const LinuxOptions options_;
  // The window's lifetime: a child of the record's context, ended when the
  // window shuts down.
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::shared_ptr<Wakeup> waker_;
  std::shared_ptr<MainInbox> inbox_;
  toolkit::Window* w_ = nullptr;
  toolkit::FrameInfo frame_;  // the frame being built
  std::uint32_t window_id_ = 0;
  // The window is closing: no renderer is made and nothing redials any
  // more.
  bool closing_ = false;
  bool ended_ = false;
  bool display_lost_ = false;
  bool shut_down_ = false;              // shutdown ran once
  std::optional<base::Error> failure_;  // ends the window once it has closed
  base::Status result_ = base::Ok();
  std::function<void()> on_end_;
  // Present while the task runs: wakes the loop when the record's context
  // ends, so the window closes.
  std::unique_ptr<base::OnDoneGuard> ctx_watch_;
  base::SteadyTime started_{};
  bool loss_simulated_ = false;
  int cycle_stage_ = 0;

  // The tools' seams.
  std::shared_ptr<AssistTool> assist_;
  std::shared_ptr<PlayerPanel> player_;
  toolkit::Rect player_bar_;  // the player's card in the last frame
  std::unique_ptr<AIPanel> ai_;
  std::unique_ptr<SyncPanel> sync_;

  // The parts, made in this order.
  WindowGlue glue_;
  PictureView picture_;
  InputCapture input_;
  PointerRoutes pointer_;
  ClipboardExchange clipboard_;
  AddressBar address_;
  WindowSettings settings_;
  ScreenChooser screens_;
  ComputersPage computers_;
  HelpPanel help_;
  StatusPanels panels_;
  SessionSlot session_;
  WindowActions actions_;
  TopBand band_;
  std::unique_ptr<Steps> steps_;
};

}  // namespace quarn::remote_client
