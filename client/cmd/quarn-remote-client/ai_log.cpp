/*
 * Turns successive snapshots of AI state into log lines. Observe makes maps of accounts and
 * requests for each relay, keyed by the address of its connection, and keeps them in seen_ for the
 * next pass; compare sets the new maps against the kept ones, and write appends and trims. The
 * person's answers arrive apart, through Answered, and wait in answers_ until their request leaves
 * the pending set. An answer must therefore be given before the pass that finds its request gone.
 */
#include "client/cmd/quarn-remote-client/ai_log.h"

#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "client/internal/i18n/i18n.h"

namespace quarn::remote_client {

namespace {

// Forwards to the relay viewer it wraps. Identity returns that viewer and not the adapter, so
// wrapping the same connection again still gives AILog the same key.
class RelayViewerAdapter final : public AIRelayViewer {
 public:
  explicit RelayViewerAdapter(std::shared_ptr<relay::Viewer> v) : v_(std::move(v)) {}
  relay::AIState AIState() const override { return v_->AIState(); }
  bool HasAIAccounts() const override { return v_->HasAIAccounts(); }
  base::Status AnswerAILogin(const std::string& request, bool accept) override {
    return v_->AnswerAILogin(request, accept);
  }
  base::Status LogoutAI(const std::string& account) override { return v_->LogoutAI(account); }
  std::shared_ptr<const void> Identity() const override { return v_; }

 private:
  std::shared_ptr<relay::Viewer> v_;
};

}  // namespace

std::shared_ptr<AIRelayViewer> AdaptRelayViewer(std::shared_ptr<relay::Viewer> viewer) {
  // A null viewer stays null instead of becoming an adapter around nothing, so the null checks on
  // AIRelay::Viewer still work.
  if (!viewer) return nullptr;
  return std::make_shared<RelayViewerAdapter>(std::move(viewer));
}

// Takes the tabs by value: labels are cleared and entries moved out of this copy, so a caller that
// passes a named AITabs can use it again.
std::vector<AIRelay> AIRelaysOf(AITabs tabs) {
  std::vector<AIRelay> out;
  for (AIRelay& r : tabs.Live) {
    if (!r.Viewer) continue;
    if (tabs.LoggedIn < 2) r.Label.clear();
    out.push_back(std::move(r));
  }
  return out;
}

// Needs a non-null Viewer in each relay, which AIRelaysOf ensures by dropping the others. A relay
// without an account list counts as having nobody logged in.
bool AnyAILoggedIn(const std::vector<AIRelay>& relays) {
  for (const AIRelay& r : relays) {
    const relay::AIState state = r.Viewer->AIState();
    if (!state.Accounts) continue;
    for (const relay::AIAccount& a : *state.Accounts) {
      if (a.LoggedIn) return true;
    }
  }
  return false;
}

bool AIAccountsListed(const std::vector<AIRelay>& relays) {
  for (const AIRelay& r : relays) {
    if (r.Viewer->HasAIAccounts()) return true;
  }
  return false;
}

void AILog::write(base::WallTime at, std::string text) {
  // Counted apart from entries_, whose size stays at kMaxLines once the log is full and so could
  // not tell Observe that a line was added.
  ++added_;
  entries_.push_back({at, std::move(text)});
  if (entries_.size() > kMaxLines) {
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kMaxLines));
  }
}

bool AILog::Observe(const std::vector<AIRelay>& relays, base::WallTime now) {
  std::lock_guard lock(mu_);
  const std::uint64_t before = added_;
  std::set<const void*> present;
  for (const AIRelay& r : relays) {
    if (!r.Viewer) continue;
    std::shared_ptr<const void> owner = r.Viewer->Identity();
    const void* key = owner.get();
    present.insert(key);
    const relay::AIState state = r.Viewer->AIState();
    const std::string suffix =
        r.Label.empty() ? std::string() : " · " + i18n::F("Relay: {relay}", "relay", r.Label);
    std::map<std::string, bool> logged_in;
    if (state.Accounts) {
      for (const relay::AIAccount& a : *state.Accounts) logged_in[a.ID] = a.LoggedIn;
    }
    std::map<std::string, SeenRequest> current;
    // The time is provisional: for a request already known, compare puts the kept record back,
    // with its earlier Since.
    for (const relay::AILoginRequest& q : state.Requests) current[q.ID] = {q, now, {}};
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      // The first pass for a connection is its baseline.
      seen_.emplace(
          key, Seen{std::move(owner), std::move(logged_in), std::move(current), {}, state.Error});
      continue;
    }
    compare(it->second, state, std::move(logged_in), std::move(current), suffix, now);
  }
  // Forgetting a connection also drops its closed requests, without a verdict line. Its Owner is
  // released here too, so only now can the address be reused as a key.
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = present.contains(it->first) ? std::next(it) : seen_.erase(it);
  }
  return added_ != before;
}

void AILog::compare(Seen& seen, const relay::AIState& state, std::map<std::string, bool> logged_in,
                    std::map<std::string, SeenRequest> current, const std::string& suffix,
                    base::WallTime now) {
  std::map<std::string, std::string> names;
  if (state.Accounts) {
    for (const relay::AIAccount& a : *state.Accounts) names[a.ID] = a.Name;
  }
  // 1. New requests; known ones keep the time they were first seen.
  for (auto& [id, req] : current) {
    if (auto old = seen.Requests.find(id); old != seen.Requests.end()) {
      // Step 3 measures how long a request was pending from Since, so overwriting it on each pass
      // would make every request look new.
      req = old->second;
      continue;
    }
    write(now, i18n::F("{name} asks to log in (code {code})", "name", req.Request.Name, "code",
                       req.Request.Code) +
                   suffix);
  }
  // 2. New logins.
  for (const auto& [id, in] : logged_in) {
    // An account first listed as already logged in counts as a login too. This line also serves as
    // the verdict on an accepted request, which is why the later steps write nothing for one.
    if (!in) continue;
    auto was = seen.LoggedIn.find(id);
    if (was != seen.LoggedIn.end() && was->second) continue;
    write(now, i18n::F("{name} logged in (accepted by you)", "name", names[id]) + suffix);
  }
  // 3. Vanished requests.
  for (auto& [id, req] : seen.Requests) {
    if (current.contains(id)) continue;
    if (auto answer = answers_.find(id); answer != answers_.end()) {
      const bool accepted = answer->second;
      // An answer is used up by the request it belongs to. An accepted one gets no line here; if
      // the login follows, step 2 reports it.
      answers_.erase(answer);
      if (!accepted) {
        write(now,
              i18n::F("{name} not logged in (denied by you)", "name", req.Request.Name) + suffix);
      }
      continue;
    }
    // Step 4 runs over this entry in the same pass, so a login in the same snapshot settles it at
    // once.
    req.Closing = now;
    seen.Closed[id] = req;
  }
  // 4. Verdicts on the closed ones: a login of the same AI name means it was
  // accepted elsewhere.
  for (auto it = seen.Closed.begin(); it != seen.Closed.end();) {
    const SeenRequest& req = it->second;
    bool accepted = false;
    if (state.Accounts) {
      for (const relay::AIAccount& a : *state.Accounts) {
        if (a.LoggedIn && a.Name == req.Request.Name) accepted = true;
      }
    }
    // With a request that vanished at 20 s, a pass at 22 s keeps waiting (2 < 3) and one at 23 s
    // gives the verdict.
    if (!accepted && now - req.Closing < kVerdictWait) {
      ++it;
      continue;
    }
    if (!accepted) {
      const std::string& name = req.Request.Name;
      // Measured up to the vanishing, so the wait for a verdict does not count: 115 s pending is
      // expired, 20 s is closed.
      if (req.Closing - req.Since >= kExpiredAfter) {
        write(now, i18n::F("{name} not logged in (request expired)", "name", name) + suffix);
      } else {
        write(now, i18n::F("{name} not logged in (request closed)", "name", name) + suffix);
      }
    }
    // Erased only after the lines are written, as req and name refer into this entry.
    it = seen.Closed.erase(it);
  }
  // 5. Log-outs.
  for (const auto& [id, was] : seen.LoggedIn) {
    if (!was) continue;
    auto now_in = logged_in.find(id);
    // An account missing from the new list counts as logged out, like one listed as logged out.
    // Names come from the new snapshot alone, so a missing account gets the nameless line.
    if (now_in != logged_in.end() && now_in->second) continue;
    auto name = names.find(id);
    if (name != names.end() && !name->second.empty()) {
      write(now, i18n::F("{name} logged out · sessions ended", "name", name->second) + suffix);
    } else {
      write(now, i18n::T("An AI logged out · sessions ended") + suffix);
    }
  }
  // 6. A new problem text, as the relay part gives it.
  if (!state.Error.empty() && state.Error != seen.Problem) write(now, state.Error + suffix);
  // 7.
  seen.LoggedIn = std::move(logged_in);
  seen.Requests = std::move(current);
  seen.Problem = state.Error;
}

// The wait ends by time alone, but the line is written only by a pass, so while this is true
// another Observe is needed.
bool AILog::Waiting() const {
  std::lock_guard lock(mu_);
  for (const auto& [key, seen] : seen_) {
    if (!seen.Closed.empty()) return true;
  }
  return false;
}

void AILog::Answered(const std::string& id, bool accept) {
  std::lock_guard lock(mu_);
  answers_[id] = accept;
}

void AILog::Note(base::WallTime at, std::string text) {
  std::lock_guard lock(mu_);
  write(at, std::move(text));
}

std::vector<AILogEntry> AILog::Lines() const {
  std::lock_guard lock(mu_);
  return {entries_.rbegin(), entries_.rend()};
}

std::string AILogTime(base::WallTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // A time that cannot be converted gives a placeholder of the same width.
  if (::localtime_r(&t, &local) == nullptr) return "--:--";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace quarn::remote_client
