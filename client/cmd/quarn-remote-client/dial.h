// The dial task of a new session window: resolves the target, builds the
// viewer's hello, chooses the route and dials the agent before the window is
// shown; a pinger keeps the new session alive until the window takes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/transport/dial.h"
#include "internal/transport/peer.h"

namespace quarn::remote_client {

class ViewerApplication;
class ViewerWindow;

inline constexpr std::chrono::seconds kPingInterval{1};

// The dial options of a window's target before the route is added: address,
// candidates, identity, certificate, pins, hello and the verified-peer check.
transport::DialOptions DialOptionsFor(ViewerApplication& app,
                                      const std::shared_ptr<ViewerWindow>& window,
                                      const std::string& address,
                                      const std::vector<std::string>& candidates);

// Runs the dial task of a reserved window to its end, on the caller's thread
// (one the application owns): the window is started with the session or the
// error, or closed when it lost to another window or was cancelled; then the
// address the user typed for it goes to the owner. A losing session is
// closed here, never on the main thread.
void RunDial(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window);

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

}  // namespace quarn::remote_client
