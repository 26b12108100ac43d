/*
 * Opens a session as two accepted channels under one random identifier and hands out functions
 * that open sync channels later. Dial checks the options, opens video and then control through one
 * shared ChannelDialer, and binds both peers to a context derived from the caller's. Close, the
 * destructor and the end of that context all lead to one Closer, which acts a single time. A sync
 * dial follows two contexts, its caller's and the session's.
 */
#include "internal/transport/dial.h"

#include <openssl/rand.h>

#include <limits>
#include <utility>

#include "internal/proto/sync.h"
#include "internal/transport/channel_dialer.h"

namespace quarn::transport {

// The close action of a session, shared with the callback that runs it when
// the session's context ends, so either may come first and it runs once.
struct Session::Closer {
  base::CancelFunc Cancel;
  std::shared_ptr<Peer> Video;
  std::shared_ptr<Peer> Control;
  std::atomic<bool> Done{false};

  void Run() {
    // The flag is set before Cancel because cancelling fires the session context's callback, which
    // calls Run again; that call finds true and returns.
    if (Done.exchange(true)) return;
    Cancel();
    (void)Video->Close();
    (void)Control->Close();
  }
};

Session::Session(std::shared_ptr<Peer> video, std::shared_ptr<Peer> control, const SessionID& id,
                 proto::Hello agent_hello, base::Context ctx, std::shared_ptr<Closer> closer,
                 std::shared_ptr<ChannelDialer> sync_dialer)
    : Video(std::move(video)),
      Control(std::move(control)),
      ID(id),
      AgentHello(std::move(agent_hello)),
      Context(std::move(ctx)),
      closer_(std::move(closer)),
      sync_dialer_(std::move(sync_dialer)) {}

Session::~Session() { Close(); }

void Session::Close() { closer_->Run(); }

SyncDialFunc Session::syncDialer(std::uint64_t attempt) const {
  if (!sync_dialer_) {
    return [](const base::Context&) -> base::Result<std::shared_ptr<Peer>> {
      return base::Fail(ErrNoSyncConnection);
    };
  }
  // Holds what it needs by value: the function may outlive the session.
  return [dialer = sync_dialer_, session_ctx = Context, id = ID,
          attempt](const base::Context& ctx) -> base::Result<std::shared_ptr<Peer>> {
    auto [sync_ctx, cancel] = base::WithCancel(ctx);
    base::Result<std::shared_ptr<Peer>> peer = base::Fail(ErrNoSyncConnection);
    {
      // sync_ctx already ends with the caller's ctx; the guard makes it end with the session too.
      // Its scope covers just the dial, so an opened sync channel outlives the session's close.
      base::OnDoneGuard follow(session_ctx, [cancel] { cancel(); });
      peer = dialer->OpenChannel(sync_ctx, proto::ChannelRole::kSync, attempt, id);
    }
    cancel();
    return peer;
  };
}

base::Result<SyncDialFunc> Session::RequestSync() {
  std::uint64_t attempt = 0;
  {
    // Attempt numbers follow the order in which SyncOpen reaches the agent.
    std::lock_guard lock(sync_mu_);
    // Checked before the increment: a wrap would hand out 0, the number DialSync uses.
    if (sync_attempts_ == std::numeric_limits<std::uint64_t>::max()) {
      return base::Fail("sync attempt counter exhausted");
    }
    // The number is spent even when the Send below fails.
    attempt = ++sync_attempts_;
    QUARN_RETURN_IF_ERROR(Control->Send(proto::SyncOpen{}));
  }
  return syncDialer(attempt);
}

base::Result<std::shared_ptr<Peer>> Session::DialSync(const base::Context& ctx) {
  return syncDialer(0)(ctx);
}

base::Result<std::shared_ptr<Session>> Dial(const base::Context& ctx, DialOptions options) {
  SessionID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return base::Fail("crypto/rand: random source failed");
  }
  if (options.HomeError) return base::Fail(*options.HomeError);
  if ((options.HomeGroup || options.ConfirmFirstUse) &&
      (options.DebugNoTLS || !options.ExpectedKey.empty())) {
    return base::Fail("invalid home group route");
  }
  // A home group alone needs no pins, as the member certificate decides; with ConfirmFirstUse the
  // store is required again.
  if (!options.DebugNoTLS && !options.Pins && options.ExpectedKey.empty() &&
      (!options.HomeGroup || options.ConfirmFirstUse)) {
    return base::Fail("TLS requires a fingerprint store");
  }
  // Read now because options is moved from on the next line.
  const bool sync = options.Sync;
  auto dialer = std::make_shared<ChannelDialer>(std::move(options), SessionProtocol());

  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<Peer> video,
                         dialer->OpenChannel(ctx, proto::ChannelRole::kVideo, 0, id));
  auto control = dialer->OpenChannel(ctx, proto::ChannelRole::kControl, 0, id);
  // No Closer exists yet, so the accepted video channel has to be closed here.
  if (!control) {
    (void)video->Close();
    return base::Fail(control.error());
  }

  auto [session_ctx, cancel] = base::WithCancel(ctx);
  auto closer = std::make_shared<Session::Closer>();
  closer->Cancel = cancel;
  closer->Video = video;
  closer->Control = *control;
  // AgentHello is dereferenced unchecked, which relies on the video exchange above having stored
  // it.
  std::shared_ptr<Session> session(new Session(video, *control, id, *dialer->AgentHello(),
                                               session_ctx, closer, sync ? dialer : nullptr));
  // The end of the caller's context ends the session; the callback is
  // dropped once it has run, which Close makes happen too.
  session_ctx.OnDone([closer] { closer->Run(); });
  return session;
}

}  // namespace quarn::transport
