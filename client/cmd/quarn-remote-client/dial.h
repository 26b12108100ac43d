// The one dial of a session window's target, which the first dial and every
// redial go through: it resolves the target, builds the viewer's hello,
// chooses the route and dials the agent. What a dial gives its window is one
// hand-over object. The first dial runs before the window is shown; a pinger
// keeps its session alive until the window takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/dial.h"
#include "internal/transport/peer.h"

namespace quarn::remote_client {

class ViewerApplication;
class ViewerWindow;
struct ResolvedTarget;
struct ViewerServices;

inline constexpr std::chrono::seconds kPingInterval{1};

// Sends a Ping on a session's control channel every second, the first one
// a second after the start, until stopped or a send fails. The ticks come
// from the clock's timers and each send runs on `background`: no thread
// waits between pings.
class Pinger : public std::enable_shared_from_this<Pinger> {
 public:
  static std::shared_ptr<Pinger> Start(std::shared_ptr<transport::Peer> control, base::Clock& clock,
                                       std::function<void(std::function<void()>)> background);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Any thread, any number of calls: no tick comes after it (a ping being
  // sent at that moment still goes out).
  void Stop();

 private:
  Pinger(std::shared_ptr<transport::Peer> control, base::Clock& clock,
         std::function<void(std::function<void()>)> background);
  // Sets the timer for the next tick; under mu_.
  void armLocked();
  void send();

  const std::shared_ptr<transport::Peer> control_;
  base::Clock& clock_;
  const std::function<void(std::function<void()>)> background_;
  std::mutex mu_;
  bool stopped_ = false;     // guarded by mu_
  base::SteadyTime next_{};  // guarded by mu_
  base::Timer timer_;        // guarded by mu_
};

// What one dial hands to its window: the session with its peer, or the
// dial's error; the first dial's also keeps its pinger until the window
// takes the session.
struct Handover {
  // The window's number of the dial it answers; the first dial is 1.
  std::uint64_t DialID = 0;
  std::shared_ptr<transport::Session> Session;
  // The session identity ("key:" and the agent's key fingerprint, or
  // "debug-address:" and the remote address without TLS).
  std::string Peer;
  std::optional<base::Error> Err;
  // Pings the session until the window takes it; null for a redial.
  std::shared_ptr<Pinger> Warm;
  // Ends the context the session was dialled with, which closes its
  // channels. Whoever takes the session calls it once the session has been
  // left or closed: a session's context is its own, so the end of its
  // window (or of the window's record) never cuts a leave short. Empty
  // without a session; any number of calls.
  base::CancelFunc End;

  // Stops the pinger; any number of calls.
  void StopWarm() const {
    if (Warm) Warm->Stop();
  }
};

// One dial of a window's target.
struct DialRequest {
  // Bounds the dial and the life of its session.
  base::Context Ctx = base::Context::Background();
  // The name shown at the computer (the hello trims it, else takes USER).
  std::string ControllerName;
  // Called on the dial's thread when the agent asks its person; may be
  // empty.
  std::function<void()> OnPending;
};

// What every dial of a resolved target starts from, sessions and agent
// updates alike: the resolved address and its candidates, the pin identity,
// the viewer's certificate, the pins of the state directory and
// --debug-no-tls. The route comes after (Routed).
transport::DialOptions DialOptionsFor(const ViewerServices& services,
                                      const ResolvedTarget& resolved, std::string_view identity);

// Runs one dial on the caller's thread (a worker): resolution, hello,
// route, the transport's dial with the application's verified-peer check
// (a key another window holds ends it), and the protocol notice of its
// error.
Handover DialTarget(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
                    const DialRequest& request);

// How a window dials: DialTarget, or a test's stand-in around it.
class SessionDialer {
 public:
  virtual ~SessionDialer() = default;
  // On a worker.
  virtual Handover Dial(const std::shared_ptr<ViewerWindow>& window,
                        const DialRequest& request) = 0;
};
std::shared_ptr<SessionDialer> TargetDialer(ViewerApplication& app);

// The dial task of a reserved window, on a worker: DialTarget with the
// window's own context, then the window is started with the hand-over, or
// closed when it lost to another window or was cancelled; the address the
// user typed for it then goes to the owner. A losing session is closed off
// the main thread.
void RunDial(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window);

}  // namespace quarn::remote_client
