// What the hand-run tools that watch a running viewer share: the process's
// figures from /proc, a relay login that lets the LAN gate through, and an
// agent control channel that answers pings as an agent does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "client/cmd/quarn-remote-client/video_source_test_util.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proto/core_messages.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/links.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/identity.h"

namespace quarn::remote_client::testing {

// VmRSS of `pid` in KiB; -1 once the process is gone.
inline long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Entries of /proc/<pid>/<folder> ("task": threads, "fd": open descriptors);
// -1 once the process is gone.
inline int ProcEntries(pid_t pid, const char* folder) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Logs the viewer identity of `state` in at `relay`, as a person would from
// the settings page, so that its LAN gate grants direct connections.
inline base::Status LogInAtRelay(const std::filesystem::path& state,
                                 relay::testing::FakeViewerRelay& relay) {
  QUARN_ASSIGN_OR_RETURN(auto identity, transport::ViewerIdentity(state, "viewer-host"));
  QUARN_ASSIGN_OR_RETURN(auto links, relay::NewLinks(state, "viewer-host", {}, identity));
  const auto st = relay::LogIn(links.get(), base::Context::Background(), 0, relay.ViewerString(),
                               "user@example.com", "secret");
  links->Close();
  return st;
}

// A control channel that answers the viewer's pings until `video` stops or
// the channel ends: a channel silent for 10 s ends the session.
inline std::function<void(transport::testing::FakeAgentChannel&)> PongingControl(
    std::shared_ptr<VideoSource> video) {
  return [video](transport::testing::FakeAgentChannel& ch) {
    while (!video->Stop.load()) {
      auto m = ch.Receive(std::chrono::milliseconds(200));
      if (!m) {
        if (!base::Is(m.error(), base::ErrTimeout)) return;
        continue;
      }
      if (const auto* ping = proto::MessageAs<proto::Ping>(m->get())) {
        proto::Pong pong;
        pong.ID = ping->ID;
        pong.SentAtMicros = ping->SentAtMicros;
        if (!ch.Send(pong)) return;
      }
    }
  };
}

}  // namespace quarn::remote_client::testing
