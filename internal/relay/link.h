// One relay tab: its saved login in "relay.json", the control connection kept
// open while the login is valid (reconnecting with back-off), the computers
// the relay lists, the renewed client certificate, log-in and log-out, and a
// status snapshot for the settings page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tls.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/identity.h"
#include "internal/relay/pair.h"
#include "internal/relay/relay_state.h"
#include "internal/relay/viewer.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

class StateFile;

// What the settings page shows of a tab.
struct LinkStatus {
  bool Configured = false;  // the saved relay string gives a valid endpoint
  std::string Host;
  std::string ID;  // the relay ID host:port when configured
  std::string Email;
  bool LoggedIn = false;  // the saved record is logged in
  bool Online = false;    // a control connection is live
  bool LANAccess = false;
  std::string ShortName;
  bool Stopped = false;
  std::string Message;
};

// Knobs of the tabs. Tests put the waits on a fake clock.
struct LinkOptions {
  // Back-off, the waits of the run task, Session's wait and the certificate
  // keeper; the real clock when null.
  base::Clock* Clock = nullptr;
  // Limits of the control connections.
  ViewerLimits Limits;
  // The back-off's random draw in [0, 1); a random source when unset.
  std::function<double()> Random;
};

inline const base::Error ErrNotConnected{"Not connected to the relay."};
inline const base::Error ErrNoSavedLogin{"Sign in with LAN access to connect"};
inline const base::Error ErrNoPolicyRole{
    "relay does not support LAN policy checks; update the relay"};

inline constexpr std::string_view kSettingsUnreadable = "Saved relay settings could not be read.";
inline constexpr std::string_view kLoggedOutAtRelay =
    "You were logged out at the relay: the account or this viewer's login was removed. Log in "
    "again to continue.";
inline constexpr std::string_view kWaitingForLogout = "Waiting to finish logout at the relay.";
inline constexpr std::string_view kConnectionEnded = "The relay connection ended.";

// The user's sentence for a failed or ended connection.
std::string LinkMessage(const base::Error& err);
// The user's sentence for a failed log-in.
std::string LogInMessage(const base::Error& err);
// The user's sentence for a relay's refusal to connect a computer (an Error
// anywhere in the chain); none for any other error.
std::optional<std::string> ConnectMessage(const base::Error& err);

// The relay's current grant for this viewer, asked on a short-lived
// "viewer_policy" connection to the relay of tab 1's saved login. The
// caller bounds it with ctx.
base::Result<Credentials> SavedPolicy(const base::Context& ctx,
                                      const std::filesystem::path& directory,
                                      const base::tls::KeyPair& identity,
                                      base::Clock* clock = nullptr);

class Links;
struct LinkGuard;
base::Status SetShortName(Links* links, int position, std::string_view name);
base::Result<std::unique_ptr<Links>> NewLinks(const std::filesystem::path& directory,
                                              const std::string& name,
                                              std::function<void()> changed,
                                              const base::tls::KeyPair& identity,
                                              LinkOptions options);

// Threads: one run task per tab, which also keeps the certificate; the
// control connection's read task calls back into the tab. Every operation
// may be called from any thread. Lock order: login_mu_, then mu_, then the
// state file's; changed is never called under mu_.
class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  LinkStatus Status() const;
  // The saved relay string and e-mail, to prefill the settings form.
  std::pair<std::string, std::string> Setup() const;
  // The client certificate for agents reached through this tab.
  base::tls::KeyPair Certificate() const;
  // The current inventory; shared, never changed after it was published.
  std::shared_ptr<const std::vector<AgentInfo>> Machines() const;
  // Whether the inventory lists an agent with this key fingerprint.
  bool Lists(const std::string& fingerprint) const;
  // The live connection and the tab's label when the tab is online with AI
  // login prompts and not stopped; else none and "".
  std::pair<std::shared_ptr<Viewer>, std::string> AIViewer() const;

  // Logs the tab in; blocks for the relay exchange.
  base::Status LogIn(const base::Context& ctx, std::string_view relay_string,
                     std::string_view email, std::string_view password);
  // Logs out locally at once and at the relay within 10 s; a relay that
  // cannot be reached is asked again by the run task every 15 s.
  void Logout(const base::Context& ctx);
  // Starts reconnecting after the tab stopped.
  void Retry();
  // A relayed pair for the agent once the tab is online (waits up to 10 s).
  base::Result<std::unique_ptr<Pair>> Session(const base::Context& ctx, const std::string& agent);
  base::Result<AgentInfo> Find(const base::Context& ctx, std::string_view quarn_id);
  // The grant of the live connection, else SavedPolicy for tab 1's login.
  base::Result<Credentials> LANPolicy(const base::Context& ctx);
  // Ends the run task and waits for it.
  void Close();

 private:
  friend class Links;
  friend struct LinkGuard;
  friend base::Status SetShortName(Links* links, int position, std::string_view name);
  friend base::Result<std::unique_ptr<Links>> NewLinks(const std::filesystem::path& directory,
                                                       const std::string& name,
                                                       std::function<void()> changed,
                                                       const base::tls::KeyPair& identity,
                                                       LinkOptions options);
  Link(std::shared_ptr<StateFile> file, int slot, std::string name, std::function<void()> changed,
       base::tls::KeyPair base, Identity identity, LinkOptions options);
  static base::Result<std::unique_ptr<Link>> newLink(std::shared_ptr<StateFile> file, int slot,
                                                     std::string name,
                                                     std::function<void()> changed,
                                                     base::tls::KeyPair base, LinkOptions options);

  // Raises the change signal and calls changed; never under mu_.
  void notify();
  void poke();
  base::Status setShortName(const std::string& name);

  void run(const base::Context& ctx);
  // The control connection's configuration for `endpoint`, without the
  // link's callbacks.
  ViewerConfig viewerConfig(const Endpoint& endpoint) const;
  struct Attempt {
    bool Connected = false;
    std::optional<base::Error> Err;
  };
  Attempt connect(const base::Context& ctx, const Endpoint& endpoint, std::uint64_t epoch);
  void onAgents(std::uint64_t epoch, const std::vector<AgentInfo>& agents);
  void onPolicy(std::uint64_t epoch, bool lan_access);
  void store(std::uint64_t epoch, const Credentials& c);
  bool finishPendingLogout(const base::Context& ctx, std::uint64_t epoch,
                           std::shared_ptr<Viewer> conn);
  void forget(std::uint64_t epoch, std::string_view message);
  // Waits for d on the clock or a wake; false when ctx ended.
  bool wait(const base::Context& ctx, std::chrono::nanoseconds d);
  // The tab's message, or "Not connected to the relay.".
  base::Error offlineError() const;  // under mu_
  // A record holding only what a log-out keeps.
  ViewerState loggedOut() const;  // under mu_
  // The inventory cleared.
  void clearMachines();  // under mu_

  const std::filesystem::path directory_;
  const std::shared_ptr<StateFile> file_;
  const int slot_;
  const std::string name_;
  const std::function<void()> changed_;
  const base::tls::KeyPair base_;
  const Identity identity_;
  const LinkOptions options_;
  base::Clock& clock_;
  // Lets the callbacks of a control connection that outlives the tab find
  // out that it is gone.
  const std::shared_ptr<LinkGuard> guard_;

  // Three locks, each needed on its own: login_mu_ is held across a whole
  // log-in or log-out with the relay, seconds of network, while mu_ must
  // stay free for the state's readers; signal_mu_ only swaps the two
  // signal contexts, and ending one runs its waiters' done-callbacks,
  // which must not run under mu_. Order: login_mu_, then mu_; signal_mu_
  // is a leaf.
  std::mutex login_mu_;  // log-in, log-out and finishing a pending log-out

  // Guards everything below.
  mutable std::mutex mu_;
  ViewerState state_;
  Endpoint endpoint_;
  std::uint64_t epoch_ = 0;
  std::shared_ptr<Viewer> viewer_;
  std::shared_ptr<const std::vector<AgentInfo>> machines_;
  std::string message_;
  bool stopped_ = false;

  // Wake-ups of the run task (collapsing like a channel of capacity one)
  // and a signal raised on every change, each a context that ends when raised.
  std::mutex signal_mu_;  // guards wake_ and change_
  std::pair<base::Context, base::CancelFunc> wake_;
  std::pair<base::Context, base::CancelFunc> change_;

  std::pair<base::Context, base::CancelFunc> run_ctx_;
  std::jthread run_;
};

}  // namespace quarn::relay
