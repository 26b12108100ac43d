// The shell program: one interactive terminal on the shell of a remote
// computer, reached on the local network behind the LAN-access gate or
// through the viewer's relay logins, with the viewer's identity, PIN, pins
// and home group from its state directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::shellclient {

// Asks for a secret (a password or a PIN).
using SecretFunc = std::function<base::Result<std::string>(const base::Context&)>;

struct Options {
  // The computer as typed: a LAN name, a host name or IP address with an
  // optional port, a QuarnID, or "relay:" + a 64-character agent key with an
  // optional "@" and relay ID.
  std::string Target;
  // The pin identity the viewer chose the computer by ("service:name",
  // maybe after "outside:"); empty when typed by hand.
  std::string Identity;
  // The viewer's state directory; empty: the default one.
  std::string Directory;
  bool DebugNoTLS = false;
  // The offline administrator password may stand in for an unreachable
  // relay 1.
  bool Admin = false;
  // A one-time ticket from an unlocked viewer.
  std::string PinTicket;
  // The relay ID "HOST:PORT" whose login to use.
  std::string Relay;
  // Replace the console prompts for the offline administrator password and
  // the viewer PIN when set.
  SecretFunc PasswordPrompt;
  SecretFunc PinPrompt;
};

// How a run ended: the remote shell's exit code after a session, and the
// error to show when there is one (the code may then be 0).
struct RunExit {
  std::uint32_t Code = 0;
  std::optional<base::Error> Err;
};

// One run: unlock, dial, the interactive session. The terminal is restored
// and the session closed before it returns.
RunExit Run(const base::Context& ctx, const Options& options);

// The process's exit status for a run's end: the code's low 8 bits, except
// that a failure never ends as 0 (an error with code 0, or a remote code
// whose low 8 bits are 0).
int ExitStatus(const RunExit& exit);

// The program: parses the command line, runs, and ends the process at once
// with the exit status.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace quarn::shellclient
