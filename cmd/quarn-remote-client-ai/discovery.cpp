/*
 * Asks the relay of each chosen gateway for its computers and turns the answers into one list of
 * labels or one found computer. DiscoverGateways picks the gateways, loads the identity and runs
 * DiscoverGateway on one thread per gateway. A gateway's failure stays in its own GatewayList, so
 * the others still count. ListComputers gives the viewers back before it returns, while
 * FindComputer keeps the viewer of a sole match open and hands it to its caller.
 */
#include "cmd/quarn-remote-client-ai/discovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "internal/base/text.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client_ai {

namespace {

bool isRelayCode(const base::Error& err, std::string_view code) {
  const relay::Error* e = base::As<relay::Error>(err);
  return e != nullptr && e->Code == code;
}

// The relay's refusals as this client words them.
base::Error discoveryError(const base::Error& err) {
  // Both codes end in the same message: a gateway "y" refused with logged_out reads "y: this AI
  // device needs approval".
  if (isRelayCode(err, "logged_out") || isRelayCode(err, "ai_approval_required")) {
    return ErrNeedsApproval;
  }
  // Kept apart from ErrNeedsApproval because ListComputers leaves out a gateway with this error
  // when no via is given.
  if (isRelayCode(err, "parent_logged_out")) return ErrParentLoggedOut;
  return err;
}

// Viewers are compared by pointer. With a null keep, the null Viewer of a failed list equals it
// and is passed over, so just the open ones are given back.
void releaseAllOf(const Profile& p, std::vector<GatewayList>& lists, const ViewerPtr& keep) {
  for (GatewayList& l : lists) {
    if (l.Viewer != keep) ReleaseViewer(p, l.Viewer);
  }
}

}  // namespace

// Upper-case digits pass too. 63 times "a" fails on length and 64 times "g" on the digits.
bool ValidFingerprint(std::string_view fingerprint) {
  return fingerprint.size() == 64 && std::ranges::all_of(fingerprint, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

GatewayList DiscoverGateway(const base::Context& ctx, const Profile& p, const Gateway& g,
                            const relay::Identity& identity) {
  GatewayList out{.Gateway = g};
  // The error is reworded before the label goes in front, so base::Is still finds
  // ErrParentLoggedOut in the wrapped result.
  auto fail = [&](const base::Error& err) {
    out.Err = base::Wrap(discoveryError(err), GatewayLabel(g));
    return out;
  };
  auto endpoint = relay::ParseViewerString(g.Relay);
  if (!endpoint) return fail(endpoint.error());
  auto viewer = OpenGateway(ctx, p, g, *endpoint, identity);
  if (!viewer) return fail(viewer.error());
  auto machines = (*viewer)->Machines(ctx);
  if (!machines) {
    // out.Viewer is not set yet, so a caller would have nothing to release: the viewer must go
    // back here.
    ReleaseViewer(p, *viewer);
    return fail(machines.error());
  }
  out.Viewer = *viewer;
  out.Machines = std::move(*machines);
  return out;
}

base::Result<std::vector<GatewayList>> DiscoverGateways(const base::Context& ctx, const Profile& p,
                                                        std::string_view via) {
  QUARN_ASSIGN_OR_RETURN(std::vector<Gateway> chosen, SelectGateways(p, via));
  QUARN_ASSIGN_OR_RETURN(relay::Identity identity, Identity(p));
  // Sized in full before a thread starts, so no slot moves while the tasks write.
  std::vector<GatewayList> lists(chosen.size());
  {
    // Each task writes only its own slot; the list is read after all joined.
    std::vector<std::jthread> tasks;
    tasks.reserve(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. What is captured by
      // reference outlives the threads, which join at the end of this block.
      tasks.emplace_back([&, i] { lists[i] = DiscoverGateway(ctx, p, chosen[i], identity); });
    }
  }
  return lists;
}

Response ListComputers(const base::Context& ctx, const Profile& p, std::string_view via) {
  auto lists = DiscoverGateways(ctx, p, via);
  if (!lists) return ErrorResult(lists.error().Message());
  std::vector<std::string> labels;
  std::vector<base::Error> errors;
  bool listed = false;
  for (const GatewayList& l : *lists) {
    if (l.Err) {
      // Without --via a gateway whose person has logged out is just absent.
      if (via.empty() && base::Is(*l.Err, ErrParentLoggedOut)) continue;
      errors.push_back(*l.Err);
      continue;
    }
    // Set even for an empty listing: one gateway that answers is enough for "ok", and the errors
    // of the others are then dropped.
    listed = true;
    for (const relay::AgentInfo& m : l.Machines) {
      if (ValidFingerprint(m.Fingerprint)) labels.push_back(ComputerLabel(l.Gateway, m));
    }
  }
  releaseAllOf(p, *lists, nullptr);
  // If the only gateways were those skipped above, errors is empty too and the result is "ok" with
  // no computers.
  if (!listed && !errors.empty()) return ErrorResult(base::Join(std::move(errors)).Message());
  std::ranges::sort(labels);
  Response r{.Status = "ok"};
  r.Computers = std::move(labels);
  return r;
}

bool MatchesMachine(std::string_view target, const relay::AgentInfo& machine) {
  if (base::text::EqualFold(target, machine.Name)) return true;
  if (base::text::EqualFold(target, machine.Fingerprint)) return true;
  // For a fingerprint that starts with 3fa9c1, "3FA-9C1" matches but "3fa9c1" without its "-" does
  // not.
  return machine.Fingerprint.size() == 64 &&
         base::text::EqualFold(target, ShortID(machine.Fingerprint));
}

base::Result<FoundComputer> FindComputer(const base::Context& ctx, const Profile& p,
                                         std::string_view target, std::string_view via) {
  // Refused before any relay is asked; an empty target would otherwise equal an empty computer
  // name.
  if (target.empty()) return base::Fail(ErrNameAComputer);
  QUARN_ASSIGN_OR_RETURN(std::vector<GatewayList> lists, DiscoverGateways(ctx, p, via));
  std::vector<FoundComputer> found;
  std::vector<base::Error> errors;
  for (const GatewayList& l : lists) {
    // Unlike ListComputers, this keeps ErrParentLoggedOut without a via as well.
    if (l.Err) {
      errors.push_back(*l.Err);
      continue;
    }
    for (const relay::AgentInfo& m : l.Machines) {
      if (ValidFingerprint(m.Fingerprint) && MatchesMachine(target, m)) {
        found.push_back(FoundComputer{l.Gateway, l.Viewer, m});
      }
    }
  }
  // A single match wins even when other gateways failed. A computer listed by two gateways counts
  // twice and needs a via.
  if (found.size() == 1) {
    releaseAllOf(p, lists, found[0].Viewer);
    return found[0];
  }
  releaseAllOf(p, lists, nullptr);
  if (found.size() > 1) {
    std::vector<std::string> labels;
    for (const FoundComputer& f : found) labels.push_back(ComputerLabel(f.Gateway, f.Machine));
    std::ranges::sort(labels);
    return base::Fail(fmt::format(
        "several computers match {}; use --via with a gateway or a full fingerprint ({})",
        base::text::Quote(target), fmt::join(labels, ", ")));
  }
  // The gateways' errors come before "no such computer", since the computer may be behind one that
  // failed.
  if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));
  return base::Fail(ErrNoSuchComputer);
}

}  // namespace quarn::remote_client_ai
