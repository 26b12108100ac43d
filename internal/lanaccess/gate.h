// Whether this viewer may open a direct connection to a computer on the
// local network: the relay account must grant LAN access. When the relay
// cannot be reached at all, an administrator's offline password can stand in
// for it until the relay answers again.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/relay/viewer.h"

namespace quarn::lanaccess {

inline const base::Error ErrNeedLANAccess{"Sign in with LAN access to connect"};
inline const base::Error ErrOfflineCanceled{"Offline admin canceled"};
inline const base::Error ErrWrongPassword{"Wrong offline admin password"};
inline const base::Error ErrNotConfigured{
    "Offline admin password is not configured; set it in viewer Settings while signed in with "
    "LAN access"};
inline const base::Error ErrNoConsole{"no console for password entry"};
inline const base::Error ErrInvalidConfiguration{"Offline admin password configuration is invalid"};
inline const base::Error ErrShortPassword{
    "Use at least 12 characters for the offline admin password"};

inline constexpr const char* kAdminFile = "lan-admin.json";
inline constexpr std::string_view kPasswordPrompt = "Offline admin password: ";

// A refusal by the gate, as Dial returns it: callers try the next address
// after a network error but stop at a refusal. Its text is the cause's.
struct Refusal {
  base::Error Cause;
  std::string Message() const { return Cause.Message(); }
};

// The relay's answer (only LANAccess is used here).
using PolicyFunc = std::function<base::Result<relay::Credentials>(const base::Context&)>;
using PromptFunc = std::function<base::Result<std::string>(const base::Context&)>;

// Check, Dial and Unlocked may be called from any thread at once; the
// offline path is serialised so that concurrent checks prompt at most once.
class Gate {
 public:
  std::string Directory;  // holds "lan-admin.json"
  PolicyFunc Policy;
  bool Admin = false;  // the offline password may stand in for the relay
  PromptFunc Prompt;

  // No error when a direct connection is allowed now.
  base::Status Check(const base::Context& ctx);
  // Check, then TCP to "host:port" within 2 s. A refusal carries Refusal.
  base::Result<base::StreamPtr> Dial(const base::Context& ctx, const std::string& address);
  // The offline password was accepted and the relay stayed unreachable.
  bool Unlocked() const { return unlocked_.load(); }
  // Stores a new offline password; only while the relay grants LAN access.
  base::Status SetPassword(const base::Context& ctx, std::string_view password);

 private:
  std::mutex mu_;  // the offline path
  std::atomic<bool> unlocked_{false};
};

// Reads one line from the terminal on standard input without echo, after
// writing the prompt to standard error.
base::Result<std::string> ConsoleSecret(const base::Context& ctx, std::string_view prompt);
// ConsoleSecret asking for the offline administrator password.
base::Result<std::string> ConsolePassword(const base::Context& ctx);

}  // namespace quarn::lanaccess
