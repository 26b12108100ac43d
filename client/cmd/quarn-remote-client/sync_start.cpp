/*
 * Resolves the user's home directory, prepares the Sync folder in it and starts the sync service
 * for the viewer application. SyncStart only returns a closure; the work happens when that closure
 * is called with the application. A failure to find or prepare the folder becomes the service's
 * problem text rather than an early return, so both outcomes go through the same wiring. The
 * application must outlive the returned service, whose task calls back into it.
 */
#include "client/cmd/quarn-remote-client/sync_start.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "client/internal/i18n/i18n.h"
#include "internal/quarnsync/viewer.h"

namespace quarn::remote_client {

namespace {

// Redraws the windows once per event of the service until stopped.
class SyncEvents final : public Service {
 public:
  SyncEvents(ViewerApplication& app, quarnsync::Viewer::Subscription subscription)
      : subscription_(std::move(subscription)), task_([&app, events = subscription_.Events] {
          while (events->Recv(base::Context::Background())) app.Invalidate();
        }) {}
  ~SyncEvents() override { SyncEvents::Stop(); }

  // Unsubscribing comes first because the task leaves its loop only when Recv returns false;
  // joining before that could wait forever. The exchange and the joinable check make a second call
  // do nothing.
  void Stop() override {
    if (subscription_.Unsubscribe) std::exchange(subscription_.Unsubscribe, {})();
    if (task_.joinable()) task_.join();
  }

 private:
  // Must stay declared before task_, whose initializer copies Events out of this member.
  quarnsync::Viewer::Subscription subscription_;
  std::jthread task_;
};

}  // namespace

base::Result<std::string> UserHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

base::Result<std::string> LinuxSyncBase(std::string_view home) {
  // A relative path would otherwise be resolved by realpath against the working directory.
  if (home.empty() || home.front() != '/') return base::Fail("home directory is unavailable");
  const std::string path(home);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return base::Fail(base::ErrnoError("realpath", path, errno));
  }
  quarnsync::ViewerOptions o;
  o.Base = resolved;
  o.Settle = quarnsync::kDefaultSettle;
  // This viewer serves only to prepare the folders and is then dropped; SyncStart makes the one
  // that runs.
  QUARN_RETURN_IF_ERROR(quarnsync::NewViewer(std::move(o))->Prepare());
  return std::string(resolved);
}

ServiceStart SyncStart(SyncStartOptions options) {
  return [options = std::move(options)](ViewerApplication& app) -> std::unique_ptr<Service> {
    const base::Logger& log = quarnsync::SyncLog();
    // 1. The folder.
    base::Result<std::string> base = options.Home ? options.Home() : UserHome();
    // Either step's error ends up in the same result, so one check below covers both.
    if (base) base = LinuxSyncBase(*base);
    quarnsync::ViewerOptions o;
    if (base) {
      o.Base = *base;
      log.Printf("folder: {}", quarnsync::SyncFolderPath(o.Base));
    } else {
      o.Problem =
          i18n::F("The Quarn Sync folder could not be prepared: {error}", "error", base.error());
      log.Printf("the folder could not be prepared: {}", base.error().Message());
    }
    // 2. The service.
    o.Settle = options.Settle;
    o.Clock = options.Clock;
    o.Changed = [&app] { app.Invalidate(); };
    o.Log = &log;
    std::shared_ptr<quarnsync::Viewer> sync = quarnsync::NewViewer(std::move(o));
    app.Setup().SyncService = sync;
    app.Setup().Sync = true;
    // 3. The saved priority.
    if (const auto& settings = app.Services().Settings)
      sync->SetHigh(settings->Snapshot().SyncHigh);
    // 4. The windows follow the log.
    return std::make_unique<SyncEvents>(app, sync->Subscribe());
  };
}

}  // namespace quarn::remote_client
