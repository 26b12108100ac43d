// The broker's state and dispatch: which open desktop a command addresses,
// one command at a time per desktop, the action log of every dispatched
// command, and the reaper that closes idle desktops and ends an idle broker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/relay/wire.h"

namespace quarn::relay {
class Viewer;
}

namespace quarn::remote_client_ai {

inline const base::Error ErrUnknownCommand{"unknown AI command"};
inline const base::Error ErrSeveralSessions{
    "several sessions match; specify the Quarn ID or fingerprint and --via GATEWAY"};
inline const base::Error ErrDesktopBusy{"this desktop already has a command in progress"};
inline const base::Error ErrRecordingRequest{"invalid recording request"};
inline const base::Error ErrShareWhat{"give a computer and the screen to share"};
inline const base::Error ErrMediaWhat{"give a computer and a local media file"};
inline const base::Error ErrMediaFullPaths{"give local files and folders by full path"};
inline const base::Error ErrNoScreenToShare{
    "Share screen needs the AI client for Windows: this one has no screen to share yet"};

// A recording that has started: its fixed length ends in Wait, which returns
// its result; a recording until stop has no Wait.
struct StartedRecording {
  Response Result;
  std::function<Response()> Wait;
};

// What an open desktop session does for the broker's commands.
class DesktopOps {
 public:
  virtual ~DesktopOps() = default;
  // ask, key, shot, type, clear, click, point, scroll.
  virtual Response Action(const base::Context& ctx, const Request& req) = 0;
  // do.
  virtual Response Batch(const base::Context& ctx, const Request& req) = 0;
  // get, put.
  virtual Response Transfer(const base::Context& ctx, const Request& req) = 0;
  // postit, postit-set, postit-append.
  virtual Response Postit(const base::Context& ctx, const Request& req) = 0;
  virtual Response StopRecording(const base::Context& ctx, const Request& req) = 0;
  virtual StartedRecording StartRecording(const base::Context& ctx, const Request& req) = 0;
  // One media operation on the desktop's presentation sender, beside
  // whatever else runs there (play, show, music, fullscreen and the
  // changes; share is refused before it gets here).
  virtual Response Media(const base::Context& ctx, const Request& req) = 0;
  // A recording runs now.
  virtual bool RecordingActive() = 0;
  // The presentation sender has a presentation or music job.
  virtual bool PresentationBusy() = 0;
  // Ends the session; a second call does nothing.
  virtual void Close() = 0;
};

// One open desktop session.
struct Desktop {
  relay::AgentInfo Machine;
  // The AI name of the login that opened the session.
  std::string Name;
  // The gateway the session runs through, and its relay connection.
  remote_client_ai::Gateway Gateway;
  std::shared_ptr<relay::Viewer> Relay;
  // Ends with the session, and with the relay connection it runs over.
  base::Context Session = base::Context::Background();
  base::Context Viewer = base::Context::Background();
  // End of the last command, nanoseconds since 1970.
  std::atomic<std::int64_t> Touched{0};
  // Commands admitted and not yet finished.
  std::atomic<std::int32_t> InFlight{0};
  // Holds a token while a command runs.
  base::Chan<bool> Turn{1};
  std::shared_ptr<DesktopOps> Ops;

  bool Ended() const { return Session.Done() || Viewer.Done(); }
};

// The broker's operations that other parts carry out. An empty one answers
// that its command is not available in this build.
using BrokerHandler = std::function<Response(const base::Context&, const Request&)>;
struct BrokerParts {
  // connect: Response.Gateway is the address of the gateway used.
  BrokerHandler Connect;
  BrokerHandler ListComputers;
  BrokerHandler RunOnShell;
  BrokerHandler RunScript;
  BrokerHandler RunUpdate;
};

struct BrokerLimits {
  std::chrono::nanoseconds Tick = std::chrono::seconds(1);
  // An untouched desktop is closed after this long, an idle broker ends.
  std::chrono::nanoseconds Reap = std::chrono::seconds(600);
  std::chrono::nanoseconds Idle = std::chrono::seconds(30);
};

// Thread-safe. mu_ guards the session maps and the idle time; it is held
// while a selection or a reaper pass walks the sessions, never while a
// command runs or dials.
class Broker {
 public:
  Broker(Profile profile, base::Clock& clock, BrokerParts parts = {}, BrokerLimits limits = {});

  const base::Context& Ctx() const { return ctx_; }
  void Cancel() const { cancel_(); }
  // An HTTP connection being served, from its accept to its reply written:
  // the broker does not end while one is open, and its idle time counts
  // from the moment the last one ended, however short it was.
  void BeginServing() { active_.fetch_add(1); }
  void EndServing();

  // The dispatch of one request, with its action line in Line.
  Response Run(const base::Context& ctx, const Request& req);

  struct Selection {
    std::shared_ptr<Desktop> Found;
    // Labels of the sessions that were candidates, sorted.
    std::vector<std::string> Labels;
    std::optional<base::Error> Err;
  };
  Selection SelectDesktop(std::string_view target, std::string_view via);

  Response DesktopCommand(const base::Context& ctx, const Request& req);
  Response RecordCommand(const base::Context& ctx, const Request& req);
  // play, show, music, share, fullscreen and the media changes: never
  // with the desktop's turn.
  Response MediaCommand(const base::Context& ctx, const Request& req);

  // Keys sessions by the gateway address, "/" and the fingerprint.
  static std::string DesktopKey(const Gateway& g, std::string_view fingerprint);
  void AddSession(std::shared_ptr<Desktop> d);

  // connect's look-up under the lock: the open desktop for the key when it
  // runs over this relay connection and its session lives; else whether
  // the key is being dialled already; else the key is marked as dialled
  // until EndDial.
  struct DialClaim {
    std::shared_ptr<Desktop> Open;
    bool Opening = false;
  };
  DialClaim ClaimDial(const std::string& key, const relay::Viewer* relay);
  void EndDial(const std::string& key);
  std::size_t Sessions();

  // One pass of the reaper at the clock's time; true when the broker has
  // been idle long enough to end.
  bool ReapPass();
  // Runs passes every tick until the broker's context ends or it is idle,
  // then cancels the context and calls close_server.
  void Reap(const std::function<void()>& close_server);
  // Closes every open session (the broker's end).
  void CloseAll();

 private:
  Response notAvailable(const BrokerHandler& h, const base::Context& ctx, const Request& req);
  Response dispatch(const base::Context& ctx, const Request& req);
  Response runOnDesktop(const base::Context& ctx, const Request& req, Desktop& d);
  std::int64_t nowNanos();

  Profile profile_;
  base::Clock& clock_;
  BrokerParts parts_;
  BrokerLimits limits_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<std::int32_t> active_{0};

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Desktop>> sessions_;
  std::map<std::string, bool> dialing_;
  base::SteadyTime idle_since_;
};

}  // namespace quarn::remote_client_ai
