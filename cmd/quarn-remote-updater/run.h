// One update or status check of the user's installation: the installed
// version, the signed release, the comparison and, for "now", the download
// and the installation. Every outcome is a report.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cmd/quarn-remote-updater/report.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/updater/built_in.h"
#include "internal/updater/history.h"
#include "internal/updater/http_client.h"

namespace quarn::remote_updater {

// What the installation holds.
struct LocalRelease {
  // The highest installed version as its program printed it, "+dev"
  // removed; "none" when no program is installed.
  std::string Version;
  // The installation needs a repair even at the same version: two programs
  // differ, or only one of the two groups (the updater; the other three) is
  // there.
  bool Mixed = false;
};

// The installation a run works on.
class Installation {
 public:
  virtual ~Installation() = default;
  // Puts the downloaded package into place; `installed` is called once the
  // last file is in place, before the new programs are checked.
  virtual base::Status Apply(const base::Context& ctx, const std::filesystem::path& package,
                             const std::string& installed_version,
                             const std::string& release_version,
                             const std::function<void()>& installed) = 0;
  virtual base::Result<updater::History> History() = 0;
  // Locks the installation for one "now" run; the returned function unlocks.
  virtual base::Result<std::function<void()>> Lock() = 0;
  // Repairs an update that was cut short.
  virtual base::Status RecoverUpdate() = 0;
  // A new private directory for the download, removed by the run.
  virtual base::Result<std::filesystem::path> StagingDirectory() = 0;
  virtual base::Result<LocalRelease> Version() = 0;
};

struct RunOptions {
  bool StatusOnly = false;
  // A local release directory in place of the downloads endpoint.
  std::string Directory;
  // Called as each step begins; only step 2 carries a detail.
  std::function<void(int step, const std::string& detail)> Progress;
  // The installation; by default the user's ~/.local/bin.
  std::function<base::Result<std::unique_ptr<Installation>>()> Installed;
  // The feed the program was built with.
  updater::FeedSettings Feed = updater::BuiltInFeed();
  // Replaces the feed's own HTTPS client when set (tests trust their CA).
  std::shared_ptr<updater::HTTPClient> Client;
};

Report Run(const base::Context& ctx, const RunOptions& options);

}  // namespace quarn::remote_updater
