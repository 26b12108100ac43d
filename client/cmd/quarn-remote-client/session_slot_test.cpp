#include "client/cmd/quarn-remote-client/session_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "internal/base/chan.h"
#include "internal/base/worker_pool.h"
#include "internal/computers/store_test_util.h"
#include "internal/proto/input_messages.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/links.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

// The slot's window: a fake clock, an inbox the test drains, the
// application's kind of workers, no OS window.
class SlotTestWindow final : public WindowContext {
 public:
  base::Clock& Clock() override { return Time; }
  void Invalidate() override {}
  void RedrawAt(base::SteadyTime) override {}
  std::function<void()> Waker() override {
    return [] {};
  }
  MainThreadPoster MainThread() override { return MainThreadPoster(Inbox); }
  BackgroundPoster Background() override {
    return [this](std::function<void()> fn) { (void)Workers.Submit(std::move(fn)); };
  }
  void Send(proto::MessagePtr) override {}
  const toolkit::FrameInfo& Frame() const override { return CurrentFrame; }
  FrameFacts Facts() const override { return {}; }
  toolkit::Window* OSWindow() override { return nullptr; }
  const base::Context& Lifetime() const override { return Life; }

  base::FakeClock Time;
  base::WorkerPool Workers{4};
  std::shared_ptr<MainInbox> Inbox = std::make_shared<MainInbox>(nullptr, nullptr);
  toolkit::FrameInfo CurrentFrame;
  base::Context Life = base::Context::Background();
};

// The rest of the window as the slot drives it: what it was asked.
class SlotTestHost final : public SessionHost {
 public:
  void ReleaseInput() override { Calls.push_back("release"); }
  void CaptureInput() override { Calls.push_back("capture"); }
  bool CanDraw() const override { return true; }
  std::string RenderNode() const override { return {}; }
  void CancelPendingFrame() override {}
  void DropFrame() override { Calls.push_back("drop frame"); }
  void FollowSession(viewer::Connection&, const viewer::Stats&) override {}
  void SessionAttached(viewer::Connection&, std::string_view label) override {
    Calls.push_back("attached " + std::string(label));
  }
  void PeerChanged(const std::string& peer) override { Calls.push_back("peer " + peer); }
  void SetTitle(std::string title) override { Title = std::move(title); }
  std::string PageBitrate() const override { return "high"; }
  void SetVideoChoices(std::string_view, bool) override {}
  void CancelLookup() override {}
  void ForgetRememberedScreen() override {}
  void ShowIdentityChange(const std::optional<base::Error>& change,
                          const std::string& address) override {
    Notice = change ? address : "";
  }
  void CloseWindow() override { Calls.push_back("close window"); }
  std::string PageControllerName() const override { return {}; }
  void Leave(const std::shared_ptr<viewer::Connection>&, std::function<void()> leave) override {
    Calls.push_back("leave");
    Post(std::move(leave));
  }

  // Runs a leave; set by the fixture.
  BackgroundPoster Post;
  std::vector<std::string> Calls;
  std::string Title;
  std::string Notice;  // the address of a shown trust notice
};

// Dials as each script says, in order; a script may ask the agent's person
// first and dial the agent for real.
class ScriptedDialer final : public SessionDialer {
 public:
  using Script = std::function<Handover(const DialRequest&)>;
  Handover Dial(const std::shared_ptr<ViewerWindow>&, const DialRequest& request) override {
    auto script = scripts_.Recv(request.Ctx);
    if (!script) return Handover{.Err = base::Error(base::ErrCanceled)};
    return (*script)(request);
  }
  void Next(Script script) {
    ASSERT_EQ(scripts_.TrySend(std::move(script)), base::SendResult::kSent);
  }

 private:
  base::Chan<Script> scripts_{4};
};

class SessionSlotTest : public ::testing::Test {
 protected:
  SessionSlotTest() { open(nullptr, nullptr); }
  ~SessionSlotTest() override {
    slot_->Shutdown();
    slot_.reset();
    window_.Inbox->Close();
  }

  // A new application (with `settings` and `relays`, or none) and the slot
  // of a window for the agent, in place of the one before.
  void open(std::shared_ptr<preferences::WindowStore> settings, relay::Links* relays) {
    if (slot_) slot_->Shutdown();
    slot_.reset();
    LinuxOptions options;
    options.SoftwarePicture = true;
    options.NoExact = true;
    ViewerServices services;
    services.Options = options;
    services.Settings = std::move(settings);
    services.Relays = relays;
    app_ = std::make_unique<ViewerApplication>(std::move(services),
                                               std::make_shared<testing::FakeRunner>());
    record_ = std::make_shared<ViewerWindow>(
        nullptr, ConnectionTarget{.Address = agent_.Address(), .Identity = agent_.Address()}, "",
        false, false);
    host_.Post = window_.Background();
    slot_ = std::make_unique<SessionSlot>(*app_, record_, options, window_, host_, dialer_);
    slot_->Open();
  }

  // Returns once every task handed to the window's workers so far has
  // ended: each of the four workers takes one task of a batch that ends
  // only when all four run.
  void settleWorkers() {
    std::latch all(4);
    auto batch = window_.Workers.Run(4, [&all](std::size_t) { all.arrive_and_wait(); });
    ASSERT_TRUE(batch);
    batch->Wait();
  }

  // A fresh start whose dial reaches the agent, attached; the agent's
  // control channel (its other channels are kept open in `channels_`).
  std::shared_ptr<transport::testing::FakeAgentChannel> connect() {
    dialer_->Next([&](const DialRequest&) {
      Handover h;
      h.Session = dialAgent();
      return h;
    });
    slot_->Start(true);
    EXPECT_TRUE(drainUntil([&] { return slot_->OutcomeWaiting(); }));
    slot_->PollResult();
    EXPECT_EQ(StateName(slot_->State()), StateName(SessionState::kConnected));
    for (int i = 0; i < 3; ++i) {
      auto ch = agent_.Next();
      EXPECT_TRUE(ch);
      if (!ch) return nullptr;
      if ((*ch)->Role() == proto::ChannelRole::kControl) return *ch;
      channels_.push_back(*ch);
    }
    return nullptr;
  }

  // A session with the agent, as a dial gives it.
  std::shared_ptr<transport::Session> dialAgent() {
    transport::DialOptions d;
    d.Address = agent_.Address();
    d.Pins = std::make_shared<transport::Pins>(dir_.Path() / "fingerprints");
    d.Hello.Codecs = {proto::Codec::kH264};
    auto session = transport::Dial(base::Context::Background(), d);
    EXPECT_TRUE(session) << session.error().Message();
    return session ? *session : nullptr;
  }

  // The slot's inbox until `done` holds (real time, at most a minute).
  bool drainUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      window_.Inbox->Drain();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  testkit::TempDir dir_;
  transport::testing::FakeAgent agent_;
  SlotTestWindow window_;
  SlotTestHost host_;
  std::shared_ptr<ScriptedDialer> dialer_ = std::make_shared<ScriptedDialer>();
  std::unique_ptr<ViewerApplication> app_;
  std::shared_ptr<ViewerWindow> record_;
  std::unique_ptr<SessionSlot> slot_;
  std::vector<std::shared_ptr<transport::testing::FakeAgentChannel>> channels_;
};

TEST(SessionStateTest, TheWaysOutOfEachState) {
  using S = SessionState;
  const S all[] = {S::kIdle,      S::kDialing,        S::kAwaitingPermission,
                   S::kConnected, S::kWaitingToRetry, S::kClosing};
  const auto dialing = [](S s) { return s == S::kDialing || s == S::kAwaitingPermission; };
  for (const S from : all) {
    for (const S to : all) {
      // Closing is final; a session is attached only from a dial (or stays
      // attached); the person is asked only during a dial.
      bool want = true;
      if (from == S::kClosing)
        want = to == S::kClosing;
      else if (to == S::kConnected)
        want = dialing(from) || from == S::kConnected;
      else if (to == S::kAwaitingPermission)
        want = dialing(from);
      EXPECT_EQ(Allowed(from, to), want) << StateName(from) << " to " << StateName(to);
    }
  }
}

// A session's life through the slot, step by step, with the status line
// each step leaves.
TEST_F(SessionSlotTest, ItsStateFollowsTheSessionsLife) {
  const std::string address = agent_.Address();
  const std::string retrying =
      "Reconnecting to " + address + " · waiting for the computer · Cancel to stop";
  const base::Error changed = base::Error::Typed(transport::IdentityChangedError{
      .Identity = address, .Previous = std::string(64, 'a'), .Received = std::string(64, 'b')});
  std::shared_ptr<transport::testing::FakeAgentChannel> video;
  std::uint64_t dial = 0;
  // The step's action runs; then the slot's turn: its inbox, then its poll.
  struct Step {
    const char* Name;
    std::function<void()> Do;
    SessionState Want;
    std::string Status;
  };
  const Step steps[] = {
      {"a fresh start dials", [&] { slot_->Start(true); }, SessionState::kDialing,
       "Connecting to " + address},
      {"the agent asks its person",
       [&] {
         dial = slot_->DialID();
         dialer_->Next([&](const DialRequest& r) {
           r.OnPending();
           Handover h;
           h.Session = dialAgent();
           return h;
         });
         // The note comes before the outcome; the slot shows it for a turn.
         ASSERT_TRUE(drainUntil([&] { return slot_->OutcomeWaiting(); }));
         slot_->PollPermission();
       },
       SessionState::kAwaitingPermission, "Waiting for permission on the remote computer"},
      {"the session is taken over",
       [&] {
         ASSERT_TRUE(drainUntil([&] { return slot_->OutcomeWaiting(); }));
         slot_->PollResult();
         auto ch = agent_.Next();
         ASSERT_TRUE(ch);
         video = *ch;
       },
       SessionState::kConnected, "Connected"},
      {"the session drops",
       [&] {
         video->Close();
         ASSERT_TRUE(slot_->Connection()->Done().WaitFor(10s));
         slot_->PollConnection();
       },
       SessionState::kWaitingToRetry, retrying},
      {"nothing redials before the plan's second",
       [&] {
         window_.Time.Advance(999ms);
         slot_->PollRedial();
       },
       SessionState::kWaitingToRetry, retrying},
      {"the plan redials",
       [&] {
         window_.Time.Advance(1ms);
         slot_->PollRedial();
       },
       SessionState::kDialing, "Reconnecting to " + address + " · Cancel to stop"},
      {"a changed key is not retried",
       [&] {
         dialer_->Next([&](const DialRequest&) { return Handover{.Err = changed}; });
         ASSERT_TRUE(drainUntil([&] { return slot_->OutcomeWaiting(); }));
         slot_->PollResult();
       },
       SessionState::kIdle, ConnectionMessage(changed)},
      {"nor redialled later",
       [&] {
         window_.Time.Advance(10s);
         slot_->PollRedial();
       },
       SessionState::kIdle, ConnectionMessage(changed)},
      {"the window closes", [&] { slot_->Shutdown(); }, SessionState::kClosing,
       ConnectionMessage(changed)},
      {"and nothing starts after", [&] { slot_->Start(true); }, SessionState::kClosing,
       ConnectionMessage(changed)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    ASSERT_NO_FATAL_FAILURE(step.Do());
    EXPECT_EQ(StateName(slot_->State()), StateName(step.Want));
    EXPECT_EQ(slot_->Status().Shown(), step.Status);
  }
  EXPECT_GT(slot_->DialID(), dial);
  EXPECT_EQ(host_.Notice, address) << "the trust notice shows the changed key";
  EXPECT_EQ(slot_->Change()->As<transport::IdentityChangedError>()->Received, std::string(64, 'b'));
}

// Closing the window while a dial runs ends that dial at once, even while the
// window's own lifetime goes on for the rest of its clean-up.
TEST_F(SessionSlotTest, ClosingTheWindowEndsARunningDial) {
  base::Chan<bool> ended(1);
  dialer_->Next([&](const DialRequest& r) {
    (void)ended.TrySend(r.Ctx.WaitFor(30s));
    return Handover{.Err = base::Error(base::ErrCanceled)};
  });
  slot_->Start(true);
  ASSERT_EQ(slot_->State(), SessionState::kDialing);
  slot_->Shutdown();
  auto got = ended.Recv(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got) << "the dial's context outlived the window's close";
}

// A dial that reaches a computer another window already shows closes this
// window instead of showing an error or retrying.
TEST_F(SessionSlotTest, ADialToAComputerAnotherWindowShowsClosesThisOne) {
  dialer_->Next(
      [](const DialRequest&) { return Handover{.Err = NewExistingWindowError(nullptr)}; });
  slot_->Start(true);
  ASSERT_TRUE(drainUntil([&] { return slot_->OutcomeWaiting(); }));
  slot_->PollResult();
  EXPECT_EQ(StateName(slot_->State()), StateName(SessionState::kIdle));
  EXPECT_NE(std::find(host_.Calls.begin(), host_.Calls.end(), "close window"), host_.Calls.end());
  window_.Time.Advance(10s);
  slot_->PollRedial();
  EXPECT_EQ(StateName(slot_->State()), StateName(SessionState::kIdle)) << "never redialled";
}

// The user's end leaves the session on a worker: what the agent sends while
// it is told the lock choice reaches the statistics, and the session's own
// error (none) stays, although leaving ends the session.
TEST_F(SessionSlotTest, TheStatisticsTakeWhatCameInDuringTheLeave) {
  auto control = connect();
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->Send(proto::LockOffer{}));
  ASSERT_TRUE(drainUntil([&] {
    slot_->PollConnection();
    return slot_->Stats().LockOffered;
  }));
  // The agent answers the leave's lock choice with one more state, then
  // ends the session itself.
  std::jthread agent([control] {
    for (;;) {
      auto m = control->Receive();
      if (!m) return;
      const auto* end = proto::MessageAs<proto::LockOnEnd>(*m);
      if (end != nullptr && end->Ending) break;
    }
    proto::PointState point;
    point.Text = "after the leave";
    (void)control->Send(point);
    control->Close();
  });
  slot_->EndSession();
  EXPECT_EQ(slot_->Stats().PointingText, "");
  ASSERT_TRUE(drainUntil([&] { return slot_->Stats().PointingText == "after the leave"; }));
  EXPECT_EQ(slot_->Stats().Error, "") << "leaving adds no error";
  EXPECT_TRUE(slot_->Stats().LockOffered);
}

// The last address is written off the main thread; a write that fails after
// its session dropped leaves the newer status line alone.
TEST_F(SessionSlotTest, ALateLastAddressErrorKeepsTheNewerStatus) {
  const std::filesystem::path path = dir_.Path() / "viewer.sqlite3";
  auto settings = preferences::NewWindowStore(path);
  ASSERT_TRUE(settings) << settings.error().Message();
  open(std::shared_ptr<preferences::WindowStore>(std::move(*settings)), nullptr);
  dialer_->Next([&](const DialRequest&) {
    Handover h;
    h.Session = dialAgent();
    return h;
  });
  slot_->Start(true);
  ASSERT_TRUE(drainUntil([&] { return slot_->OutcomeWaiting(); }));
  // Another process holds the store: the attach's write gives up after
  // the busy time-out, and its error waits in the inbox for the next turn.
  computers::testing::DatabaseLock lock(path);
  ::testing::internal::CaptureStderr();
  slot_->PollResult();
  ASSERT_EQ(StateName(slot_->State()), StateName(SessionState::kConnected));
  // Meanwhile the session drops.
  auto ch = agent_.Next();
  ASSERT_TRUE(ch);
  (*ch)->Close();
  ASSERT_TRUE(slot_->Connection()->Done().WaitFor(10s));
  slot_->PollConnection();
  ASSERT_EQ(StateName(slot_->State()), StateName(SessionState::kWaitingToRetry));
  const std::string reconnecting = slot_->Status().Shown();
  // The write's error comes in (no other work of this window posts now).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (window_.Inbox->Waiting() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(window_.Inbox->Waiting(), 0u);
  window_.Inbox->Drain();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot_->Status().Shown(), reconnecting);
}

// A session the relay carries names the relay's short name in the title.
TEST_F(SessionSlotTest, ARelayedSessionsTitleNamesItsRelay) {
  relay::testing::FakeViewerRelayOptions ro;
  ro.Agent = agent_.Address();
  ro.AgentKey = agent_.Key();
  relay::testing::FakeViewerRelay relay(std::move(ro));
  relay::testing::TabsEnv tabs;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  ASSERT_TRUE(tabs.LogIn(0, relay));
  ASSERT_TRUE(tabs.Until([&] { return tabs.Tab(0).Status().Online; }));
  ASSERT_TRUE(relay.Push(base::json::Value{
      {"type", "agents"},
      {"lan_access", true},
      {"agents", base::json::Value::array(
                     {base::json::Value{{"fingerprint", agent_.Key()}, {"name", "pc"}}})}}));
  ASSERT_TRUE(tabs.Until([&] { return tabs.Tab(0).Lists(agent_.Key()); }));
  ASSERT_TRUE(relay::SetShortName(tabs.Tabs.get(), 0, "home"));
  open(nullptr, tabs.Tabs.get());

  const std::string address = "relay:" + agent_.Key();
  dialer_->Next([&](const DialRequest& r) {
    RouteEnvironment env;
    env.Relays = tabs.Tabs.get();
    transport::DialOptions d;
    d.Address = address;
    d.Identity = address;
    d.Pins = std::make_shared<transport::Pins>(dir_.Path() / "fingerprints");
    d.Hello.Codecs = {proto::Codec::kH264};
    auto session = transport::Dial(r.Ctx, Routed(env, std::move(d)));
    if (!session) return Handover{.Err = session.error()};
    return Handover{.Session = *session};
  });
  slot_->Start(true);
  ASSERT_TRUE(drainUntil([&] { return slot_->OutcomeWaiting(); }));
  slot_->PollResult();
  ASSERT_EQ(StateName(slot_->State()), StateName(SessionState::kConnected))
      << slot_->Status().Shown();
  EXPECT_TRUE(host_.Title.ends_with(" · home")) << host_.Title;
  // The session goes before its relay.
  slot_->Shutdown();
  settleWorkers();
}

}  // namespace
}  // namespace quarn::remote_client
