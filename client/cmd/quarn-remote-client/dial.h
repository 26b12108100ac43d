// The dial task of a new session window: resolves the target, builds the
// viewer's hello, chooses the route and dials the agent before the window is
// shown; a pinger keeps the new session alive until the window takes it.
#pragma once

#include <chrono>
#include <memory>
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

// Sends a Ping on the control channel every second, the first one a second
// after the start, until `ctx` ends or a send fails.
void RunPinger(const base::Context& ctx, const std::shared_ptr<transport::Peer>& control,
               base::Clock& clock);

}  // namespace quarn::remote_client
