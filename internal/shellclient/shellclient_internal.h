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
#include "internal/shellclient/run.h"

namespace quarn::transport {
class Session;
}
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

// The session phase: raw terminal, ShellStart, the readers, the ticker and
// the input; returns how the remote shell ended.
RunExit runSession(const base::Context& ctx, const std::shared_ptr<transport::Session>& session,
                   std::string_view target, const Environment& env);

}  // namespace quarn::shellclient::internal
