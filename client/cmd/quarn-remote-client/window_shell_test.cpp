// The Shell action of a session window, through a stub terminal to the built
// shell program and on to the window's own agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/links.h"
#include "internal/shellclient/launch_test_util.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_shell_agent.h"
#include "internal/transport/identity.h"
#include "internal/viewerpin/pin.h"
#include "internal/viewerpin/ticket.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;

TEST(WindowShellTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ShellLoopTest.*", 1});
}

class ShellLoopTest : public testing::WindowLoopFixture {
 protected:
  ShellLoopTest() : WindowLoopFixture({"WindowShellTest.LoopTestsInAHeadlessCompositor", false}) {}
};

// An unlocked viewer hands the shell a one-time ticket: the shell opens its
// session at the window's computer without asking for the PIN.
TEST_F(ShellLoopTest, TheShellActionOpensAShellWithoutAskingForThePin) {
  ASSERT_TRUE(viewerpin::Enable(state_, "2468", "2468"));
  // Relay 1 grants LAN access, so the shell's gate lets it through.
  relay::testing::FakeViewerRelay relay;
  auto identity = transport::ViewerIdentity(state_, "viewer-host");
  ASSERT_TRUE(identity);
  auto links = relay::NewLinks(state_, "viewer-host", {}, *identity);
  ASSERT_TRUE(links);
  ASSERT_TRUE(relay::LogIn(links->get(), base::Context::Background(), 0, relay.ViewerString(),
                           "user@example.com", "secret"));
  (*links)->Close();

  startAgent({}, AgentVideo::kNone);
  LinuxOptions options;
  options.SoftwarePicture = true;
  ASSERT_NO_FATAL_FAILURE(openWindow(options));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  // The window's channels stay open and out of the way of the shell's.
  ASSERT_NO_FATAL_FAILURE(readControl([](const proto::Message&) { return std::string(); }));

  // The terminal runs its command with standard input from a pipe; the
  // built shell program is on PATH.
  testkit::TempDir bin;
  shellclient::testing::WriteScript(
      bin.Path() / "xterm",
      "shift\ntrue | \"$@\" > '" + (bin.Path() / "out").string() + "' 2>&1\n");
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  const std::string path =
      bin.Path().string() + ":" + fs::path(QUARN_REMOTE_SHELL_BIN).parent_path().string();
  ::setenv("PATH", path.c_str(), 1);
  loop_->Actions().LaunchShell(loop_->Session().Target(), "");
  ::setenv("PATH", saved.c_str(), 1);

  auto shell = transport::testing::FakeShellAgent::Accept(*agent_, {}, std::chrono::seconds(30));
  ASSERT_TRUE(shell) << shell.error().Message() << "\n" << loop_->Session().Status().Shown();
  EXPECT_TRUE((*shell)->WaitFor([&] { return (*shell)->Start().has_value(); }));
  for (const auto& e : fs::directory_iterator(state_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(viewerpin::kTicketPrefix)) << e.path();
  }
  ASSERT_TRUE((*shell)->Exit(0));
  EXPECT_TRUE((*shell)->WaitFor([&] { return (*shell)->Closed(); }));
}

}  // namespace
}  // namespace quarn::remote_client
