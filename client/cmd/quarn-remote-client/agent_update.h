// The viewer's release watch and its updates of remote Windows agents: the
// newest release the feed reported, from which the Computers page decides
// whether a computer's menu offers "Update", and one record per listed
// computer whose card and table row show the update's one-line status while
// it runs and for 10 minutes after it ends. Shared by every window; the
// operations are the application's (agent_update.cpp).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agentupdate/updater.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/updater/feed.h"
#include "internal/updater/version.h"

namespace quarn::remote_client {

// A successful look at the feed is repeated after 6 hours, a failed one
// after 30 minutes; one look may take 60 s.
inline constexpr std::chrono::hours kReleaseRecheck{6};
inline constexpr std::chrono::minutes kReleaseRetry{30};
inline constexpr std::chrono::seconds kReleaseAttempt{60};
// How long the line of a finished update stays.
inline constexpr std::chrono::minutes kUpdateLineKept{10};
// The folder of the state directory that caches agent packages.
inline constexpr std::string_view kUpdateCache = "updates";

// One update shown on a card.
struct AgentUpdate {
  // The last progress event.
  agentupdate::Event Event;
  // The name in the texts: the computer's host name, else its Name.
  std::string Computer;
  // The viewing side named in rights refusals.
  std::string Who;
  bool Running = false;
  base::SteadyTime Finished{};
};

// An update's line on a card or table row; empty when there is none.
struct UpdateStatus {
  std::string Text;
  bool Failed = false;
};

// The application's `updates`: the latest release and the update records by
// listing key. Records are replaced, never removed. Its lock is held only
// while these are read or written; nothing is called under it.
class AgentUpdates {
 public:
  void SetLatest(const updater::Version& latest);
  // A release is known, it is above `agent`, and no update of `key` runs.
  bool Offers(const std::string& key, const updater::Version& agent) const;
  // Stores the record under `key` unless an update of that key runs; true
  // when it was stored.
  bool Begin(const std::string& key, std::shared_ptr<AgentUpdate> record);
  void Report(AgentUpdate& record, const agentupdate::Event& event);
  void End(AgentUpdate& record, base::SteadyTime at);
  // The line of `key`'s record while it runs and until kUpdateLineKept
  // after its end.
  UpdateStatus Line(const std::string& key, base::SteadyTime now) const;
  // A copy of `key`'s record; none before its first update.
  std::optional<AgentUpdate> Record(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  updater::Version latest_;                                      // guarded by mu_
  bool known_ = false;                                           // guarded by mu_
  std::map<std::string, std::shared_ptr<AgentUpdate>> updates_;  // guarded by mu_
};

// The translated line of an event: the step's text, or at step 7 the
// failure's.
std::string UpdateText(const agentupdate::Event& event, std::string_view computer,
                       std::string_view who);
// The translated sentence of a failed update, chosen by the error's kind
// anywhere in its chain.
std::string UpdateFailure(const std::optional<base::Error>& err, std::string_view computer,
                          std::string_view who);

// The release feed of this build: its endpoint and fingerprint, no history,
// no local folder.
updater::Feed BuiltInReleaseFeed();

}  // namespace quarn::remote_client
