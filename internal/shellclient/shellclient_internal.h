// The steps of a shell run, with what they use of the process passed in, so
// that tests run them on a fake clock, with their own descriptors, prompts
// and LAN browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tls.h"
#include "internal/relay/viewer.h"
#include "internal/shellclient/run.h"
#include "internal/transport/dial.h"

namespace quarn::discovery {
class Browser;
}

namespace quarn::shellclient::internal {

inline constexpr std::string_view kDefaultPort = "4771";

// Time limits of the session. Tests shorten them.
struct SessionLimits {
  // The control channel may stay silent this long (a socket deadline, on
  // real time).
  std::chrono::nanoseconds ControlIdle = std::chrono::seconds(5);
  // The period of the ticker that pings and watches the window size, on the
  // environment's clock.
  std::chrono::nanoseconds Tick = std::chrono::milliseconds(250);
};

using BrowseFunc = std::function<base::Result<std::unique_ptr<discovery::Browser>>()>;
using ConsoleFunc =
    std::function<base::Result<std::string>(const base::Context&, std::string_view prompt)>;

// What a run uses of the process; every part has a default.
struct Environment {
  // Standard input (the terminal), output and error.
  int In = 0;
  int Out = 1;
  int Err = 2;
  // The PIN back-off, the LAN look-up and the ticker; the real clock when null.
  base::Clock* Clock = nullptr;
  SessionLimits Limits;
  // Starts the LAN browser; discovery::Browse when empty.
  BrowseFunc Browse;
  // Reads a secret on the console after a prompt; lanaccess::ConsoleSecret
  // when empty.
  ConsoleFunc Console;
  // This computer's host name; the system's when empty.
  std::function<std::string()> Hostname;
};

base::Clock& clockOf(const Environment& env);
// Writes the whole text to the descriptor; errors are ignored.
void writeText(int fd, std::string_view text);

RunExit run(const base::Context& ctx, const Options& options, const Environment& env);

// The viewer PIN: unlocked without one, with a good ticket or once the right
// PIN was typed.
base::Status unlock(const base::Context& ctx, const std::filesystem::path& directory,
                    const Options& options, const Environment& env);

struct Resolved {
  std::string Address;
  std::vector<std::string> Endpoints;
  std::string Identity;
};
// What a LAN target is dialled at and pinned under.
base::Result<Resolved> resolve(const base::Context& ctx, std::string_view target,
                               std::string_view identity, const Environment& env);

// A dialled session and what ends after it (relay connections behind it).
struct Dialled {
  std::shared_ptr<transport::Session> Session;
  std::function<void()> CleanUp;
};

// What "unavailable" refusals count as: another relay may have the computer.
inline const base::Error ErrNotAvailable{"not available through this relay"};

// The relay route to the agent of `key`: the logins of the saved relay
// state, tried one after the other.
base::Result<Dialled> dialRelayTarget(const base::Context& ctx,
                                      const std::filesystem::path& directory,
                                      const Options& options, std::string_view user,
                                      const base::tls::KeyPair& identity,
                                      const base::tls::KeyPair& certificate,
                                      const transport::DialOptions& dial);

// One relay login: the session through its relayed pair, with the relay's
// certificate for `certificate`'s key when it can be built. A refusal the
// relay explains becomes its sentence; "unavailable" counts as
// ErrNotAvailable. On failure the pair and the connection are closed.
base::Result<Dialled> dialThroughRelay(const base::Context& ctx, const std::string& key,
                                       relay::ViewerConfig config, base::tls::KeyPair certificate,
                                       transport::DialOptions dial);

// The session phase: raw terminal, ShellStart, the readers, the ticker and
// the input; returns how the remote shell ended.
RunExit runSession(const base::Context& ctx, const std::shared_ptr<transport::Session>& session,
                   std::string_view target, const Environment& env);

}  // namespace quarn::shellclient::internal
