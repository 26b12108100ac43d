#include "client/cmd/quarn-remote-client/dial.h"

#include <optional>
#include <utility>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/internal/viewer/connection.h"
#include "internal/proto/core_messages.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {

transport::DialOptions DialOptionsFor(ViewerApplication& app,
                                      const std::shared_ptr<ViewerWindow>& window,
                                      const std::string& address,
                                      const std::vector<std::string>& candidates) {
  const ViewerServices& services = app.Services();
  const ConnectionTarget& target = window->Target();
  transport::DialOptions options;
  options.Address = address;
  options.Addresses = candidates;
  options.Identity = target.Identity;
  options.Certificate = services.Certificate;
  options.DebugNoTLS = services.Options.NoTLS;
  // Never a "fingerprints" folder in the working directory.
  if (!services.Directory.empty()) {
    options.Pins = std::make_shared<transport::Pins>(services.Directory / "fingerprints");
  }
  options.Hello = ClientHello(services.Hostname, target.ControllerName, services.Options.Codec);
  // The dial holds the window only weakly: the record may go while the
  // transport still runs the callback.
  std::weak_ptr<ViewerWindow> weak = window;
  options.OnVerifiedPeer = [&app, weak](const std::string& key) -> base::Status {
    auto w = weak.lock();
    if (!w) return base::Fail(base::ErrCanceled);
    return app.VerifyPeer(w, key);
  };
  options.Limits = services.Limits;
  return options;
}

void RunDial(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window) {
  const ConnectionTarget& target = window->Target();
  const base::Context& ctx = window->Context();

  std::shared_ptr<transport::Session> session;
  std::optional<base::Error> err;
  auto resolved =
      app.TargetResolver().ResolveConnectionTarget(ctx, target.Address, target.Identity);
  if (!resolved) {
    err = resolved.error();
  } else {
    auto options =
        Routed(app.Route(), DialOptionsFor(app, window, resolved->Address, resolved->Candidates));
    auto dialled = transport::Dial(ctx, std::move(options));
    if (dialled) {
      session = *dialled;
      window->SetInitial(session);
    } else {
      err = app.ExplainProtocol(resolved->Address, target.Identity, dialled.error());
    }
  }

  // Another window reached the same agent while its key was verified.
  if (err && app.FocusDuplicate(window, *err)) {
    app.Closed(window);
    return;
  }
  if (ctx.Done()) {
    app.Closed(window);  // closes a held session too
    return;
  }
  window->SetInitialError(err);
  if (session) {
    const std::string peer = viewer::SessionIdentity(*session);
    window->SetPeer(peer);
    if (auto owner = app.BindPeer(window, peer)) {
      std::string typed = window->TakeManual();
      app.Closed(window);
      if (owner != window) {
        app.RequestManual(owner, std::move(typed));
        app.FocusViewerWindow(owner);
      }
      return;
    }
    auto pinger = Pinger::Start(session->Control, app.Clock(), app.Background());
    window->SetStopWarm([pinger] { pinger->Stop(); });
  }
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
