#include "client/cmd/quarn-remote-client/dial.h"

#include <optional>
#include <utility>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/internal/viewer/connection.h"
#include "internal/proto/core_messages.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {

namespace {

class AppDialer final : public SessionDialer {
 public:
  explicit AppDialer(ViewerApplication& app) : app_(app) {}
  Handover Dial(const std::shared_ptr<ViewerWindow>& window, const DialRequest& request) override {
    return DialTarget(app_, window, request);
  }

 private:
  ViewerApplication& app_;
};

}  // namespace

transport::DialOptions DialOptionsFor(const ViewerServices& services,
                                      const ResolvedTarget& resolved, std::string_view identity) {
  transport::DialOptions options;
  options.Address = resolved.Address;
  options.Addresses = resolved.Candidates;
  options.Identity = std::string(identity);
  options.Certificate = services.Certificate;
  options.DebugNoTLS = services.Options.NoTLS;
  // Never a "fingerprints" folder in the working directory.
  if (!services.Directory.empty()) {
    options.Pins = std::make_shared<transport::Pins>(services.Directory / "fingerprints");
  }
  return options;
}

Handover DialTarget(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
                    const DialRequest& request) {
  const ViewerServices& services = app.Services();
  const ConnectionTarget& target = window->Target();
  Handover out;
  auto resolved =
      app.TargetResolver().ResolveConnectionTarget(request.Ctx, target.Address, target.Identity);
  if (!resolved) {
    out.Err = resolved.error();
    return out;
  }
  transport::DialOptions options = DialOptionsFor(services, *resolved, target.Identity);
  options.Hello = ClientHello(services.Hostname, request.ControllerName, services.Options.Codec);
  options.OnPending = request.OnPending;
  // The dial holds the window only weakly: the record may go while the
  // transport still runs the callback. A second window holding the key
  // refuses.
  auto key = std::make_shared<std::string>();
  options.OnVerifiedPeer = [&app, weak = std::weak_ptr<ViewerWindow>(window),
                            key](const std::string& k) -> base::Status {
    auto w = weak.lock();
    if (!w) return base::Fail(base::ErrCanceled);
    *key = k;
    return app.VerifyPeer(w, k);
  };
  options.Limits = services.Limits;
  auto dialled = transport::Dial(request.Ctx, Routed(app.Route(), std::move(options)));
  if (!dialled) {
    out.Err = app.ExplainProtocol(resolved->Address, target.Identity, dialled.error());
    return out;
  }
  out.Session = std::move(*dialled);
  out.Peer = key->empty() ? viewer::SessionIdentity(*out.Session) : "key:" + *key;
  return out;
}

std::shared_ptr<SessionDialer> TargetDialer(ViewerApplication& app) {
  return std::make_shared<AppDialer>(app);
}

void RunDial(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window) {
  const base::Context& ctx = window->Context();
  // The session lives in a context of its own: the window's context ending
  // gives up the dial, but once dialled the session ends only when its
  // taker calls End, after leaving it. The window's record is cancelled as
  // soon as its task ended, which may be before the window's leave has told
  // the agent whether to lock the computer.
  auto [session_ctx, end] = base::WithCancel(base::Context::Background());
  Handover out;
  {
    base::OnDoneGuard give_up(ctx, end);
    out = DialTarget(app, window, DialRequest{session_ctx, window->Target().ControllerName, {}});
  }
  out.DialID = 1;
  if (out.Session) {
    out.End = end;
  } else {
    end();
  }

  // Another window reached the same agent while its key was verified.
  if (out.Err && app.FocusDuplicate(window, *out.Err)) {
    app.Closed(window);
    return;
  }
  if (ctx.Done()) {
    window->SetHandover(std::move(out));
    app.Closed(window);  // closes a held session too
    return;
  }
  if (out.Session) {
    // Without TLS no key was verified: the session's own identity is bound
    // now, and loses to a window that holds it.
    const std::string peer = viewer::SessionIdentity(*out.Session);
    window->SetPeer(peer);
    if (auto owner = app.BindPeer(window, peer)) {
      std::string typed = window->TakeManual();
      window->SetHandover(std::move(out));
      app.Closed(window);
      if (owner != window) {
        app.RequestManual(owner, std::move(typed));
        app.FocusViewerWindow(owner);
      }
      return;
    }
    out.Warm = Pinger::Start(out.Session->Control, app.Clock(), app.Background());
  }
  window->SetHandover(std::move(out));
  app.StartWindow(window);
}

Pinger::Pinger(std::shared_ptr<transport::Peer> control, base::Clock& clock,
               std::function<void(std::function<void()>)> background)
    : control_(std::move(control)), clock_(clock), background_(std::move(background)) {}

std::shared_ptr<Pinger> Pinger::Start(std::shared_ptr<transport::Peer> control, base::Clock& clock,
                                      std::function<void(std::function<void()>)> background) {
  std::shared_ptr<Pinger> pinger(new Pinger(std::move(control), clock, std::move(background)));
  std::lock_guard lock(pinger->mu_);
  pinger->next_ = clock.Now();
  pinger->armLocked();
  return pinger;
}

Pinger::~Pinger() { Stop(); }

void Pinger::Stop() {
  base::Timer timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer = std::move(timer_);
  }
  // Outside the lock: stopping waits for a tick that runs now, and a tick
  // takes the lock.
  timer.Stop();
}

void Pinger::armLocked() {
  next_ += kPingInterval;
  // The timer thread only hands the send to a worker: a send may wait on
  // a stuck stream.
  timer_ = clock_.At(next_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return;
    }
    self->background_([self] { self->send(); });
  });
}

void Pinger::send() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  const auto since_epoch = clock_.Wall().time_since_epoch();
  proto::Ping ping;
  ping.ID = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  ping.SentAtMicros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
  // A failed ping only ends the pinger.
  const bool sent = control_->Send(ping).has_value();
  // The fired timer goes after the lock: stopping a timer waits for its
  // callback, which takes the lock.
  base::Timer fired;
  std::lock_guard lock(mu_);
  if (!sent) {
    stopped_ = true;
    return;
  }
  if (stopped_) return;
  fired = std::move(timer_);
  armLocked();
}

}  // namespace quarn::remote_client
