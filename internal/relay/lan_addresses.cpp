#include "internal/relay/lan_addresses.h"

#include <algorithm>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/relay/merge_internal.h"

namespace quarn::relay {

namespace {

// The short identifier a service announces; none for a fingerprint too short
// to have one.
std::string lanQuarnID(std::string_view fingerprint) {
  if (fingerprint.size() <= 5) return "";
  return internal::shortID(fingerprint);
}

// The matching services' endpoints once there is at least one; nullopt
// before, and on a snapshot error (empty then).
std::optional<std::vector<std::string>> lanMatches(discovery::Browser& browser,
                                                   const AgentInfo& machine) {
  auto services = browser.Snapshot();
  if (!services) return std::vector<std::string>{};
  const std::string id = lanQuarnID(machine.Fingerprint);
  const std::string name = internal::shortHost(machine.Name);
  std::vector<std::string> found;
  for (const discovery::Service& s : *services) {
    if (s.QuarnID != id || !base::text::EqualFold(internal::shortHost(s.Hostname), name)) continue;
    for (std::string& e : s.Endpoints()) {
      if (std::ranges::find(found, e) == found.end()) found.push_back(std::move(e));
    }
  }
  if (found.empty()) return std::nullopt;
  if (found.size() > kMaxLANAddresses) found.resize(kMaxLANAddresses);
  return found;
}

}  // namespace

std::vector<std::string> LANAddresses(const base::Context& ctx, const AgentInfo& machine,
                                      discovery::BrowseOptions options) {
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  // A change that finds a wake-up already waiting adds nothing to it.
  auto wake = std::make_shared<base::Chan<bool>>(1);
  auto browser = discovery::Browse([wake] { (void)wake->TrySend(true); }, options);
  if (!browser) return {};
  // The search's own end, on the clock: a timer ends its context.
  auto [search, stop] = base::WithCancel(ctx);
  base::Timer limit = clock.After(kLANSearch, stop);
  std::vector<std::string> out;
  for (;;) {
    if (auto found = lanMatches(**browser, machine)) {
      out = std::move(*found);
      break;
    }
    if (!wake->Recv(search)) break;
  }
  limit.Stop();
  stop();
  (void)(*browser)->Close();
  return out;
}

}  // namespace quarn::relay
