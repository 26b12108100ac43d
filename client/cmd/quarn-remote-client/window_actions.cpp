/*
 * Turns the clicks queued on a window's buttons into actions on the window's other parts, once per
 * call of Step. Step runs in a fixed order: connect and disconnect come first, so later steps see
 * the session as that click left it. It also stores what the buttons and the full-screen bar show,
 * such as offers, labels and recording state. Shell launches and admin requests are separate
 * methods because the window loop forwards calls from other parts to them too. Failures end up as
 * status lines or log entries, not as return values.
 */
#include "client/cmd/quarn-remote-client/window_actions.h"

#include <memory>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/postit_button.h"
#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "internal/proto/input_messages.h"
#include "internal/viewerpin/pin.h"
#include "internal/viewerpin/ticket.h"

namespace quarn::remote_client {

namespace {

inline constexpr std::string_view kDisconnected = i18n::Mark("Disconnected");

}  // namespace

WindowActions::WindowActions(ViewerApplication& app, std::shared_ptr<ViewerWindow> record,
                             bool view_only, WindowContext& window, ActionTargets targets,
                             LaunchShellFunc launch)
    : app_(app),
      record_window_(std::move(record)),
      view_only_(view_only),
      window_(window),
      t_(std::move(targets)),
      launch_(std::move(launch)) {}

// Two of the flags are those stored by the last Step, while the connection is asked for live. Step
// therefore calls this only after its steps 4 and 5 have refreshed both flags.
FullscreenBarButtons WindowActions::BarButtons() const {
  return FullscreenBarButtons{ai_offered_, postit_available_, t_.Session.Connected()};
}

void WindowActions::Step() {
  const FrameFacts f = window_.Facts();
  const bool connected = remote_client::Connected(f);
  SessionSlot& session = t_.Session;

  // 1.
  if (close_.Clicked()) t_.CloseWindow();
  // 2.
  if (connect_.Clicked()) {
    // Busy counts like connected here, so a click during an attempt ends it instead of starting
    // another from the address field.
    if (connected || Busy(f)) {
      setStatus(StatusLine::Of(kDisconnected));
      if (std::string saved = session.EndSession(); !saved.empty()) {
        // Replaces the plain status set just above, which stays when EndSession returns no
        // recording text.
        setStatus(StatusLine::Text(i18n::F("Disconnected · {recording}", "recording", saved)));
      }
      t_.Settings.Show(false);
      if (t_.Glue.Fullscreen()) t_.Glue.ToggleFullscreen();
    } else {
      t_.Address.ConnectFromField();
    }
  }
  // The rest reads the state after a disconnect.
  viewer::Connection* connection = session.Connection().get();
  const bool attached = connection != nullptr;
  const viewer::Stats& stats = session.Stats();
  // 3.
  if (settings_.Clicked()) {
    t_.Input.Release();
    t_.Settings.Show(!t_.Settings.Shown());
    show_ai_ = false;
  }
  // 4. The AI button is offered while a relay lists AI accounts to this
  // viewer.
  ai_offered_ = t_.AI.Toolbar(ai_) != nullptr;
  if (ai_offered_ && ai_.Clicked()) {
    t_.Input.Release();
    show_ai_ = !show_ai_;
    t_.Settings.Show(false);
  }
  // Drops clicks still queued on the hidden button; otherwise an old one could open the panel when
  // the offer returns.
  if (!ai_offered_) {
    ai_.Clear();
    show_ai_ = false;
  }
  ai_logged_in_ = ai_offered_ && t_.AI.LoggedIn();
  // 5. The request is a network write: it goes from a worker.
  postit_available_ = attached && stats.Postit.States != 0;
  while (postit_.Clicked()) {
    // Keeps looping, so clicks made without a session are used up rather than sent to the next
    // one.
    if (!attached) continue;
    // The worker's closure holds a shared pointer, so the connection outlives a session that ends
    // before the request runs.
    TogglePostit([post = window_.Background(), c = session.Connection()](
                     bool shown) { post([c, shown] { (void)c->ShowPostit(shown); }); },
                 view_only_, stats.Postit);
  }
  // 6. The click brings the sync panel forward over an open panel.
  sync_label_ = t_.Sync.Label();
  if (sync_.Clicked()) {
    t_.Input.Release();
    ViewerSettings& page = t_.Settings.Page();
    // With the panel on but settings over it, !true || true keeps it on and only the settings
    // close. With nothing over it, !true || false || false turns it off.
    page.SyncPanel = !page.SyncPanel || t_.Settings.Shown() || show_ai_;
    t_.Settings.Show(false);
    show_ai_ = false;
  }
  // 7.
  postit_shown_ = postit_available_ && stats.Postit.Note.Shown;
  // 8. A recording that ended without the button says so once.
  recording_ = {};
  if (attached) {
    if (record_.Clicked()) {
      setStatus(StatusLine::Text(ToggleRecording(*connection)));
      // Taken right after the toggle, so a stop by the button leaves false here and the check
      // below doesn't announce the same recording twice.
      recording_was_ = connection->Recording().On;
    }
    recording_ = connection->Recording();
    // On last frame and off now with one file gives the notice; the next frame finds
    // recording_was_ false and stays quiet. An end with neither error nor file says nothing.
    if (recording_was_ && !recording_.On && (!recording_.Err.empty() || recording_.Files > 0)) {
      setStatus(StatusLine::Text(RecordingSaved(recording_)));
    }
  } else {
    record_.Clear();
  }
  recording_was_ = recording_.On;
  // 9. The room the translated labels of the full-screen bar need.
  labels_extra_ = remote_client::FullscreenLabelsExtra(
      window_.Frame().Scale, BarButtons(), [](std::string_view s) { return i18n::Known(s); },
      [](std::string_view s) { return toolkit::TextSize(toolkit::FontRole::kTiny, s).x; });
  // 10.
  if (full_.Clicked()) t_.Glue.ToggleFullscreen();
  // 11.
  if (pin_.Clicked()) {
    ViewerSettings& page = t_.Settings.Page();
    page.Pinned = !page.Pinned;
    t_.Glue.Reveal();
  }
  // 12.
  if (computers_.Clicked()) {
    t_.Input.Release();
    app_.ShowComputers();
    if (record_window_->Computers()) t_.Address.SetAddress("");
  }
  // 13.
  for (int i = 0; i < static_cast<int>(mobile_.size()); ++i) {
    if (mobile_[static_cast<std::size_t>(i)].Clicked()) t_.Pointer.PhoneAction(i);
  }
  // 14.
  const std::string& target = session.Target();
  // Clicked is tested first, so a click with no target is consumed and has no later effect.
  if (shell_.Clicked() && !target.empty()) {
    const std::string& identity = record_window_->Target().Identity;
    LaunchShell(target, identity.empty() ? target : identity);
  }
  // 15.
  if (recent_.Clicked()) t_.Computers.ToggleRecent();
  // 16. The statistics are the viewer's own text, never offered remotely.
  if (t_.Panels.CopyStatistics().Clicked()) {
    t_.Clipboard.CopyLocal(t_.Panels.Statistics().Plain());
  }
  // 17. Every queued click counts.
  t_.Screens.TakeClicks(connection);
  // 18. The assist tool's frame follows these steps (WindowLoop::assistUpdate).
  // 19. F1's toggle counts once.
  t_.Help.Update(t_.Input.TakeHelpToggle());
  // 20.
  t_.Settings.Exchange();
}

void WindowActions::LaunchShell(std::string_view address, std::string_view identity) {
  t_.Input.Release();
  const ViewerServices& services = app_.Services();
  const std::string id = identity.empty() ? std::string(address) : std::string(identity);
  // A PIN ticket spares the user the PIN in the shell; without one the shell
  // simply asks.
  std::string ticket;
  // Both failing to make a ticket and having none leave it empty, and the launch goes ahead.
  if (!services.Directory.empty() && viewerpin::Enabled(services.Directory)) {
    if (auto t = viewerpin::NewTicket(services.Directory)) {
      ticket = std::move(*t);
    } else {
      kWindowLog.Printf("PIN ticket: {}", t.error());
    }
  }
  const std::string relay = ShellRelay(app_.Route(), address, id);
  // An empty launch_ means the real start; a set one replaces it with the same arguments.
  const auto launch = launch_ ? launch_ : shellclient::Launch;
  if (auto st = launch(address, id, services.Options.NoTLS, services.Directory.string(),
                       services.Options.Admin, ticket, relay);
      !st) {
    setStatus(StatusLine::Text(i18n::F("Could not open the shell: {error}", "error", st.error())));
  }
}

void WindowActions::AskAdminRights() {
  // Does nothing, not even a status line, unless a session is connected, the target has a Helvo ID
  // and the window may send input.
  if (!t_.Session.Connected() || record_window_->Target().HelvoID.empty() || view_only_) return;
  if (const auto& sender = t_.Session.Sender()) sender->Enqueue(proto::AdminRights{});
  setStatus(StatusLine::Of(
      i18n::Mark("Asked for admin rights: the person at the computer sees the Windows prompt.")));
}

}  // namespace quarn::remote_client
