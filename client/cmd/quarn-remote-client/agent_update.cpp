/*
 * Runs updates of remote agents and turns their progress into translated one-line texts.
 * StartUpdate registers a record, builds an updater from the feed, the cache folder and a dialer,
 * and runs it as an application task whose progress callback writes events into the record;
 * UpdateLine later renders the last event. WatchReleases puts the newest version into the same
 * mutex-guarded store, where OfferUpdate compares it with an agent's version. Once Begin has
 * stored a record, its fields may be touched only through the store, because the task and the
 * windows share it.
 */
#include "client/cmd/quarn-remote-client/agent_update.h"

#include <utility>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/cmd/quarn-remote-client/dial.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/internal/i18n/i18n.h"
#include "internal/relay/link.h"
#include "internal/relay/links.h"
#include "internal/transport/update_conn.h"
#include "internal/updater/built_in.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::remote_client {

namespace {

using agentupdate::Step;

// The viewer's dialer of one computer's update connections, bound to the
// address and pin identity taken when the update started.
base::Result<std::unique_ptr<transport::UpdateConn>> dialAgentUpdate(ViewerApplication& app,
                                                                     const base::Context& ctx,
                                                                     std::string_view request,
                                                                     const std::string& address,
                                                                     const std::string& identity) {
  // The target is resolved anew at every dial, from the address and identity fixed at the start,
  // so a dial after the agent's restart doesn't reuse an earlier result.
  QUARN_ASSIGN_OR_RETURN(ResolvedTarget resolved,
                         app.TargetResolver().ResolveConnectionTarget(ctx, address, identity));
  transport::DialOptions options = DialOptionsFor(app.Services(), resolved, identity);
  return transport::DialUpdate(ctx, request, Routed(app.Route(), std::move(options)));
}

std::string refusalText(const updatewire::Refusal& refusal, std::string_view computer,
                        std::string_view who) {
  // The code alone picks the sentence. The agent's own text is shown just for a signature refusal
  // and for codes not listed here, so an unfamiliar code still gives a readable line.
  const std::string& code = refusal.Code;
  if (code == "dnd")
    return i18n::F("Do not disturb is on at {computer}, so no update.", "computer", computer);
  if (code == "busy")
    return i18n::F("An update of {computer} is already running.", "computer", computer);
  if (code == "hash") {
    return i18n::F("{computer} refused the package: it failed its signed size or SHA-256 check.",
                   "computer", computer);
  }
  if (code == "no_right") {
    return i18n::F("{name} has no update right on {computer}.", "name", who, "computer", computer);
  }
  if (code == "signature") {
    return i18n::F("{computer} refused the release signature: {reason}", "computer", computer,
                   "reason", refusal.Text);
  }
  if (code == "no_control") {
    return i18n::F("{name} has no control rights on {computer}.", "name", who, "computer",
                   computer);
  }
  if (code == "not_installed") {
    return i18n::F(
        "{computer} is not an installed Windows agent, so it can't be updated from the viewer.",
        "computer", computer);
  }
  return i18n::F("{computer} refused the update: {reason}", "computer", computer, "reason",
                 refusal.Text);
}

}  // namespace

// ---------------------------------------------------------------- records

void AgentUpdates::SetLatest(const updater::Version& latest) {
  std::lock_guard lock(mu_);
  latest_ = latest;
  known_ = true;
}

bool AgentUpdates::Offers(const std::string& key, const updater::Version& agent) const {
  std::lock_guard lock(mu_);
  auto it = updates_.find(key);
  // A running update withholds the offer whatever the versions say. Once it has ended the
  // comparison decides again, so an agent still listed as 0.70.0 is offered 0.70.1 a second time.
  if (it != updates_.end() && it->second->Running) return false;
  // Until the first SetLatest, latest_ holds no real release, so known_ has to be tested first.
  return known_ && latest_ > agent;
}

bool AgentUpdates::Begin(const std::string& key, std::shared_ptr<AgentUpdate> record) {
  std::lock_guard lock(mu_);
  // operator[] creates an empty slot for a new key, hence the null test below. The slot is filled
  // before the lock is released, so the readers dereference it without a check; callers must
  // therefore pass a non-null record.
  auto& slot = updates_[key];
  // Test and store share one lock, so of two simultaneous starts for the same key just one gets
  // true.
  if (slot && slot->Running) return false;
  slot = std::move(record);
  return true;
}

void AgentUpdates::Report(AgentUpdate& record, const agentupdate::Event& event) {
  std::lock_guard lock(mu_);
  record.Event = event;
}

void AgentUpdates::End(AgentUpdate& record, base::SteadyTime at) {
  std::lock_guard lock(mu_);
  // Both fields change under one lock. If Line saw Running false with the default Finished time,
  // it could take a fresh result for an expired one.
  record.Running = false;
  record.Finished = at;
}

UpdateStatus AgentUpdates::Line(const std::string& key, base::SteadyTime now) const {
  std::lock_guard lock(mu_);
  auto it = updates_.find(key);
  if (it == updates_.end()) return {};
  const AgentUpdate& u = *it->second;
  // The comparison is strict: at exactly ten minutes the line is still there, and one nanosecond
  // later it is gone.
  if (!u.Running && now - u.Finished > kUpdateLineKept) return {};
  // The text is built before the lock is released, because u refers to the shared record and a
  // progress report could change it meanwhile.
  return {UpdateText(u.Event, u.Computer, u.Who), u.Event.Step == Step::kFailed};
}

std::optional<AgentUpdate> AgentUpdates::Record(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = updates_.find(key);
  if (it == updates_.end()) return std::nullopt;
  // Returns a copy, so the caller can read it without the lock while the update goes on.
  return *it->second;
}

// ---------------------------------------------------------------- texts

std::string UpdateText(const agentupdate::Event& event, std::string_view computer,
                       std::string_view who) {
  switch (event.Step) {
    case Step::kChecking:
      return i18n::F("Checking {computer} and the current release", "computer", computer);
    case Step::kDownloading:
      return i18n::F("Downloading Quarn Zirare {version}", "version", event.Target);
    case Step::kVerified:
      return i18n::F("Signature checked: Quarn Zirare {version}", "version", event.Target);
    case Step::kSending: {
      std::int64_t percent = 0;
      // A zero total gives 0 % instead of a division by zero, and the cap keeps Done above Total
      // at 100 %. The division truncates: 999 of 1000 bytes gives 99, so 100 % appears only when
      // everything is sent.
      if (event.Total > 0 && event.Done > 0) {
        // Sizes stay far below the point where Done × 100 would overflow.
        percent = std::min(event.Done, event.Total) * 100 / event.Total;
      }
      return i18n::F("Sending Quarn Zirare {version} to {computer} · {percent}%", "version",
                     event.Target, "computer", computer, "percent", percent);
    }
    case Step::kInstalling:
      return i18n::F("Installing Quarn Zirare {version} on {computer}", "version", event.Target,
                     "computer", computer);
    case Step::kWaiting:
      return i18n::F("Waiting for {computer} to come back on {version}", "computer", computer,
                     "version", event.Target);
    case Step::kBack:
      return i18n::F("{computer} is back online on Quarn Zirare {version}", "computer", computer,
                     "version", event.Version);
    case Step::kFailed:
      break;
  }
  return UpdateFailure(event.Err, computer, who);
}

std::string UpdateFailure(const std::optional<base::Error>& err, std::string_view computer,
                          std::string_view who) {
  // An event can reach kFailed without an error, which leaves no reason to show.
  if (!err) return i18n::T("The update failed.");
  if (const auto* not_newer = err->As<agentupdate::NotNewer>()) {
    return i18n::F(
        "{computer} already runs Quarn Zirare {version}; {target} is not newer, so no update.",
        "computer", computer, "version", not_newer->Version, "target", not_newer->Target);
  }
  if (err->Is(transport::ErrUpdateTooOld)) {
    return i18n::F(
        "{computer} runs an agent too old to be updated from the viewer. Update it by hand once; "
        "later updates can come from here.",
        "computer", computer);
  }
  if (err->Is(agentupdate::ErrNotBackInTime)) {
    return i18n::F(
        "{computer} did not come back on the new version in time. Check it, or try again.",
        "computer", computer);
  }
  if (const auto* refusal = err->As<updatewire::Refusal>()) {
    return refusalText(*refusal, computer, who);
  }
  return i18n::F("The update of {computer} failed: {reason}", "computer", computer, "reason",
                 i18n::Known(err->Message()));
}

updater::Feed BuiltInReleaseFeed() {
  const updater::FeedSettings settings = updater::BuiltInFeed();
  return updater::NewFeed(settings.BaseURL, settings.Fingerprint);
}

// ---------------------------------------------------------------- application

void ViewerApplication::WatchReleases(const base::Context& ctx) {
  // The feed is made once and reused for each look; only the attempt's time limit is new in every
  // round.
  const updater::Feed feed = services_.ReleaseFeed ? services_.ReleaseFeed() : BuiltInReleaseFeed();
  base::Clock& clock = Clock();
  for (;;) {
    // A failed look is silent: no computer is offered an update until one
    // succeeds.
    auto [attempt, end_attempt] = base::WithTimeout(ctx, kReleaseAttempt);
    auto release = feed.Release(attempt);
    // Ends the attempt's context as soon as the look returns, rather than keeping it through the
    // long sleep.
    end_attempt();
    // The short interval is the default, and just a successful look replaces it.
    std::chrono::nanoseconds next = kReleaseRetry;
    if (release) {
      // A release whose version doesn't parse still counts as a successful look: the known version
      // stays as it was and the long interval applies.
      next = kReleaseRecheck;
      if (auto latest = updater::ParseVersion(release->Manifest.Version)) {
        updates_.SetLatest(*latest);
        Invalidate();
      }
    }
    // Sleep returns false when the context ends, which is the loop's only way out.
    if (!clock.Sleep(ctx, next)) return;
  }
}

bool ViewerApplication::OfferUpdate(const discovery::Service& computer,
                                    const computers::ProfileRecord& stored) const {
  if (computer.ThisComputer) return false;
  // A reported OS wins over the stored one; a missing report or an empty OS in it falls back to
  // the profile. Both branches are strings that outlive the reference, so nothing is copied.
  const std::string& os =
      computer.Report && !computer.Report->OS.empty() ? computer.Report->OS : stored.Profile.OS;
  if (!os.starts_with("Windows")) return false;
  const std::string version = ShortVersion(AgentRelease(computer, stored));
  // Without a version that parses there is nothing to compare, so no offer is made. A development
  // build such as v0.70.0+dev still compares as below 0.70.1.
  auto agent = updater::ParseVersion(agentupdate::ComparableVersion(version));
  if (!agent) return false;
  return updates_.Offers(ListingKey(computer), *agent);
}

void ViewerApplication::StartUpdate(const discovery::Service& computer) {
  // The store, the progress callback and the task share ownership, so the task can still write to
  // its record whatever the store holds by then.
  auto record = std::make_shared<AgentUpdate>();
  record->Computer = computer.Hostname.empty() ? computer.Name : computer.Hostname;
  record->Who = UpdateIdentity(computer);
  record->Running = true;
  // The fields are filled before this call because other threads can read the record right after
  // it. Running must already be true, or a second start would get past Begin.
  if (!updates_.Begin(ListingKey(computer), record)) return;
  Invalidate();

  agentupdate::Updater update;
  update.Feed = services_.ReleaseFeed ? services_.ReleaseFeed() : BuiltInReleaseFeed();
  update.Cache = services_.Directory / kUpdateCache;
  // Address and identity are copied, since the task can outlive the entry that computer refers to.
  update.Dial = [this, address = computer.Address(), identity = computer.ServiceIdentity()](
                    const base::Context& ctx, std::string_view request) {
    return dialAgentUpdate(*this, ctx, request, address, identity);
  };
  update.Progress = [this, record](const agentupdate::Event& event) {
    updates_.Report(*record, event);
    Invalidate();
  };
  update.Clock = &Clock();
  // Its own task, not a window's: closing the window that started it does
  // not stop it; the end of the application does. The connections it holds
  // (a relayed one waits for its polite close) are released there too.
  const bool started = Go([this, update = std::move(update), record](const base::Context& ctx) {
    (void)update.Run(ctx);
    // Comes after Run has returned, so the last reported event is the outcome the line goes on
    // showing; Run's own result is dropped.
    updates_.End(*record, Clock().Now());
    Invalidate();
  });
  // Go refuses tasks once the application has ended them. Without this the record would count as
  // running for good and block every later Begin for its key.
  if (!started) {
    agentupdate::Event ended;
    ended.Step = Step::kFailed;
    ended.Err = base::ErrCanceled;
    updates_.Report(*record, ended);
    updates_.End(*record, Clock().Now());
  }
}

UpdateStatus ViewerApplication::UpdateLine(const discovery::Service& computer) const {
  return updates_.Line(ListingKey(computer), Clock().Now());
}

std::string ViewerApplication::UpdateIdentity(const discovery::Service& computer) const {
  if (services_.Relays != nullptr) {
    // An entry without a key, such as one from the LAN, gets the key derived from its address.
    const std::string key =
        computer.Key.empty() ? discovery::RelayKey(computer.Address()).first : computer.Key;
    // No link, a null link or an account without an email all lead to the general name below, so a
    // refusal text doesn't end up with an empty subject.
    if (auto link = relay::Route(services_.Relays, key, ""); link && *link != nullptr) {
      if (std::string email = (*link)->Setup().second; !email.empty()) return email;
    }
  }
  return i18n::T("This viewer");
}

}  // namespace quarn::remote_client
