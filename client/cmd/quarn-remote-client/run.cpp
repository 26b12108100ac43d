#include "client/cmd/quarn-remote-client/run.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/ai_prompts.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/profile_writer.h"
#include "client/cmd/quarn-remote-client/secret_dialog.h"
#include "client/cmd/quarn-remote-client/settings_home.h"
#include "client/cmd/quarn-remote-client/sync_start.h"
#include "client/cmd/quarn-remote-client/viewer_pin.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/base/log.h"
#include "internal/base/x509.h"
#include "internal/homegroup/membership.h"
#include "internal/preferences/window_store.h"
#include "internal/transport/fingerprint.h"
#include "internal/transport/identity.h"

namespace quarn::remote_client {

namespace {

// Runs its functions in the reverse order of their adding when it ends.
class Stops {
 public:
  Stops() = default;
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;
  ~Stops() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// Writes the last pending profiles; before the store closes.
class ProfileWriterStop : public Service {
 public:
  explicit ProfileWriterStop(std::shared_ptr<ProfileWriter> writer) : writer_(std::move(writer)) {}
  void Stop() override { writer_->Close(); }

 private:
  std::shared_ptr<ProfileWriter> writer_;
};

void startService(const ServiceStart& start, ViewerApplication& app, Stops& stops) {
  if (!start) return;
  std::shared_ptr<Service> service = start(app);
  if (service) stops.Add([service] { service->Stop(); });
}

std::string systemHostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

base::Status writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::ErrnoError("write", "standard output", errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

// The home-group membership of this viewer's identity, loaded now.
std::function<ViewerHome()> homeLoader(std::filesystem::path directory,
                                       base::tls::KeyPair identity) {
  return [directory = std::move(directory), identity = std::move(identity)] {
    ViewerHome home;
    auto loaded = homegroup::Load(directory, homegroup::kHomeFile, homegroup::Purpose::kClientAuth,
                                  base::RealClock().Wall(), identity);
    if (loaded) {
      home.Identity = *loaded;
    } else {
      home.Error = loaded.error();
    }
    return home;
  };
}

// The release watch and the agent updates are tasks of the application.
class AppTasksStop final : public Service {
 public:
  explicit AppTasksStop(ViewerApplication& app) : app_(app) {}
  void Stop() override { app_.EndTasks(); }

 private:
  ViewerApplication& app_;
};

// The home-group watch's stop function.
class HomeWatchStop final : public Service {
 public:
  explicit HomeWatchStop(std::function<void()> stop) : stop_(std::move(stop)) {}
  void Stop() override { stop_(); }

 private:
  std::function<void()> stop_;
};

}  // namespace

ServiceStart ReleaseWatchService(std::function<updater::Feed()> feed) {
  return [feed = std::move(feed)](ViewerApplication& app) -> std::unique_ptr<Service> {
    if (feed) app.Setup().ReleaseFeed = feed;
    app.Go([&app](const base::Context& ctx) { app.WatchReleases(ctx); });
    return std::make_unique<AppTasksStop>(app);
  };
}

RunEnvironment SystemEnvironment(std::shared_ptr<WindowRunner> runner, base::Context quit) {
  RunEnvironment env;
  auto secrets = std::dynamic_pointer_cast<SecretWindowRunner>(runner);
  if (secrets) env.SecretDialog = WindowSecretDialog(secrets);
  env.Lock = [quit, dialog = env.SecretDialog](const std::filesystem::path& directory)
      -> base::Result<std::shared_ptr<viewerpin::Checker>> {
    if (dialog) {
      auto locked = LockScreen(directory, dialog, quit);
      if (locked || locked.error().Message() != toolkit::kNeedsWayland) return locked;
    }
    // No desktop to show the lock on: a text console can still take the
    // PIN (--fingerprint from a terminal).
    if (::isatty(STDIN_FILENO) == 1) return TerminalLock(directory, quit);
    return base::Fail(ErrLockUnavailable);
  };
  env.Quit = std::move(quit);
  env.Hostname = systemHostname;
  env.Out = writeOut;
  env.Runner = std::move(runner);
  env.HomeWatch = [](ViewerApplication& app) -> std::unique_ptr<Service> {
    return std::make_unique<HomeWatchStop>(WatchHome(app, app.Services().Directory));
  };
  env.ProfileWriter = [](ViewerApplication& app) -> std::unique_ptr<Service> {
    const auto& settings = app.Services().Settings;
    auto writer = std::make_shared<ProfileWriter>(settings ? settings->Database() : nullptr,
                                                  settings, [&app] { app.Invalidate(); });
    writer->Start();
    app.Setup().ProfileIP = [writer](std::string_view key) { return writer->IP(key); };
    app.Setup().ProfileReceive = [writer](const std::string& identity, const profile::Profile& p) {
      writer->Receive(identity, p);
    };
    app.Setup().ProfileRevision = [writer] { return writer->Revision(); };
    return std::make_unique<ProfileWriterStop>(std::move(writer));
  };
  env.ReleaseWatch = ReleaseWatchService();
  env.Sync = SyncStart();
  env.Relays = [](const std::filesystem::path& directory, const std::string& hostname,
                  std::function<void()> changed, const base::tls::KeyPair& identity) {
    return relay::NewLinks(directory, hostname, std::move(changed), identity);
  };
  env.Browse = [](std::function<void()> changed) { return discovery::Browse(std::move(changed)); };
  env.AdminPrompt = [dialog = env.SecretDialog](const base::Context& ctx) {
    if (!dialog) return lanaccess::ConsolePassword(ctx);
    return PromptOfflinePassword(ctx, dialog, lanaccess::ConsoleSecret);
  };
  // The runner that shows the windows also shows the approval windows.
  env.AIApproval = AIApprovalService(std::dynamic_pointer_cast<PromptWindowRunner>(env.Runner));
  return env;
}

base::Status Run(const LinuxOptions& options, const RunEnvironment& env) {
  // Texts are translated from here on; the settings page may change it.
  (void)i18n::Set("");

  // 1. State directory; the stores and the identity create what they need.
  QUARN_ASSIGN_OR_RETURN(std::filesystem::path directory, ViewerDirectory(options));

  // 2. PIN lock.
  std::shared_ptr<viewerpin::Checker> pin;
  if (env.Lock) {
    auto locked = env.Lock(directory);
    if (!locked) {
      if (base::Is(locked.error(), ErrStayedLocked)) return base::Ok();
      return base::Fail(locked.error());
    }
    pin = std::move(*locked);
  }

  // 3. Host name, 4. identity and its leaf.
  const std::string hostname = env.Hostname ? env.Hostname() : std::string();
  QUARN_ASSIGN_OR_RETURN(base::tls::KeyPair certificate,
                         transport::ViewerIdentity(directory, hostname));
  const base::Bytes leaf_der = certificate.CertDER();
  QUARN_ASSIGN_OR_RETURN(base::x509::X509Handle leaf, base::x509::ParseCertificate(leaf_der));

  // 5. --fingerprint: after the lock, before any store.
  if (options.Fingerprint) {
    QUARN_ASSIGN_OR_RETURN(std::string fingerprint, transport::KeyFingerprint(leaf.get()));
    return env.Out ? env.Out(fingerprint + "\n") : writeOut(fingerprint + "\n");
  }

  // 6. Stores. Everything below ends before the store closes.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<preferences::WindowStore> store,
                         preferences::NewWindowStore(directory / kStoreFile));
  Stops close_store;
  close_store.Add([&store] { (void)store->Close(); });
  // Freed only after the application, whose last tasks may still use them.
  std::unique_ptr<relay::Links> links;
  std::unique_ptr<discovery::Browser> browser;

  // 7. The application object.
  ViewerServices services;
  services.Options = options;
  services.Directory = directory;
  services.Pin = pin;
  services.SecretDialog = env.SecretDialog;
  services.Hostname = hostname;
  services.Settings = store;
  services.Certificate = certificate;
  services.LoadHome = homeLoader(directory, certificate);
  auto app = std::make_unique<ViewerApplication>(std::move(services), env.Runner);
  ViewerApplication& a = *app;
  // A quit closes every window; it ends before the application.
  base::OnDoneGuard on_quit(env.Quit, [&a] { a.Quit(); });
  // The started services end before the application, in reverse order.
  Stops stops;

  // 8. Home group, 9. profile writer, 10. folder sync.
  startService(env.HomeWatch, a, stops);
  startService(env.ProfileWriter, a, stops);
  startService(env.Sync, a, stops);

  // 11. Relays; the viewer goes on without them.
  if (env.Relays) {
    auto opened = env.Relays(
        directory, hostname, [&a] { a.Invalidate(); }, certificate);
    if (opened) {
      links = std::move(*opened);
      a.Setup().Relays = links.get();
      stops.Add([&links] { links->Close(); });
    } else {
      kRelayLog.Printf("unavailable: {}", opened.error());
    }
  }

  // 12. LAN-access gate: the first relay tab's policy, else the one saved
  // for this certificate.
  auto gate = std::make_shared<lanaccess::Gate>();
  gate->Directory = directory.string();
  gate->Admin = options.Admin;
  gate->Prompt = env.AdminPrompt;
  gate->Policy = [relays = links.get(), directory, certificate](const base::Context& ctx) {
    if (relay::Link* tab = relays ? relays->Tab(0) : nullptr) return tab->LANPolicy(ctx);
    return relay::SavedPolicy(ctx, directory, certificate);
  };
  a.Setup().Lan = gate;
  // 13. With --admin the gate is asked now; it may prompt for the password.
  if (options.Admin) {
    if (auto st = gate->Check(base::Context::Background()); !st) {
      a.Setup().LanError = st.error().Message();
    }
  }

  // 14. Release watch.
  startService(env.ReleaseWatch, a, stops);

  // 15. LAN browsing; the computers page shows a failure.
  if (env.Browse) {
    auto started = env.Browse([&a] { a.Invalidate(); });
    if (started) {
      browser = std::move(*started);
      a.Setup().Browser = [b = browser.get()] {
        auto list = b->Snapshot();
        return list ? std::move(*list) : std::vector<discovery::Service>{};
      };
      a.Setup().BrowserError = [b = browser.get()]() -> std::optional<base::Error> {
        auto list = b->Snapshot();
        if (list) return std::nullopt;
        return list.error();
      };
      stops.Add([&browser] { (void)browser->Close(); });
    } else {
      a.Setup().BrowseError = started.error();
    }
  }

  // 16. Diagnostic flag, 17. the address, normalised before any window.
  const bool diagnostic = Diagnostic(options);
  std::string address;
  if (!options.Address.empty()) {
    QUARN_ASSIGN_OR_RETURN(address, Endpoint(options.Address));
  }

  // 18. The Computers window, 19. the session window for --address.
  if (!diagnostic) a.ShowComputers();
  if (!options.Address.empty()) {
    ConnectionTarget target{.Address = address,
                            .Identity = address,
                            .ControllerName = store->Snapshot().ControllerName,
                            .HelvoID = ""};
    a.Open(std::move(target), options.Address, diagnostic);
  }

  // 20. The AI approval loop, only with relays.
  if (links) startService(env.AIApproval, a, stops);

  // 21. Until the last window has gone.
  a.Done().Wait();
  if (auto failure = a.Failure()) return base::Fail(*failure);
  return base::Ok();
}

}  // namespace quarn::remote_client
