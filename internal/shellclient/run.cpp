// The dial phase of a run: the state directory, the PIN, the identity and
// the settings, then the session through a relay login or on the LAN behind
// the LAN-access gate; the session phase follows.
#include "internal/shellclient/run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/base/text.h"
#include "internal/discovery/browser.h"
#include "internal/discovery/service.h"
#include "internal/homegroup/membership.h"
#include "internal/lanaccess/gate.h"
#include "internal/preferences/preferences.h"
#include "internal/relay/client_certificate.h"
#include "internal/relay/link.h"
#include "internal/shellclient/shellclient_internal.h"
#include "internal/transport/dial.h"
#include "internal/transport/identity.h"
#include "internal/transport/pins.h"
#include "internal/viewerpin/unlock.h"

namespace quarn::shellclient {

namespace fs = std::filesystem;

namespace internal {

namespace {

constexpr std::string_view kOutsidePrefix = "outside:";
constexpr std::string_view kStoreFile = "computers.sqlite3";
constexpr std::string_view kPinFileFolder = "fingerprints";
constexpr std::string_view kPinPromptText = "Viewer PIN: ";

const base::Error ErrPinNeedsTerminal{"The viewer PIN is on; open this in a terminal to enter it"};
const base::Error ErrPinNotEntered{"The viewer PIN was not entered"};

// The client certificate of the dial, shared by its channels: the gate's
// policy query may replace it between two channels.
class CertificateCell {
 public:
  explicit CertificateCell(base::tls::KeyPair certificate) : certificate_(std::move(certificate)) {}
  base::tls::KeyPair Get() const {
    std::lock_guard lock(mu_);
    return certificate_;
  }
  void Set(base::tls::KeyPair certificate) {
    std::lock_guard lock(mu_);
    certificate_ = std::move(certificate);
  }

 private:
  mutable std::mutex mu_;
  base::tls::KeyPair certificate_;  // guarded by mu_
};

std::string systemHostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

ConsoleFunc consoleOf(const Environment& env) {
  if (env.Console) return env.Console;
  return lanaccess::ConsoleSecret;
}

// The name the agent shows for this user: the viewer's controller name,
// else $USERNAME, else $USER. A state directory without the viewer's store
// has no settings yet, and the shell creates none.
base::Result<std::string> userName(const fs::path& directory) {
  const fs::path store = directory / kStoreFile;
  std::error_code ec;
  if (fs::exists(store, ec)) {
    QUARN_ASSIGN_OR_RETURN(preferences::Viewer settings, preferences::LoadViewer(store));
    if (!settings.ControllerName.empty()) return settings.ControllerName;
  }
  for (const char* name : {"USERNAME", "USER"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::string();
}

base::Result<Dialled> dialLAN(const base::Context& ctx, const fs::path& directory,
                              const Options& options, const Environment& env,
                              const base::tls::KeyPair& identity,
                              const std::shared_ptr<CertificateCell>& cell,
                              transport::DialOptions dial) {
  // 1. The gate: relay 1's saved policy, or the offline password.
  auto gate = std::make_shared<lanaccess::Gate>();
  gate->Directory = directory.string();
  gate->Admin = options.Admin;
  if (options.PasswordPrompt) {
    gate->Prompt = options.PasswordPrompt;
  } else {
    gate->Prompt = [console = consoleOf(env)](const base::Context& c) {
      return console(c, lanaccess::kPasswordPrompt);
    };
  }
  const bool refresh = options.Relay.empty();
  gate->Policy = [directory, cell, identity, refresh](const base::Context& c) {
    auto policy = relay::SavedPolicy(c, directory, cell->Get());
    if (policy && refresh) {
      if (auto issued = policy->TLS(identity)) cell->Set(std::move(*issued));
    }
    return policy;
  };
  // 2. Every LAN address passes the gate first.
  dial.DialLAN = [gate](const base::Context& c, const std::string& address) {
    return gate->Dial(c, address);
  };
  // 3. Resolution.
  QUARN_ASSIGN_OR_RETURN(Resolved resolved, resolve(ctx, options.Target, options.Identity, env));
  dial.Address = resolved.Address;
  dial.Addresses = resolved.Endpoints;
  dial.Identity = resolved.Identity;
  // 4. The home group, and computers outside it, unless a relay was named.
  if (options.Relay.empty()) {
    QUARN_ASSIGN_OR_RETURN(dial.HomeGroup, homegroup::Load(directory, homegroup::kHomeFile,
                                                           homegroup::Purpose::kClientAuth,
                                                           clockOf(env).Wall(), identity));
    if (resolved.Identity.starts_with(kOutsidePrefix)) {
      dial.ConfirmFirstUse = true;
      dial.CertificateFor = nullptr;
      dial.Certificate = identity;
    }
  }
  // 5. The session.
  auto session = transport::Dial(ctx, dial);
  // 6. A computer outside the home group is trusted only by the user, once
  // it was seen; the second dial's result stands.
  if (!session && dial.ConfirmFirstUse && !ctx.Done()) {
    if (const auto* change = session.error().As<transport::IdentityChangedError>()) {
      auto answer = consoleOf(env)(ctx, "Computer outside your home group. Verify fingerprint " +
                                            change->Received + " and type trust to connect: ");
      if (answer && *answer == "trust") {
        QUARN_RETURN_IF_ERROR(dial.Pins->TrustReplacement(*change));
        session = transport::Dial(ctx, dial);
      }
    }
  }
  if (!session) {
    if (auto interrupted = ctx.Err()) return base::Fail(*interrupted);
    return base::Fail(session.error());
  }
  return Dialled{std::move(*session), nullptr};
}

}  // namespace

base::Clock& clockOf(const Environment& env) {
  return env.Clock != nullptr ? *env.Clock : base::RealClock();
}

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

base::Status unlock(const base::Context& ctx, const fs::path& directory, const Options& options,
                    const Environment& env) {
  viewerpin::PinPrompt prompt = options.PinPrompt;
  if (!prompt) {
    prompt = [console = consoleOf(env)](const base::Context& c) -> base::Result<std::string> {
      auto pin = console(c, kPinPromptText);
      // An over-long entry is a wrong PIN like any other.
      if (!pin && base::Is(pin.error(), lanaccess::ErrWrongPassword)) return std::string();
      return pin;
    };
  }
  auto notice = [&env](std::chrono::nanoseconds wait) {
    const auto seconds = std::chrono::round<std::chrono::seconds>(wait).count();
    writeText(env.Err, "Wrong PIN. Try again in " + std::to_string(seconds) + " s.\n");
  };
  auto st = viewerpin::Unlock(ctx, directory, options.PinTicket, prompt, notice, &clockOf(env));
  if (st) return st;
  if (base::Is(st.error(), lanaccess::ErrNoConsole)) return base::Fail(ErrPinNeedsTerminal);
  if (base::Is(st.error(), lanaccess::ErrOfflineCanceled) || ctx.Done()) {
    return base::Fail(ErrPinNotEntered);
  }
  return st;
}

RunExit run(const base::Context& ctx, const Options& options, const Environment& env) {
  auto failed = [](base::Error err) { return RunExit{0, std::move(err)}; };
  // 1. State directory.
  fs::path directory = options.Directory;
  if (directory.empty()) {
    auto d = preferences::Directory();
    if (!d) return failed(d.error());
    directory = std::move(*d);
  }
  // 2. The PIN, before anything touches the network.
  if (auto st = unlock(ctx, directory, options, env); !st) return failed(st.error());
  // 3. Host name and identity.
  const std::string hostname = env.Hostname ? env.Hostname() : systemHostname();
  auto identity = transport::ViewerIdentity(directory, hostname);
  if (!identity) return failed(identity.error());
  // 4. The client certificate cell.
  auto cell = std::make_shared<CertificateCell>(
      relay::ClientCertificateAt(directory, options.Relay, *identity, clockOf(env)));
  // 5. Settings.
  auto user = userName(directory);
  if (!user) return failed(user.error());
  // 6. Dial options.
  transport::DialOptions dial;
  dial.Hello.Kind = proto::SessionKind::kShell;
  dial.Hello.Hostname = hostname;
  dial.Hello.Username = *user;
  dial.CertificateFor = [cell](const std::string&) -> std::optional<base::tls::KeyPair> {
    return cell->Get();
  };
  dial.DebugNoTLS = options.DebugNoTLS;
  dial.Pins = std::make_shared<transport::Pins>(directory / kPinFileFolder);
  dial.OnPending = [err = env.Err] {
    writeText(err, "Waiting for permission on the remote computer\xE2\x80\xA6\n");
  };
  // 7. The route: a relay pseudo-address through the relay logins, any
  // other target on the LAN.
  base::Result<Dialled> dialled =
      discovery::RelayKey(base::text::TrimSpace(options.Target)).second
          ? dialRelayTarget(ctx, directory, options, *user, *identity, cell->Get(), dial)
          : dialLAN(ctx, directory, options, env, *identity, cell, std::move(dial));
  if (!dialled) return failed(dialled.error());
  RunExit end = runSession(ctx, dialled->Session, options.Target, env);
  if (dialled->CleanUp) dialled->CleanUp();
  return end;
}

}  // namespace internal

RunExit Run(const base::Context& ctx, const Options& options) {
  return internal::run(ctx, options, internal::Environment{});
}

int ExitStatus(const RunExit& exit) {
  if (exit.Code == 0) return exit.Err ? 1 : 0;
  // The system keeps the low 8 bits: a remote failure must not read as 0.
  const int low = static_cast<int>(exit.Code & 0xFF);
  return low == 0 ? 1 : low;
}

}  // namespace quarn::shellclient
