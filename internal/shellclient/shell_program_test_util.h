// The built shell program in a terminal of its own, against the fake agent
// on loopback, with relay 1 of its state directory logged in at the fake
// relay so that the LAN-access gate lets it through.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/links.h"
#include "internal/testkit/pty.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/fake_shell_agent.h"
#include "internal/transport/identity.h"

namespace quarn::shellclient::testing {

inline constexpr const char* kShellProgram = QUARN_REMOTE_SHELL_BIN;

class ShellProgramFixture : public ::testing::Test {
 protected:
  std::filesystem::path State() const { return dir_.Path() / "state"; }

  base::tls::KeyPair Identity() const {
    return transport::ViewerIdentity(State(), "viewer-host").value();
  }

  // Logs tab `tab` in at `relay` with the program's identity, as a person
  // would in the viewer's settings.
  void LogIn(const relay::testing::FakeViewerRelay& relay, int tab = 0) {
    auto links = relay::NewLinks(State(), "viewer-host", {}, Identity());
    ASSERT_TRUE(links) << links.error().Message();
    const auto st = relay::LogIn(links->get(), base::Context::Background(), tab,
                                 relay.ViewerString(), "user@example.com", "secret");
    (*links)->Close();
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Relay 1 logged in at a relay of this fixture.
  void LogIn() {
    relay_ = std::make_unique<relay::testing::FakeViewerRelay>();
    LogIn(*relay_);
  }

  // An agent whose hellos name the computer PC1.
  void StartAgent(transport::testing::FakeAgentOptions options = {}) {
    options.Hostname = "PC1";
    agent_ = std::make_unique<transport::testing::FakeAgent>(std::move(options));
  }

  // The program with the fixture's state directory first.
  std::unique_ptr<testkit::PtyProgram> Start(std::vector<std::string> args,
                                             testkit::PtyOptions options = {}) {
    args.insert(args.begin(), {"--state-dir", State().string()});
    auto p = std::make_unique<testkit::PtyProgram>(kShellProgram, args, std::move(options));
    EXPECT_TRUE(p->Started());
    return p;
  }

  // The remote shell of the session the program opens at the agent.
  std::unique_ptr<transport::testing::FakeShellAgent> Shell(
      transport::testing::FakeShellOptions options = {}) {
    auto shell = transport::testing::FakeShellAgent::Accept(*agent_, std::move(options),
                                                            std::chrono::seconds(30));
    EXPECT_TRUE(shell) << shell.error().Message();
    return shell ? std::move(*shell) : nullptr;
  }

  testkit::TempDir dir_;
  std::unique_ptr<relay::testing::FakeViewerRelay> relay_;
  std::unique_ptr<transport::testing::FakeAgent> agent_;
};

}  // namespace quarn::shellclient::testing
