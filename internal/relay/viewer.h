// A viewer's login at a relay: the e-mail and password login that yields
// credentials, and the control connection (Viewer) through which the relay
// lists computers, finds and connects them, renews the certificate and passes
// AI login requests on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/relay/ai.h"
#include "internal/relay/conn.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/identity.h"
#include "internal/relay/websocket.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

// What a relay login proves.
struct Credentials {
  std::optional<AIGrant> AI;  // an AI account's login
  std::string Email;
  base::Bytes Certificate;  // DER, issued for the identity key
  base::Bytes CA;           // DER of the relay CA that signed it
  bool LANAccess = false;

  // The relay-issued certificate as a TLS client certificate (that one
  // certificate, with the identity's private key); the parse error when it
  // does not parse.
  base::Result<base::tls::KeyPair> TLS(const base::tls::KeyPair& identity) const;
};

// Time limits of a control connection. Tests shorten them; socket deadlines
// run on real time.
struct ViewerLimits {
  std::chrono::nanoseconds ReadIdle = std::chrono::seconds(60);
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds(20);  // on the config's clock
  std::chrono::nanoseconds Find = std::chrono::seconds(10);
  // Machines' wait for the first listing.
  std::chrono::nanoseconds Listing = std::chrono::seconds(10);
  std::chrono::nanoseconds Connect = std::chrono::seconds(20);
  std::chrono::nanoseconds Renew = std::chrono::seconds(10);
  std::chrono::nanoseconds Logout = std::chrono::seconds(10);
  // A data socket's wait for "ready".
  std::chrono::nanoseconds Ready = std::chrono::seconds(20);
  // After a failed pair, how long a session-bound refusal may still come.
  std::chrono::nanoseconds LateRefusal = std::chrono::milliseconds(500);
};

struct ViewerConfig {
  std::string AIAccount;  // empty for a person
  relay::Endpoint Endpoint;
  relay::Identity Identity;
  std::string Name;  // device name shown at the relay
  // Called on the read task; they must return quickly.
  std::function<void(const std::vector<AgentInfo>&)> Agents;
  std::function<void(bool lan_access)> Policy;
  std::function<void()> AIChanged;
  ViewerLimits Limits;
  // Heartbeat, certificate times and the keeper's waits; the real clock when
  // null.
  base::Clock* Clock = nullptr;
};

inline const base::Error ErrUnknownStep{
    "the relay asks for a step this viewer does not know; update the viewer"};
inline const base::Error ErrConnectionEnded{"the relay connection ended"};
inline const base::Error ErrGrantChanged{"this AI grant changed; reconnect for a new approval"};
inline const base::Error ErrAIRequestClosed{"the AI login request has closed"};
inline const base::Error ErrAILoggedOut{"the AI is already logged out or its account has changed"};
inline const base::Error ErrAIRefused{
    "The relay refused an AI action. The request or account may have changed."};

// E-mail and password login: the socket closes as soon as the relay answered.
base::Result<Credentials> LogIn(const base::Context& ctx, const Endpoint& endpoint,
                                std::string_view email, const Identity& identity,
                                std::string_view password, std::string_view device_name,
                                base::Clock* clock = nullptr);

// The video and control channels of one relayed session, and the route that
// opens its sync channels.
struct DataPair {
  std::unique_ptr<Conn> Video;
  std::unique_ptr<Conn> Control;
  SyncDialer Sync;
};

// The AI state a viewer shows.
struct AIState {
  std::optional<std::vector<AIAccount>> Accounts;  // absent until listed
  std::vector<AILoginRequest> Requests;            // in no defined order
  std::string Error;
};

class Viewer;
base::Result<std::shared_ptr<Viewer>> Login(const base::Context& ctx, ViewerConfig config);

// One control connection, made by Login. Threads: the read loop and the
// heartbeat, both joined by the destructor, and one short task per Connect.
// Every operation may be called from any thread. Lock order: command_, then
// write_mu_ or mu_; callbacks run with no lock held.
class Viewer {
 public:
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // The computer with this QuarnID ("0a1-f9c"), within 10 s.
  base::Result<AgentInfo> Find(const base::Context& ctx, std::string_view quarn_id);
  // The session's channels for the computer with this key fingerprint,
  // within 20 s.
  base::Result<DataPair> Connect(const base::Context& ctx, const std::string& agent);
  // A fresh certificate, within 10 s.
  base::Result<Credentials> Renew(const base::Context& ctx);
  // Renews halfway through each certificate's life until ctx ends (success)
  // or the connection ends or a renewal fails (that error). The callback
  // sees the current credentials at the start and after every renewal.
  base::Status KeepCertificate(const base::Context& ctx,
                               std::function<void(const Credentials&)> renewed = {});
  // Succeeds when the relay ends the login with logged_out.
  base::Status Logout(const base::Context& ctx);
  // Closes the socket; the read loop then ends.
  void Close();

  // Ends when the read loop has ended.
  const base::Context& Done() const { return done_signal_.first; }
  // Why it ended; meaningful once Done.
  std::optional<base::Error> Err() const;
  bool LANAccess() const;
  const Credentials& LoginCredentials() const { return credentials_; }
  Credentials Current() const;
  std::vector<AgentInfo> Inventory() const;
  bool Listed() const;
  // The latest listing, once the first one has come: waits up to
  // Limits.Listing for it. Fails with ctx's error (also at that limit) or,
  // when the connection has ended, with its end error even if a listing came.
  base::Result<std::vector<AgentInfo>> Machines(const base::Context& ctx);
  // Whether AI prompts were accepted by the relay.
  bool AIPrompts() const { return ai_prompts_; }

  // AI logins of this person (viewers that logged in with AI prompts).
  relay::AIState AIState() const;
  bool HasAIAccounts() const;
  base::Status AnswerAILogin(const std::string& request, bool accept);
  base::Status LogoutAI(const std::string& account);

 private:
  friend base::Result<std::shared_ptr<Viewer>> Login(const base::Context&, ViewerConfig);
  Viewer(ViewerConfig config, Credentials credentials, WebSocketPtr ws, bool ai_prompts);

  void start();
  void readLoop();
  void heartbeat();
  void finish(base::Error err);
  bool handFound(Message m);
  bool readAI(const Message& m);
  base::Status write(const json::Value& v);
  base::Status writeAI(const json::Value& v);
  base::Error endedError() const;  // err_ or the closed-connection error; under mu_
  // Waits under `lock` (on mu_) until ready(), the end of the read loop or
  // ctx's end.
  template <class Ready>
  void waitLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx, Ready ready);
  base::Result<Message> ask(const base::Context& ctx, const json::Value& request,
                            std::optional<Message> Viewer::*slot, bool& abandoned);

  ViewerConfig config_;
  const Credentials credentials_;
  const WebSocketPtr ws_;
  const bool ai_prompts_;
  base::Clock& clock_;
  // Raised by the read loop once it has ended.
  const std::pair<base::Context, base::CancelFunc> done_signal_ =
      base::WithCancel(base::Context::Background());

  // Three locks, each needed on its own: write_mu_ is held across a
  // WebSocket write, which may wait on the network, and command_ across a
  // whole request and its reply, whose wait releases mu_ for the read loop
  // that delivers the reply; mu_ guards the state every reader takes. Order:
  // command_, then write_mu_ or mu_; never write_mu_ and mu_ together.
  std::mutex write_mu_;           // serialises writes to ws_
  std::mutex command_;            // one request-and-reply exchange at a time
  int abandoned_finds_ = 0;       // guarded by command_
  bool abandoned_reply_ = false;  // guarded by command_
  bool abandoned_renew_ = false;  // guarded by command_

  // Guards everything below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<base::Error> err_;
  Credentials current_;
  std::vector<AgentInfo> inventory_;
  bool listed_ = false;
  bool lan_access_ = false;
  std::optional<Message> replies_;  // one slot: the newest wins
  std::optional<Message> renewed_;
  std::deque<Message> found_;  // at most kFoundQueue
  int find_owed_ = 0;
  std::map<std::string, std::optional<Message>> sessions_;
  std::map<std::string, AILoginRequest> requests_;
  std::optional<std::vector<AIAccount>> ais_;
  std::string ai_error_;

  std::jthread heartbeat_;
  std::jthread reader_;
};

}  // namespace quarn::relay
