// The viewer's start sequence after its options are valid: state directory,
// PIN lock, identity, stores, the application object, the long-running
// services, the first windows, and the wait for the last window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/pin_lock.h"
#include "internal/base/error.h"
#include "internal/base/tls.h"
#include "internal/discovery/browser.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/links.h"
#include "internal/updater/feed.h"

namespace quarn::remote_client {

// The computers store in the state directory.
inline constexpr std::string_view kStoreFile = "computers.sqlite3";

// A long-running service started by Run; stopped, in the reverse order of
// the starts, when Run returns.
class Service {
 public:
  virtual ~Service() = default;
  // Stops the service and waits for its tasks.
  virtual void Stop() = 0;
};
// Starts a service for the application; null when there is nothing to stop.
using ServiceStart = std::function<std::unique_ptr<Service>(ViewerApplication&)>;

// What Run uses of the process and of the other parts of the viewer. Tests
// replace each part.
struct RunEnvironment {
  LockFunc Lock;
  // This computer's host name; empty when unknown.
  std::function<std::string()> Hostname;
  // Standard output (--fingerprint).
  std::function<base::Status(std::string_view)> Out;
  // Makes and runs the windows.
  std::shared_ptr<WindowRunner> Runner;
  // The home-group membership watch (loads the membership at once), the
  // profile writer, folder sync, the release watch and the AI approval loop.
  ServiceStart HomeWatch;
  ServiceStart ProfileWriter;
  ServiceStart Sync;
  ServiceStart ReleaseWatch;
  ServiceStart AIApproval;
  // relay::NewLinks.
  std::function<base::Result<std::unique_ptr<relay::Links>>(
      const std::filesystem::path& directory, const std::string& hostname,
      std::function<void()> changed, const base::tls::KeyPair& identity)>
      Relays;
  // discovery::Browse.
  std::function<base::Result<std::unique_ptr<discovery::Browser>>(std::function<void()> changed)>
      Browse;
  // Asks for the offline administrator password.
  lanaccess::PromptFunc AdminPrompt;
  // The secret window the settings pages ask for PINs in; empty without
  // windows.
  std::function<base::Result<std::string>(const base::Context&, const SecretPrompt&)> SecretDialog;
  // Ends when the user asks the viewer to quit (SIGINT, SIGTERM): every
  // window closes as the user would close it and the run ends; before the
  // windows, the start ends without opening any.
  base::Context Quit = base::Context::Background();
};

// The release watch on `feed` (the built-in one when empty): a task of the
// application from the start until Done(); its Stop ends the watch and the
// running agent updates and waits for them.
ServiceStart ReleaseWatchService(std::function<updater::Feed()> feed = {});

// The real process: the terminal PIN lock, the system's host name, standard
// output, folder sync, the relay links, the LAN browser and the terminal
// password prompt, with `quit` as the quit request. The home-group watch
// loads the membership and follows its file; the release watch runs as a
// task of the application; the AI approval loop runs when the runner can
// show approval windows.
RunEnvironment SystemEnvironment(std::shared_ptr<WindowRunner> runner,
                                 base::Context quit = base::Context::Background());

// Runs the start sequence and waits until the last window has closed; its
// error ends the process with status 1. A quit lock ends it without error.
base::Status Run(const LinuxOptions& options, const RunEnvironment& env);

}  // namespace quarn::remote_client
