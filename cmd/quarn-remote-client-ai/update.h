// update: brings a Windows computer's agent to the current signed release.
// The AI's rights are checked before anything is dialled; the update itself
// is the agent-update flow, given a dialler over this client's ways to the
// agent and a collector whose lines are the command's output.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "cmd/quarn-remote-client-ai/route.h"
#include "internal/agentupdate/updater.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace quarn::remote_client_ai {

// The profile folder's folder of downloaded agent packages.
inline constexpr std::string_view kUpdateCacheFolder = "updates";

struct UpdateSettings {
  base::Clock* Clock = nullptr;  // the real clock when null
  RouteSettings Route;
  // The release feed; the one this program was built with when empty.
  std::function<updater::Feed()> Feed;
  // How long the agent may take to come back and how often it is asked
  // meanwhile; 0 keeps the flow's own (10 min, 5 s).
  std::chrono::nanoseconds Back{0};
  std::chrono::nanoseconds Poll{0};
};

// The progress lines of one update, filled one event at a time from the
// update's own thread: a failed step adds nothing (the failure is the
// command's error), and the sending line is replaced as it moves on, so
// that it stays one line with the latest percentage.
class UpdateProgress {
 public:
  UpdateProgress(std::string computer, std::string ai_name)
      : computer_(std::move(computer)), ai_name_(std::move(ai_name)) {}

  void Add(const agentupdate::Event& event);
  const std::vector<std::string>& Lines() const { return lines_; }
  // The lines, each followed by a line feed; empty without lines.
  std::string Output() const;

 private:
  const std::string computer_;
  const std::string ai_name_;
  std::vector<std::string> lines_;
};

// update COMPUTER: the request's Target, Via and LAN.
Response RunUpdate(const base::Context& ctx, const Profile& p, const Request& req,
                   const UpdateSettings& settings = {});

}  // namespace quarn::remote_client_ai
