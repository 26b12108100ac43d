// The AI event log: what happened to AI logins in this person's name, as
// time-stamped, translated lines. It keeps no event stream of its own: it
// compares successive snapshots of each relay connection's AI state and
// turns the differences into lines; the person's own answers and failed
// log-outs feed it too. One log per viewer process, in memory only.
//
// Threads: every operation takes mu_ for its whole run. Observe also takes
// the relay viewers' own locks through their snapshots: the log's lock
// first, never after (the relay part never calls into the log while holding
// its lock). Nothing here wakes anyone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/relay/viewer.h"

namespace quarn::remote_client {

// One live relay viewer connection as the AI parts use it. Tests give a
// fake.
class AIRelayViewer {
 public:
  virtual ~AIRelayViewer() = default;
  virtual relay::AIState AIState() const = 0;
  virtual bool HasAIAccounts() const = 0;
  virtual base::Status AnswerAILogin(const std::string& request, bool accept) = 0;
  virtual base::Status LogoutAI(const std::string& account) = 0;
  // The connection itself: equal for the same connection, new for a
  // reconnection. Holding it keeps its address from being reused.
  virtual std::shared_ptr<const void> Identity() const = 0;
};

// A relay that takes part in AI approval: its live viewer and its label
// (empty unless two or more relays are logged in).
struct AIRelay {
  std::shared_ptr<AIRelayViewer> Viewer;
  std::string Label;
};

// The relay viewer of a relay tab as an AIRelayViewer.
std::shared_ptr<AIRelayViewer> AdaptRelayViewer(std::shared_ptr<relay::Viewer> viewer);

// What the relay tabs offer of AI approval: the tabs with a live AI viewer,
// in tab order, each with its tab's label, and how many tabs are logged in.
struct AITabs {
  std::vector<AIRelay> Live;
  std::size_t LoggedIn = 0;
};
// The relays that take part in AI approval: each live tab, labelled only
// when two or more relays are logged in (so one relay names none).
std::vector<AIRelay> AIRelaysOf(AITabs tabs);
// Some account of some relay is logged in.
bool AnyAILoggedIn(const std::vector<AIRelay>& relays);
// Some relay lists AI accounts: the AI button is offered.
bool AIAccountsListed(const std::vector<AIRelay>& relays);

struct AILogEntry {
  base::WallTime At;
  std::string Text;
  bool operator==(const AILogEntry&) const = default;
};

class AILog {
 public:
  static constexpr std::size_t kMaxLines = 200;
  // A vanished, unanswered request waits this long for a login of its AI.
  static constexpr std::chrono::seconds kVerdictWait{3};
  // Pending this long or more, a request that vanished has expired.
  static constexpr std::chrono::seconds kExpiredAfter{110};

  // Compares each relay's AI state with what was last seen and writes the
  // differences; the first pass for a connection writes nothing. Forgets
  // the connections not in `relays`. True when a line was added.
  bool Observe(const std::vector<AIRelay>& relays, base::WallTime now);
  // Some vanished request still waits for its verdict.
  bool Waiting() const;
  // The person answered request `id` here.
  void Answered(const std::string& id, bool accept);
  // Adds one line as it stands.
  void Note(base::WallTime at, std::string text);
  // A copy of the lines, newest first.
  std::vector<AILogEntry> Lines() const;

 private:
  struct SeenRequest {
    relay::AILoginRequest Request;
    base::WallTime Since{};
    base::WallTime Closing{};
  };
  struct Seen {
    std::shared_ptr<const void> Owner;  // keeps the key's address unique
    std::map<std::string, bool> LoggedIn;
    std::map<std::string, SeenRequest> Requests;
    std::map<std::string, SeenRequest> Closed;
    std::string Problem;
  };

  void write(base::WallTime at, std::string text);  // under mu_
  void compare(Seen& seen, const relay::AIState& state, std::map<std::string, bool> logged_in,
               std::map<std::string, SeenRequest> current, const std::string& suffix,
               base::WallTime now);  // under mu_

  mutable std::mutex mu_;
  std::vector<AILogEntry> entries_;  // oldest first
  std::map<const void*, Seen> seen_;
  std::map<std::string, bool> answers_;
  std::uint64_t added_ = 0;
};

// A line's time as the panel shows it: "HH:MM" in local time.
std::string AILogTime(base::WallTime at);

}  // namespace quarn::remote_client
