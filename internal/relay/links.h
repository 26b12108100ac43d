// The viewer's five relay tabs over one shared "relay.json": what the
// settings page, the computers page, the connection set-up and the support
// search talk to.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tls.h"
#include "internal/relay/link.h"
#include "internal/relay/listing.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

inline constexpr int kTabs = 5;

inline const base::Error ErrNoSuchTab{"no such relay tab"};

// One logged-in tab.
struct RelayRef {
  std::string ID;
  std::string Label;  // short name, else host
  bool Online = false;
};

// What Find answers.
struct Found {
  std::string RelayID;
  AgentInfo Agent;
};

// The set never changes after NewLinks, so it needs no lock of its own; each
// operation takes one tab's locks at a time. Every operation but Close and
// Certificate also works on a null set (a viewer without relays); the free
// functions below take such a pointer.
class Links {
 public:
  ~Links();
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // Closes the tabs in order, each waiting for its run task.
  void Close();
  int Count() const { return static_cast<int>(list_.size()); }
  // The tab at position 0 to 4; null outside.
  Link* Tab(int position) const;
  // The client certificate for the agent: that of the first logged-in tab
  // listing it, else tab 1's.
  base::tls::KeyPair Certificate(const std::string& agent) const;

 private:
  friend base::Result<std::unique_ptr<Links>> NewLinks(const std::filesystem::path&,
                                                       const std::string&, std::function<void()>,
                                                       const base::tls::KeyPair&, LinkOptions);
  Links() = default;
  std::vector<std::unique_ptr<Link>> list_;
};

// Creates the five tabs, each starting its run task. On error the tabs made
// so far are closed.
base::Result<std::unique_ptr<Links>> NewLinks(const std::filesystem::path& directory,
                                              const std::string& name,
                                              std::function<void()> changed,
                                              const base::tls::KeyPair& identity,
                                              LinkOptions options = {});

// Logs tab `position` in; refuses a relay that another tab is logged in at.
base::Status LogIn(Links* links, const base::Context& ctx, int position,
                   std::string_view relay_string, std::string_view email,
                   std::string_view password);
// One entry per online tab, in tab order.
std::vector<Listing> Listings(const Links* links);
// Whether some tab's inventory lists the agent.
bool Lists(const Links* links, const std::string& agent);
// The first logged-in tab of that relay ID.
Link* ByID(const Links* links, std::string_view relay_id);
// The tab through which to reach the agent.
base::Result<Link*> Route(const Links* links, const std::string& agent, std::string_view relay_id);
// Asks every online tab at once; the first answer without error wins.
base::Result<Found> Find(const Links* links, const base::Context& ctx, std::string_view quarn_id);
base::Status SetShortName(Links* links, int position, std::string_view name);
// The short name of the tab ByID finds.
std::string ShortName(const Links* links, std::string_view relay_id);
// One entry per logged-in tab with a relay ID, in tab order.
std::vector<RelayRef> LoggedIn(const Links* links);

}  // namespace quarn::relay
