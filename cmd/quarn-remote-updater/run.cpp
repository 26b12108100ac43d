/*
 * Carries one updater run from finding the installation to a filled report. A status run stops
 * after comparing versions; an installing run also locks and recovers the installation first, then
 * downloads and applies the package. The report fills up along the way, and an error returns it as
 * it stands, marked with the current step. Clean-ups are tied to scope, so the early returns need
 * no code of their own.
 */
#include "cmd/quarn-remote-updater/run.h"

#include <fmt/format.h>

#include "cmd/quarn-remote-updater/linux_install.h"
#include "internal/updater/feed.h"
#include "internal/updater/version.h"

namespace quarn::remote_updater {

namespace {

namespace fs = std::filesystem;

// Runs a clean-up when the run ends, whichever way.
class AtEnd {
 public:
  AtEnd() = default;
  explicit AtEnd(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtEnd() {
    if (fn_) fn_();
  }
  AtEnd(const AtEnd&) = delete;
  AtEnd& operator=(const AtEnd&) = delete;
  // Runs the clean-up already held before taking the new one. Emptying the source matters, because
  // the temporary's destructor would otherwise unlock right after the assignment.
  AtEnd& operator=(AtEnd&& o) noexcept {
    if (fn_) fn_();
    fn_ = std::exchange(o.fn_, nullptr);
    return *this;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

Report Run(const base::Context& ctx, const RunOptions& options) {
  Report report;
  int step = kStepFind;
  auto progress = [&](int next, const std::string& detail) {
    // Recorded even without a callback, since fail() names the step from it.
    step = next;
    if (options.Progress) options.Progress(next, detail);
  };
  auto fail = [&](const base::Error& err) {
    report.State = std::string(kStateFailed);
    report.Step = std::string(kSteps[static_cast<std::size_t>(step)]);
    report.Error = err.Message();
    return report;
  };

  progress(kStepFind, "");
  auto installation = options.Installed ? options.Installed() : Installed(options.Feed.Fingerprint);
  if (!installation) return fail(installation.error());
  Installation& inst = **installation;

  // Declared before the staging directory, so that it goes last.
  AtEnd unlock;
  if (!options.StatusOnly) {
    auto release_lock = inst.Lock();
    if (!release_lock) return fail(release_lock.error());
    unlock = AtEnd(std::move(*release_lock));
    // Must come before Version(), so that the version compared below is that of the repaired
    // installation.
    if (auto st = inst.RecoverUpdate(); !st) return fail(st.error());
  }

  auto local = inst.Version();
  if (!local) return fail(local.error());
  report.Installed = local->Version;

  updater::Feed feed = updater::NewFeed(options.Feed.BaseURL, options.Feed.Fingerprint);
  if (options.Client) feed.Client = options.Client;
  feed.Dir = options.Directory;
  auto history = inst.History();
  if (!history) return fail(history.error());
  feed.History = *history;

  auto release = feed.Release(ctx, [&] { progress(kStepSignature, ""); });
  if (!release) return fail(release.error());
  auto entry = feed.Package(release->Manifest, updater::kLinuxPlatform);
  if (!entry) return fail(entry.error());

  // Set only once the release and its Linux package are both found; an earlier failure leaves the
  // check time and latest version empty.
  report.Checked = std::chrono::system_clock::now();
  report.Latest = release->Manifest.Version;
  report.State = std::string(kStateCurrent);

  // Starting at 1 makes a missing installation count as available without parsing "none".
  int order = 1;  // the release against what is installed
  if (report.Installed != kNoneInstalled) {
    auto installed = updater::ParseVersion(report.Installed);
    if (!installed) return fail(installed.error());
    auto latest = updater::ParseVersion(report.Latest);
    if (!latest) return fail(latest.error());
    // Installed 0.70.1 against release 0.71.0 gives 1. Equal versions give 0, or 1 when the
    // installation is mixed, which forces a reinstall; mixed never overrides an older release.
    order = *latest < *installed ? -1 : (*installed < *latest || local->Mixed) ? 1 : 0;
  }
  if (order > 0) report.State = std::string(kStateAvailable);
  if (order < 0) report.State = std::string(kStateOlder);
  if (options.StatusOnly || order == 0) return report;
  // A status run has already returned with state "older"; only an installing run turns this into a
  // failure.
  if (order < 0) {
    return fail(base::Errorf("The signed release {} is older than the installed version {}.",
                             report.Latest, report.Installed));
  }

  progress(kStepDownload, report.Installed + " \u2192 " + report.Latest);
  auto staging = inst.StagingDirectory();
  if (!staging) return fail(staging.error());
  // Holds its own copy of the path, and the error_code overload keeps a failed removal from
  // throwing out of the destructor.
  AtEnd remove_staging([dir = *staging] {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  });
  auto package = feed.Download(ctx, *entry, *staging);
  if (!package) return fail(package.error());

  progress(kStepInstall, "");
  // The callback moves the run to the last step, so an error after it is reported as a failed
  // check rather than a failed installation.
  if (auto st = inst.Apply(ctx, *package, report.Installed, report.Latest,
                           [&] { progress(kStepCheck, ""); });
      !st) {
    return fail(st.error());
  }
  report.State = std::string(kStateInstalled);
  // The old version has to be saved before the next line overwrites it.
  report.Previous = report.Installed;
  report.Installed = report.Latest;
  return report;
}

}  // namespace quarn::remote_updater
