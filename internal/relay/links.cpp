/*
 * Keeps the relay tabs together and answers questions that span them. NewLinks builds the tabs
 * over one shared StateFile, and the free functions then walk them by position, taking a snapshot
 * of each tab's Status and choosing the first that fits, so the lower position wins a tie. LogIn
 * and SetShortName compare against the other tabs before they pass the change to the chosen one.
 * Find is the exception to the walk: it asks the online tabs in parallel and joins its threads
 * before returning.
 */
#include "internal/relay/links.h"

#include <optional>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/relay/relay_state_internal.h"
#include "internal/relay/wire_internal.h"

namespace quarn::relay {

namespace {

// An empty name passes, so the caller deals with it first. Bytes outside ASCII fail each range,
// which rejects accented letters.
bool validShortName(std::string_view name) {
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Turns a null set into zero tabs, so loops bounded by it never touch the pointer.
int count(const Links* links) { return links == nullptr ? 0 : links->Count(); }

}  // namespace

base::Result<std::unique_ptr<Links>> NewLinks(const std::filesystem::path& directory,
                                              const std::string& name,
                                              std::function<void()> changed,
                                              const base::tls::KeyPair& identity,
                                              LinkOptions options) {
  std::unique_ptr<Links> links(new Links());
  auto file = std::make_shared<StateFile>(directory);
  for (int slot = 0; slot < kTabs; ++slot) {
    auto link = Link::newLink(file, slot, name, changed, identity, options);
    if (!link) {
      // The destructor closes the tabs again after this, so closing a tab twice has to be
      // harmless.
      links->Close();
      return base::Fail(link.error());
    }
    links->list_.push_back(std::move(*link));
  }
  return links;
}

Links::~Links() { Close(); }

void Links::Close() {
  for (auto& l : list_) l->Close();
}

Link* Links::Tab(int position) const {
  // The range check precedes the cast, since a negative position would become a huge index.
  if (position < 0 || position >= Count()) return nullptr;
  return list_[static_cast<std::size_t>(position)].get();
}

// Needs a set with at least one tab, because the fallback reads the front without a check.
base::tls::KeyPair Links::Certificate(const std::string& agent) const {
  for (const auto& l : list_) {
    if (l->Lists(agent) && l->Status().LoggedIn) return l->Certificate();
  }
  return list_.front()->Certificate();
}

base::Status LogIn(Links* links, const base::Context& ctx, int position,
                   std::string_view relay_string, std::string_view email,
                   std::string_view password) {
  Link* tab = links == nullptr ? nullptr : links->Tab(position);
  if (tab == nullptr) return base::Fail(ErrNoSuchTab);
  // A string that does not parse skips the duplicate check and goes on to the tab's own LogIn,
  // whose result is returned.
  if (auto endpoint = ParseViewerString(relay_string)) {
    const std::string id = endpoint->Address();
    for (int i = 0; i < links->Count(); ++i) {
      // The tab itself is left out, so logging in again at the same relay works.
      if (i == position) continue;
      LinkStatus s = links->Tab(i)->Status();
      if (s.LoggedIn && s.ID == id) {
        return base::Fail(base::Errorf("This relay is already logged in on tab {}.", i + 1));
      }
    }
  }
  return tab->LogIn(ctx, relay_string, email, password);
}

std::vector<Listing> Listings(const Links* links) {
  std::vector<Listing> out;
  for (int i = 0; i < count(links); ++i) {
    Link* tab = links->Tab(i);
    LinkStatus s = tab->Status();
    if (!s.Online) continue;
    auto machines = tab->Machines();
    // The first field falls back to the host, while the third stays empty when the tab has no
    // short name.
    out.push_back(
        Listing{s.ShortName.empty() ? s.Host : s.ShortName, s.ID, s.ShortName, *machines});
  }
  return out;
}

bool Lists(const Links* links, const std::string& agent) {
  if (agent.empty()) return false;
  for (int i = 0; i < count(links); ++i) {
    if (links->Tab(i)->Lists(agent)) return true;
  }
  return false;
}

Link* ByID(const Links* links, std::string_view relay_id) {
  // Without this, an empty ID would match a logged-in tab that has no relay ID yet.
  if (relay_id.empty()) return nullptr;
  for (int i = 0; i < count(links); ++i) {
    LinkStatus s = links->Tab(i)->Status();
    // Tests LoggedIn, not Online, so a tab that has lost its connection is still found.
    if (s.LoggedIn && s.ID == relay_id) return links->Tab(i);
  }
  return nullptr;
}

base::Result<Link*> Route(const Links* links, const std::string& agent, std::string_view relay_id) {
  // A viewer without relays is not connected, whatever the relay asked for.
  if (links == nullptr) return base::Fail(ErrNotConnected);
  // A named relay is binding: if no tab is logged in there the call fails, even when another tab
  // lists the agent.
  if (!relay_id.empty()) {
    if (Link* tab = ByID(links, relay_id)) return tab;
    return base::Fail(base::Errorf("This viewer is not logged in at {}.", std::string(relay_id)));
  }
  if (count(links) == 0) return base::Fail(ErrNotConnected);
  if (!agent.empty()) {
    for (int i = 0; i < links->Count(); ++i) {
      if (links->Tab(i)->Lists(agent)) return links->Tab(i);
    }
  }
  // Nobody lists the agent, so the first tab is the default, whether or not it is online.
  return links->Tab(0);
}

base::Result<Found> Find(const Links* links, const base::Context& ctx, std::string_view quarn_id) {
  if (count(links) == 0) return base::Fail(ErrNotConnected);
  std::vector<Link*> online;
  for (int i = 0; i < links->Count(); ++i) {
    if (links->Tab(i)->Status().Online) online.push_back(links->Tab(i));
  }
  if (online.empty()) {
    // With nobody online the first tab is asked anyway, so the caller gets that tab's own error.
    // An answer from here carries an empty relay ID.
    auto r = links->Tab(0)->Find(ctx, quarn_id);
    if (!r) return base::Fail(r.error());
    return Found{"", std::move(*r)};
  }

  struct Answer {
    std::size_t Index = 0;
    base::Result<AgentInfo> Agent;
  };
  // Room for every answer: no task blocks once the winner has returned.
  base::Chan<Answer> answers(online.size());
  auto [fctx, cancel] = base::WithCancel(ctx);
  std::vector<std::optional<base::Error>> errors(online.size());
  std::optional<Found> winner;
  {
    // Declared after the channel and inside its own block: the threads hold references to the
    // locals above and are joined at the closing brace, before those go away.
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < online.size(); ++i) {
      tasks.emplace_back([&, i, fctx = fctx] {
        (void)answers.TrySend(Answer{i, online[i]->Find(fctx, quarn_id)});
      });
    }
    for (std::size_t got = 0; got < online.size(); ++got) {
      // Waits without ctx, so a cancelled caller shows up as the errors the tasks post.
      auto a = answers.Recv(base::Context::Background());
      if (!a) break;
      if (a->Agent) {
        winner = Found{online[a->Index]->Status().ID, std::move(*a->Agent)};
        break;
      }
      // Stored by tab, not by arrival, so the error chosen below does not depend on which relay
      // was quicker.
      errors[a->Index] = a->Agent.error();
    }
    // Must come before the block ends, or the joins would wait for the slower relays to answer in
    // full.
    cancel();
  }  // the tasks end promptly once cancelled
  if (winner) return std::move(*winner);
  for (const auto& e : errors) {
    // Any other failure tells more than "not_found": with "not_found" from one tab and "throttled"
    // from another, the caller gets "throttled" in either order.
    if (e && !isRefusal(*e, "not_found")) return base::Fail(*e);
  }
  if (errors.front()) return base::Fail(*errors.front());
  return base::Fail(ErrNotConnected);
}

base::Status SetShortName(Links* links, int position, std::string_view name) {
  Link* tab = links == nullptr ? nullptr : links->Tab(position);
  if (tab == nullptr) return base::Fail(ErrNoSuchTab);
  // An empty name clears the short name and skips the checks, so several tabs may be without one.
  if (!name.empty()) {
    if (name.size() > 5) return base::Fail("A short name has at most 5 characters.");
    if (!validShortName(name)) return base::Fail("A short name uses letters, digits and - only.");
    for (int i = 0; i < links->Count(); ++i) {
      if (i == position) continue;
      std::string other = links->Tab(i)->Status().ShortName;
      if (!other.empty() && equalFoldASCII(other, name)) {
        return base::Fail(base::Errorf("Tab {} already uses the short name {}.", i + 1, other));
      }
    }
  }
  return tab->setShortName(std::string(name));
}

std::string ShortName(const Links* links, std::string_view relay_id) {
  Link* tab = ByID(links, relay_id);
  return tab == nullptr ? "" : tab->Status().ShortName;
}

std::vector<RelayRef> LoggedIn(const Links* links) {
  std::vector<RelayRef> out;
  for (int i = 0; i < count(links); ++i) {
    LinkStatus s = links->Tab(i)->Status();
    // Offline tabs stay in with Online false, unlike in Listings.
    if (!s.LoggedIn || s.ID.empty()) continue;
    out.push_back(RelayRef{s.ID, s.ShortName.empty() ? s.Host : s.ShortName, s.Online});
  }
  return out;
}

}  // namespace quarn::relay
