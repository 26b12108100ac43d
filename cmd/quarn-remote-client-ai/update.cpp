/*
 * Runs one agent update from finding the computer to writing the connection log. RunUpdate reads
 * the AI's name and rights from the viewer's current relay credentials, refuses if the control or
 * update right is missing, and builds a route. It then hands the update flow a dialler over that
 * route and a callback that feeds UpdateProgress. The collected lines become the output of every
 * result returned once the computer is found. A run is logged only if it reached the flow, whether
 * it then succeeded or failed.
 */
#include "cmd/quarn-remote-client-ai/update.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "cmd/quarn-remote-client-ai/discovery.h"
#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "internal/agentupdate/lines.h"
#include "internal/relay/ai.h"
#include "internal/transport/update_conn.h"
#include "internal/updater/built_in.h"

namespace quarn::remote_client_ai {

namespace {

std::int64_t updateUnixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

updater::Feed builtInUpdateFeed() {
  const updater::FeedSettings settings = updater::BuiltInFeed();
  return updater::NewFeed(settings.BaseURL, settings.Fingerprint);
}

// Each call goes through the ways anew: the flow dials once for the
// state, once for the package and once per question while it waits, and
// the agent may be back on another way after its restart.
agentupdate::DialFunc updateDialer(std::shared_ptr<AgentRoute> route, std::string lan,
                                   transport::DialLimits limits) {
  // The closure shares the route and owns the address, so the dialler doesn't depend on the
  // caller's variables staying alive.
  return [route = std::move(route), lan = std::move(lan), limits](
             const base::Context& ctx,
             std::string_view purpose) -> base::Result<std::unique_ptr<transport::UpdateConn>> {
    std::unique_ptr<transport::UpdateConn> conn;
    transport::DialOptions options;
    options.Limits = limits;
    // The callback hands its connection out through conn, because Routes itself reports only a
    // status. A failed dial goes back to Routes as that way's error, and conn is returned only
    // when Routes succeeds.
    QUARN_RETURN_IF_ERROR(route->Routes(
        ctx, lan,
        [&conn, purpose](const base::Context& c, const transport::DialOptions& o) -> base::Status {
          QUARN_ASSIGN_OR_RETURN(conn, transport::DialUpdate(c, purpose, o));
          return base::Ok();
        },
        std::move(options)));
    return conn;
  };
}

}  // namespace

void UpdateProgress::Add(const agentupdate::Event& event) {
  if (event.Step == agentupdate::Step::kFailed) return;
  std::string text = agentupdate::Line(event, computer_, ai_name_);
  // Only the line directly before is replaced, so a sending event after an installing line starts
  // a new one. The prefix test relies on agentupdate::Line beginning its sending text with this
  // word.
  if (event.Step == agentupdate::Step::kSending && !lines_.empty() &&
      lines_.back().starts_with("Sending ")) {
    lines_.back() = std::move(text);
  } else {
    lines_.push_back(std::move(text));
  }
}

std::string UpdateProgress::Output() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

Response RunUpdate(const base::Context& ctx, const Profile& p, const Request& req,
                   const UpdateSettings& settings) {
  base::Clock& clock = settings.Clock != nullptr ? *settings.Clock : base::RealClock();
  // 1.
  const base::WallTime started = clock.Wall();
  auto found = FindComputer(ctx, p, req.Target, req.Via);
  if (!found) return ErrorResult(found.error().Message());
  // 2. Outside the broker the connection is this command's own.
  const ViewerRelease release{p, found->Viewer};
  const relay::AgentInfo& machine = found->Machine;
  // 3.
  const relay::Credentials credentials = found->Viewer->Current();
  const std::string ai_name = credentials.AI ? credentials.AI->Name : "";
  // Credentials without an AI give rights of 0, so the control check below refuses them.
  const std::int64_t rights = credentials.AI ? credentials.AI->Rights : 0;
  // 7. Every result from here on names the computer, the AI and the gateway.
  UpdateProgress progress(machine.Name, ai_name);
  // The progress is read when about is called, so a refusal before the flow has empty output and a
  // failure during it keeps the lines reached so far.
  auto about = [&](Response r) {
    r.Computer = machine.Name;
    r.AIName = ai_name;
    r.Gateway = GatewayAddress(found->Gateway);
    r.Output = progress.Output();
    return r;
  };
  // Control is tested first, so an AI with neither right is told about control.
  if ((rights & relay::kAIRightControl) == 0) {
    return about(
        ErrorResult(fmt::format("{} has no control rights on {}.", ai_name, machine.Name)));
  }
  if ((rights & relay::kAIRightUpdate) == 0) {
    return about(ErrorResult(fmt::format("{} has no update right on {}.", ai_name, machine.Name)));
  }
  // 4.
  auto route = Route(p, found->Gateway, found->Viewer, machine, settings.Route);
  // This return comes before the log call, so a route that can't be built leaves no entry.
  if (!route) {
    return about(ErrorResult(agentupdate::Failure(route.error(), machine.Name, ai_name)));
  }
  // 5.
  agentupdate::Updater update;
  update.Feed = settings.Feed ? settings.Feed() : builtInUpdateFeed();
  update.Cache = p.Dir / kUpdateCacheFolder;
  update.Dial = updateDialer(*route, req.LAN, settings.Route.Limits);
  update.Progress = [&progress](const agentupdate::Event& event) { progress.Add(event); };
  update.Back = settings.Back;
  update.Poll = settings.Poll;
  update.Clock = settings.Clock;
  const base::Status ran = update.Run(ctx);
  // 6.
  Response r{.Status = "ok"};
  if (!ran) r = ErrorResult(agentupdate::Failure(ran.error(), machine.Name, ai_name));
  // The start time was taken before the search, so the logged span includes finding the computer.
  // r.Error must be read here, before r is moved into the result below.
  LogConnection(p, ConnectionEntry{.Start = updateUnixSeconds(started),
                                   .End = updateUnixSeconds(clock.Wall()),
                                   .Computer = machine.Name,
                                   .ID = ShortID(machine.Fingerprint),
                                   .Via = (*route)->Via(),
                                   .Address = (*route)->Address(),
                                   .Result = ran ? "ok" : r.Error});
  return about(std::move(r));
}

}  // namespace quarn::remote_client_ai
