// The window's side of the clipboard exchange with a local clipboard the
// test controls: when the window reads it, and which reads it drops.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "client/cmd/quarn-remote-client/fake_clipboard.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/clipboard.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

TEST(WindowClipboardExchangeTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ClipboardExchangeLoopTest.*", 2});
}

class ClipboardExchangeLoopTest : public testing::WindowLoopFixture {
 protected:
  ClipboardExchangeLoopTest()
      : WindowLoopFixture({"WindowClipboardExchangeTest.LoopTestsInAHeadlessCompositor"}) {}

  // A focused session window reading `local_`; the agent answers the
  // viewer's clipboard announcement with `shared` and keeps one
  // "clip <text>" line per text it received.
  void open(LinuxOptions o, bool shared) {
    startAgent();
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
    loop_->Clipboard().SetExchangeReader(local_);
    ASSERT_NO_FATAL_FAILURE(readClipboardTexts());
    proto::ClipboardState state;
    state.Enabled = shared;
    {
      std::lock_guard lock(send_mu_);
      ASSERT_TRUE(control_->Send(state));
    }
    waylandinput::Event focus;
    focus.Kind = waylandinput::kEventFocus;
    focus.Down = true;
    loop_->Input().NativeEvent(focus);
    ASSERT_TRUE(loop_->Input().Focused());
  }

  // Steps until the agent received `line`; returns every line it received
  // up to it.
  std::vector<std::string> agentGets(const std::string& line) {
    std::vector<std::string> out;
    EXPECT_TRUE(stepUntil([&] {
      std::lock_guard lock(mu_);
      const auto it = std::find(received_.begin(), received_.end(), line);
      if (it == received_.end()) return false;
      out.assign(received_.begin(), it + 1);
      return true;
    })) << "the agent never got "
        << line << "\n"
        << log();
    return out;
  }

  // Steps for `d` of real time.
  void stepFor(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    ASSERT_TRUE(stepUntil([&] { return std::chrono::steady_clock::now() >= until; }));
  }

  std::shared_ptr<testing::FakeClipboard> local_ =
      std::make_shared<testing::FakeClipboard>(std::string());
};

TEST_F(ClipboardExchangeLoopTest, AViewOnlyWindowNeitherReadsNorOffers) {
  local_->Text = "local text";
  LinuxOptions o;
  o.ViewOnly = true;
  ASSERT_NO_FATAL_FAILURE(open(o, false));
  // Long enough for two reads of a window that exchanges.
  ASSERT_NO_FATAL_FAILURE(stepFor(1200ms));
  ASSERT_NE(loop_->Session().Connection(), nullptr);
  EXPECT_EQ(local_->Reads, 0);
  EXPECT_FALSE(loop_->Clipboard().Reading());
  EXPECT_EQ(loop_->Clipboard().Last(), "");
}

TEST_F(ClipboardExchangeLoopTest, AReadThatStartedBeforeTheWindowWroteIsDropped) {
  local_->Text = "copied before";
  local_->Hold();
  ASSERT_NO_FATAL_FAILURE(open(LinuxOptions{}, true));
  ASSERT_TRUE(stepUntil([&] { return loop_->Clipboard().Reading(); })) << log();
  EXPECT_EQ(local_->Reads, 1);
  // The window writes the clipboard while the read waits: what the read
  // brings is older than the window's own text. The clipboard offers
  // nothing meanwhile, so that no later read (500 ms on) can end before the
  // check, however slowly the loop steps.
  loop_->Clipboard().CopyLocal("the window's own");
  local_->Text.reset();
  local_->Release();
  ASSERT_TRUE(stepUntil([&] { return !loop_->Clipboard().Reading(); })) << log();
  EXPECT_EQ(loop_->Clipboard().Last(), "the window's own");
  EXPECT_EQ(local_->Reads, 1);

  // The next read is offered; the dropped one never was.
  local_->Text = "copied after";
  EXPECT_THAT(agentGets("clip copied after"), ::testing::ElementsAre("clip copied after"));
  EXPECT_EQ(loop_->Clipboard().Last(), "copied after");
  EXPECT_GE(local_->Reads, 2);
}

}  // namespace
}  // namespace quarn::remote_client
