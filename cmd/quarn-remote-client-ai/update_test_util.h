// A Windows computer "PC1" whose agent speaks the update protocol (scripted
// by the test) behind a fake relay, and a release feed on loopback HTTPS
// signed with keys made at test time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "internal/transport/fake_update_agent.h"
#include "internal/updater/fake_feed.h"
#include "internal/updater/fake_release.h"
#include "internal/updater/feed.h"

namespace quarn::remote_client_ai::testing {

struct UpdateComputerOptions {
  transport::testing::FakeUpdateScript Script;
  std::int64_t Rights = kAllAIRights & ~relay::kAIRightLAN;
  // An agent from before the update protocol.
  bool TooOld = false;
  std::function<void(relay::testing::FakeViewerRelayOptions&)> EditRelay;
};

class UpdateComputer {
 public:
  explicit UpdateComputer(UpdateComputerOptions o = {})
      : update_(std::make_shared<transport::testing::FakeUpdateAgent>(std::move(o.Script))) {
    StillComputerOptions still;
    still.OS = "Windows 11 Pro";
    still.Rights = o.Rights;
    still.EditRelay = std::move(o.EditRelay);
    still.Agent.Agent.Update = update_;
    if (o.TooOld) still.Agent.Agent.ALPN = {"quarn-remote/48"};
    computer_ = std::make_unique<StillComputer>(std::move(still));
  }

  StillComputer& Computer() { return *computer_; }
  transport::testing::FakeUpdateAgent& Update() { return *update_; }
  void SaveGateway(const Profile& p) const { computer_->SaveGateway(p); }

 private:
  std::shared_ptr<transport::testing::FakeUpdateAgent> update_;
  std::unique_ptr<StillComputer> computer_;
};

// The agent's answer once it runs `version` after installing it.
inline updatewire::State UpdateInstalled(const std::string& version) {
  updatewire::State s = transport::testing::FakeUpdateState("result", version);
  s.LastState = "installed";
  s.LastTarget = version;
  return s;
}

inline constexpr std::string_view kUpdatePackage = "the Windows agent of 1.2.3";

class UpdateFeed {
 public:
  // Publishes `version` with these packages (platform to content).
  updater::testing::ReleaseFiles Publish(const std::string& version = "1.2.3",
                                         const std::map<std::string, std::string>& packages = {
                                             {"windows-amd64", std::string(kUpdatePackage)}}) {
    auto files = updater::testing::MakeRelease(Keys, Server.BaseURL(), version, packages);
    Server.ServeRelease(files);
    return files;
  }
  // A feed that trusts the server's test CA.
  updater::Feed Feed() const {
    updater::Feed feed = updater::NewFeed(Server.BaseURL(), Keys.Fingerprint());
    feed.Client = updater::NewHTTPClient({.ExtraRootCAs = Server.CAPEM()});
    return feed;
  }
  // Requests for the package of `version`.
  int PackageRequests(const std::string& version = "1.2.3") const {
    const std::string target =
        "/downloads/" + updater::testing::PackageFileName("windows-amd64", version);
    int n = 0;
    for (const auto& r : Server.Requests()) n += r.Target == target;
    return n;
  }

  const updater::testing::ReleaseKeys& Keys = updater::testing::ReleaseKeys::Shared();
  updater::testing::FakeFeed Server;
};

}  // namespace quarn::remote_client_ai::testing
