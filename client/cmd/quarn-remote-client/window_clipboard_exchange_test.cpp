// The window's side of the clipboard exchange with a local clipboard the
// test controls: when the window reads it, and which reads it drops.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/clipboard.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

TEST(WindowClipboardExchangeTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ClipboardExchangeLoopTest.*", 2});
}

// A local clipboard whose reads give `Text`; while `Held`, a read waits
// until the test lets it go.
class HeldClipboard final : public ClipboardSource {
 public:
  bool Ready() override { return true; }
  std::unique_ptr<ClipboardStream> ReadClipboard() override {
    ++Reads;
    return std::make_unique<Stream>(Text, gate_);
  }
  void Hold() {
    std::lock_guard lock(gate_->Mu);
    gate_->Held = true;
  }
  void Release() {
    {
      std::lock_guard lock(gate_->Mu);
      gate_->Held = false;
    }
    gate_->Changed.notify_all();
  }

  std::string Text;
  int Reads = 0;

 private:
  struct Gate {
    std::mutex Mu;
    std::condition_variable Changed;
    bool Held = false;
  };
  class Stream final : public ClipboardStream {
   public:
    Stream(std::string text, std::shared_ptr<Gate> gate)
        : text_(std::move(text)), gate_(std::move(gate)) {}
    base::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                   base::SteadyTime deadline) override {
      {
        std::unique_lock lock(gate_->Mu);
        if (!gate_->Changed.wait_until(lock, deadline, [&] { return !gate_->Held; })) {
          return std::size_t{0};
        }
      }
      if (at_ == text_.size()) return base::Fail(base::ErrEOF);
      const std::size_t n = std::min(buf.size(), text_.size() - at_);
      std::copy_n(text_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    void Close() override {}

   private:
    std::string text_;
    std::size_t at_ = 0;
    std::shared_ptr<Gate> gate_;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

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
    ASSERT_TRUE(stepUntil([&] { return v().Connection != nullptr; })) << log();
    v().ExchangeReader = local_;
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
    loop_->HandleNativeEvent(focus);
    ASSERT_TRUE(v().Focused);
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

  std::shared_ptr<HeldClipboard> local_ = std::make_shared<HeldClipboard>();
};

TEST_F(ClipboardExchangeLoopTest, AViewOnlyWindowNeitherReadsNorOffers) {
  local_->Text = "local text";
  LinuxOptions o;
  o.ViewOnly = true;
  ASSERT_NO_FATAL_FAILURE(open(o, false));
  // Long enough for two reads of a window that exchanges.
  ASSERT_NO_FATAL_FAILURE(stepFor(1200ms));
  ASSERT_NE(v().Connection, nullptr);
  EXPECT_EQ(local_->Reads, 0);
  EXPECT_FALSE(v().ClipboardPending);
  EXPECT_EQ(v().LastClipboard, "");
}

TEST_F(ClipboardExchangeLoopTest, AReadThatStartedBeforeTheWindowWroteIsDropped) {
  local_->Text = "copied before";
  local_->Hold();
  ASSERT_NO_FATAL_FAILURE(open(LinuxOptions{}, true));
  ASSERT_TRUE(stepUntil([&] { return v().ClipboardPending; })) << log();
  EXPECT_EQ(local_->Reads, 1);
  // The window writes the clipboard while the read waits: what the read
  // brings is older than the window's own text.
  loop_->CopyLocal("the window's own");
  local_->Text = "copied after";
  local_->Release();
  ASSERT_TRUE(stepUntil([&] { return !v().ClipboardPending; })) << log();
  EXPECT_EQ(v().LastClipboard, "the window's own");

  // The next read, 500 ms on, is offered; the dropped one never was.
  EXPECT_THAT(agentGets("clip copied after"), ::testing::ElementsAre("clip copied after"));
  EXPECT_EQ(v().LastClipboard, "copied after");
  EXPECT_GE(local_->Reads, 2);
}

}  // namespace
}  // namespace quarn::remote_client
