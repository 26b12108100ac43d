// The session of one window: dialling it, taking it over, following it,
// redialling it after a loss and ending it. Its life is one explicit state,
// changed in one place (moveTo), and it owns what lives and dies with a
// session: the connection, its input sender, the reconnect plan, the status
// line and the last statistics.
//
// Threading: main thread, inside the window's turns. Dials run on the
// application's workers and hand their outcome back through the window's
// inbox (Deliver, PermissionAsked); closing a connection runs there too, and
// a new dial starts only once the window's earlier sessions have gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/dial.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/control/sender.h"
#include "client/internal/reconnect/plan.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

enum class SessionState {
  kIdle,                // no dial and no session
  kDialing,             // a dial runs
  kAwaitingPermission,  // the dial waits for the person at the computer
  kConnected,           // a session is attached
  kWaitingToRetry,      // the reconnect plan waits for its next attempt
  kClosing,             // the window is closing: nothing dials or attaches
};
std::string_view StateName(SessionState state);
// Whether the slot may go from one state to the other; kClosing is final.
bool Allowed(SessionState from, SessionState to);

// What the slot drives in the rest of its window as the session comes and
// goes. The window loop implements it over its parts.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The input goes back to the desktop; the session is told to let go of
  // every key and button.
  virtual void ReleaseInput() = 0;
  // Keyboard and pointer go to a new session once the window has focus.
  virtual void CaptureInput() = 0;
  // A dialled session is taken only once the picture can be drawn (the
  // decoder may use the renderer's device).
  virtual bool CanDraw() const = 0;
  // The renderer's render node for hardware decoding; empty without one.
  virtual std::string RenderNode() const = 0;
  // The held frame is reported as dropped unshown; the held frame goes.
  virtual void CancelPendingFrame() = 0;
  virtual void DropFrame() = 0;
  // Every turn while a session is attached, after its statistics were
  // copied: the screen list, a new picture configuration, the newest frame.
  virtual void FollowSession(viewer::Connection& connection, const viewer::Stats& stats) = 0;
  // A session was attached: each part renews what lives with a session
  // (`label`: the agent's host name, for the assist tool).
  virtual void SessionAttached(viewer::Connection& connection, std::string_view label) = 0;
  // The session identity changed: the placement follows it.
  virtual void PeerChanged(const std::string& peer) = 0;
  virtual void SetTitle(std::string title) = 0;
  // The settings page's bitrate choice, and its choices once a session
  // set them.
  virtual std::string PageBitrate() const = 0;
  virtual void SetVideoChoices(std::string_view bitrate, bool hq) = 0;
  // A dial starts: the Helvo lookup ends; a fresh one forgets the screen
  // the user chose.
  virtual void CancelLookup() = 0;
  virtual void ForgetRememberedScreen() = 0;
  // The trust notice of an agent whose identity changed; none clears it.
  virtual void ShowIdentityChange(const std::optional<base::Error>& change,
                                  const std::string& address) = 0;
  // The window closes itself (a duplicate of another window).
  virtual void CloseWindow() = 0;
  // The name the settings page gives the person at the computer; empty:
  // the target's.
  virtual std::string PageControllerName() const = 0;
  // The session is left (the user's disconnect, the window's close):
  // `leave` ends `connection` off the main thread, after the lock choice
  // the window holds for it (its first read, a toggle not sent yet) went
  // out, so the leave's last word is that choice.
  virtual void Leave(const std::shared_ptr<viewer::Connection>& connection,
                     std::function<void()> leave) = 0;
};

class SessionSlot {
 public:
  SessionSlot(ViewerApplication& app, std::shared_ptr<ViewerWindow> record, LinuxOptions options,
              WindowContext& window, SessionHost& host, std::shared_ptr<SessionDialer> dialer);
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // Window set-up: a session window's plan starts active; the session
  // dialled before the window opened is taken as dial 1 (once the picture
  // can be drawn), or that dial's error is shown and may be retried.
  void Open();

  // Connects or reconnects: `fresh` when the user asked, false for a
  // planned redial.
  void Start(bool fresh);
  // Ends the session at the user's request (Disconnect, Cancel); returns
  // the stopped recording's saved-file text, empty without one.
  std::string EndSession();
  // Records a failure on the reconnect plan; true when a retry is planned.
  bool Failed(const base::Error& err);
  // The renderer was reset: an attached session ends and is redialled a
  // second later.
  void RendererReset();
  // The window closes: the session ends and nothing dials again. Any
  // number of calls.
  void Shutdown();

  // The turn's steps, in the window's poll order.
  void PollPermission();
  void PollResult();
  void PollConnection();
  void PollRedial();

  // Main thread, from the window's inbox: a dial's outcome (one of an
  // older dial is closed unapplied), and a dial asking its person.
  void Deliver(Handover outcome);
  void PermissionAsked(std::uint64_t dial_id);
  // A session of this window still closing on a worker: the next dial
  // waits until it has ended.
  void AwaitClose(base::Context closing);

  SessionState State() const { return state_; }
  bool Connected() const { return state_ == SessionState::kConnected; }
  // A dial runs, with or without the remote person's permission pending.
  bool Dialing() const;
  bool WaitingToRetry() const { return state_ == SessionState::kWaitingToRetry; }
  const std::shared_ptr<viewer::Connection>& Connection() const { return connection_; }
  const std::shared_ptr<control::Sender>& Sender() const { return sender_; }
  // Queues an input message on the sender; dropped without a session.
  void Send(proto::MessagePtr message);
  // The last copy of the session's statistics; kept after it ends.
  const viewer::Stats& Stats() const { return stats_; }
  // Some session of this window decoded a frame.
  bool EverDecoded() const { return ever_decoded_; }
  std::uint64_t DialID() const { return dial_id_; }
  // The address dialled or connected ({computer} in the texts).
  const std::string& Target() const { return target_; }
  const std::string& Peer() const { return peer_; }
  const StatusLine& Status() const { return status_; }
  void SetStatus(StatusLine status) { status_ = std::move(status); }
  // The leave's two waits for the agent, in place of the engine's (tests of
  // the built program); zero keeps the engine's.
  void SetLeaveWait(std::chrono::milliseconds wait) { leave_wait_ = wait; }
  const std::string& RetryCaption() const { return retry_caption_; }
  // The identity-changed error of the last failed dial; dropped once its
  // warning went (Cancel, a trust) and by the next dial.
  const std::optional<base::Error>& Change() const { return change_; }
  void DropChange() { change_.reset(); }
  // The current dial's outcome waits for the picture to become drawable.
  bool OutcomeWaiting() const { return waiting_.has_value(); }
  // When the reconnect plan tries again; none unless waiting to retry.
  std::optional<base::SteadyTime> NextAttempt() const;

 private:
  // Every change of state goes through here.
  void moveTo(SessionState next);
  void attach(Handover outcome);
  void attachChoices();
  void noteDesktopReady();
  void failedDial(const base::Error& err);
  // Forgets the connection and its sender, closing them on a worker; the
  // next dial waits until they have gone. `final` takes the last snapshot
  // of a session that was left, on that worker.
  void closeLater(bool leave, std::function<void(viewer::Stats)> final = {});
  // Closes a dialled session that was never attached, then ends its
  // context (`end`, the hand-over's End), on a worker.
  void closeSession(std::shared_ptr<transport::Session> session, base::CancelFunc end);
  base::SteadyTime now() { return window_.Now(); }

  ViewerApplication& app_;
  const std::shared_ptr<ViewerWindow> record_;
  const LinuxOptions options_;
  WindowContext& window_;
  SessionHost& host_;
  const std::shared_ptr<SessionDialer> dialer_;
  std::chrono::milliseconds leave_wait_{0};

  // What the window's dials are made from. A dial's context is ended by the
  // slot (a new dial, the user's end, the window's close) while it dials;
  // once its session is attached, only the close or the leave of that
  // session ends it, after the agent was told the lock choice. The window's
  // own context is not their parent: it ends as soon as the window has shut
  // down, when a leave may still be waiting on the window's store lane.
  // This one ends once every close of the shut-down window has finished,
  // for whatever a lost close left behind.
  base::Context sessions_ = base::Context::Background();
  base::CancelFunc end_sessions_;
  SessionState state_ = SessionState::kIdle;
  std::uint64_t dial_id_ = 0;
  base::CancelFunc dial_cancel_;
  // Ends the attached session's dial context once its connection closed or
  // was left.
  base::CancelFunc session_cancel_;
  reconnect::Plan plan_;
  std::string target_;
  std::string peer_;
  StatusLine status_ = StatusLine::Of(kChooseComputer);
  std::string retry_caption_;
  std::optional<base::Error> change_;
  std::shared_ptr<viewer::Connection> connection_;
  std::shared_ptr<control::Sender> sender_;
  viewer::Stats stats_;
  bool ever_decoded_ = false;
  // Each ends when a session handed to a worker has finished closing.
  std::vector<base::Context> closes_;
  // The outcome of the current dial, kept until the picture can be drawn.
  std::optional<Handover> waiting_;
  // The newest dial that asked its person, not yet looked at.
  std::optional<std::uint64_t> permission_;
};

}  // namespace quarn::remote_client
