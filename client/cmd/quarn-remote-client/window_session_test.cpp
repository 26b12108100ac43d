/*
 * Checks how a viewer window dials, keeps, loses and ends a session with a remote computer. The
 * helpers for status text, controller name and reconnect card are called directly, while the loop
 * tests open a window against a fake agent and step its loop until a condition holds. Such a test
 * prepares its refusals and stored settings first, starts the agent, then opens the window. Retry
 * delays follow a fake clock that moves only when a test moves it, but dials and frames take real
 * time, so exact clock moves are mixed with polling. Dials and the agent's hello hook share state
 * with the test thread through atomics and mutexes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/graphics.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/testkit/certs.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using transport::testing::FakeAgent;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeAgentOpening;
using transport::testing::FakeAgentOptions;

// Serves two checks: the joined text of kPlacesInUse and kTryingAgain, and the status left after
// the agent refuses a hello with code 1.
constexpr std::string_view kPlacesText =
    "Both viewer places on this computer are in use. Disconnect one of them to connect. Trying "
    "again · Cancel to stop";

TEST(WindowSessionTest, StatusLinesAreTranslatedWhenShown) {
  EXPECT_EQ(StatusLine::Of("Connecting to {computer}", "10.0.0.5:4771").Shown(),
            "Connecting to 10.0.0.5:4771");
  EXPECT_EQ(StatusLine::Of({std::string(kPlacesInUse), std::string(kTryingAgain)}).Shown(),
            kPlacesText);
  // A typed error goes through ConnectionMessage, so the status line gives a refusal the same
  // wording as other callers of that function.
  const base::Error refused = base::Error::Typed(transport::RefusalError{1, "busy"});
  EXPECT_EQ(StatusLine::Failed(refused).Shown(), ConnectionMessage(refused));
  EXPECT_EQ(StatusLine::Text("database is locked").Shown(), "database is locked");
  EXPECT_TRUE(StatusLine{}.Empty());
  EXPECT_EQ(StatusLine{}.Shown(), "");
}

TEST(WindowSessionTest, ControllerNameIsTrimmedOrTheUser) {
  ::setenv("USER", "ann", 1);
  // Only the ends are trimmed; the space inside the name stays.
  EXPECT_EQ(ControllerName("  Bo Lind \t"), "Bo Lind");
  // A name of nothing but white space counts as empty and falls back to USER, which is set above
  // so that the result does not depend on the machine.
  EXPECT_EQ(ControllerName(" \n "), "ann");
  EXPECT_EQ(ControllerName(""), "ann");
}

TEST(WindowSessionTest, ReconnectCardPlaceAndLines) {
  struct Case {
    int Width, Height, Top;
    float Scale;
    CardPlace Want;
  };
  // At scale 2 the card is 1040 px wide, so X is (2400 - 1040) / 2 = 680 and Y is 800 - 140 = 660.
  // The height limit is 1600 - 216 - 32 = 1352, so the 32 px margin does not grow with the scale.
  // In the last row 10 - 32 is negative, the width becomes 1 and X is 9 / 2 cut down to 4.
  const Case cases[] = {
      // 520 dp, centred, at the middle less 70 dp, up to 32 px short of the
      // area below the top band.
      {1200, 800, 108, 1, {340, 330, 520, 660}},
      {2400, 1600, 216, 2, {680, 660, 1040, 1352}},
      // Narrow: 16 px each side; low: 16 px under the top.
      {400, 300, 108, 1, {16, 124, 368, 160}},
      // Never below one pixel.
      {10, 100, 108, 1, {4, 124, 1, 1}},
  };
  for (const Case& c : cases) {
    const CardPlace p = ReconnectCardPlace(c.Width, c.Height, c.Top, c.Scale);
    EXPECT_EQ(p.X, c.Want.X) << c.Width << "x" << c.Height;
    EXPECT_EQ(p.Y, c.Want.Y) << c.Width << "x" << c.Height;
    EXPECT_EQ(p.Width, c.Want.Width) << c.Width << "x" << c.Height;
    EXPECT_EQ(p.MaxHeight, c.Want.MaxHeight) << c.Width << "x" << c.Height;
  }
  using Lines = std::array<std::string, 3>;
  // An empty caption gives the default first line; a caption that is set, as in the next check,
  // takes its place.
  EXPECT_EQ(ReconnectCardLines("", "office:4771"),
            (Lines{"Reconnecting…", "office:4771", "Waiting for the computer · Cancel to stop"}));
  EXPECT_EQ(ReconnectCardLines(kChangingSession, "office:4771")[0], "Changing session…");
}

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowSessionTest, LoopTestsInAHeadlessCompositor) {
  // The number matches the twelve SessionLoopTest cases below, so adding or removing a case puts
  // the two out of step.
  toolkit::testing::RunInHeadlessCompositor({"SessionLoopTest.*", 12});
}

// A session window against the fake agent, on a fake clock: the reconnect
// plan's delays pass only when the test moves the clock.
class SessionLoopTest : public testing::WindowLoopFixture {
 protected:
  // The string is the full name of the wrapper test above; renaming that test means changing it
  // here as well.
  SessionLoopTest() : WindowLoopFixture({"WindowSessionTest.LoopTestsInAHeadlessCompositor"}) {}

  // An agent that plays video until Stop, then drops the channel, and
  // refuses every hello with `refuse_` while it is not negative.
  void startAgent(FakeAgentOptions o = {}) {
    // The hook captures the fixture and shares its members with the test thread, hence the lock
    // and the atomic load. It looks at the watched connection before it decides on a refusal, so a
    // refused hello is checked too.
    o.Refuse = [this](const proto::Hello&) -> std::optional<proto::Status> {
      {
        std::lock_guard lock(hello_mu_);
        // An unset weak pointer counts as expired, so tests that watch no connection leave the
        // flag false. Once set, the flag stays set, and one early hello is enough to fail a later
        // check.
        if (!must_be_gone_.expired()) alive_at_hello_ = true;
      }
      const int code = refuse_.load();
      if (code < 0) return std::nullopt;
      return FakeAgentOpening::Answer(static_cast<std::uint8_t>(code), "refused");
    };
    WindowLoopFixture::startAgent(std::move(o), AgentVideo::kPlayThenClose);
  }

  // The window's dial, which a test may hold back once its outcome is
  // known, before the window sees it.
  class HoldingDialer final : public SessionDialer {
   public:
    // Keeps a reference to the owning pointer and follows it only in Dial, so the dialer can be
    // built with the fixture, before there is an application.
    explicit HoldingDialer(std::unique_ptr<ViewerApplication>& app) : app_(app) {}
    Handover Dial(const std::shared_ptr<ViewerWindow>& window,
                  const DialRequest& request) override {
      // The dial runs without the lock, so the test can call Hold, WaitHeld or Release meanwhile.
      // Only its finished outcome is held back.
      Handover outcome = DialTarget(*app_, window, request);
      std::unique_lock lock(mu_);
      if (!hold_) return outcome;
      // One Hold stops one dial: clearing the flag here lets the following dials through.
      hold_ = false;
      // Points at a local of this blocked call. It stays good only until Release lets the call go
      // on and return.
      held_ = &outcome;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      held_ = nullptr;
      return outcome;
    }
    // The next dial's outcome waits for Release.
    void Hold() {
      std::lock_guard lock(mu_);
      // Clearing released_ as well is needed because an earlier Release leaves it true, and the
      // next wait would then end at once.
      hold_ = true;
      released_ = false;
    }
    // The held outcome once its dial ended; null after `limit`.
    const Handover* WaitHeld(std::chrono::nanoseconds limit) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, limit, [&] { return held_ != nullptr; });
      return held_;
    }
    // If this comes before the held dial ends, the wait finds released_ already true and does not
    // block. With nothing held it only sets a flag that the next Hold clears.
    void Release() {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }

   private:
    std::unique_ptr<ViewerApplication>& app_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;               // guarded by mu_
    bool released_ = false;           // guarded by mu_
    const Handover* held_ = nullptr;  // guarded by mu_
  };

  // Opens a session window for the agent on the fake clock.
  void open(LinuxOptions options, NewRendererFunc renderer = nullptr) {
    // The hooks give the window the fixture's clock and dialer, which is what lets a test control
    // the retry delays and the moment an outcome arrives. A failed assertion only leaves this
    // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE too.
    WindowHooks hooks;
    hooks.Clock = &clock_;
    hooks.NewRenderer = std::move(renderer);
    hooks.Dialer = dialer_;
    ASSERT_NO_FATAL_FAILURE(openWindow(options, std::move(hooks)));
  }

  void TearDown() override {
    // Must come before the base teardown: a test that failed while a dial was held would otherwise
    // leave that dial blocked for good.
    dialer_->Release();
    WindowLoopFixture::TearDown();
  }

  // Moves the fake clock and lets the loop see it.
  void advance(std::chrono::nanoseconds d) {
    // Moving the clock alone changes nothing in the window; the loop has to take a turn to notice
    // that a delay has passed.
    clock_.Advance(d);
    steps(3);
  }

  // A connection can be there before its first picture, so tests that need something on screen
  // wait for both.
  bool attachedWithFrame() {
    return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value();
  }

  base::FakeClock clock_;
  std::shared_ptr<HoldingDialer> dialer_ = std::make_shared<HoldingDialer>(app_);
  // A negative value accepts hellos; any other value is the status code sent back. Set it before
  // the dial it is meant for.
  std::atomic<int> refuse_{-1};
  // A connection that must be gone when a hello arrives.
  std::mutex hello_mu_;
  std::weak_ptr<viewer::Connection> must_be_gone_;
  std::atomic<bool> alive_at_hello_{false};
};

// Options for tests that do not need the GPU path; the two GPU tests below start from plain
// LinuxOptions instead.
LinuxOptions software() {
  LinuxOptions o;
  o.SoftwarePicture = true;
  return o;
}

TEST_F(SessionLoopTest, BothPlacesInUseRetriesAfterOneTwoFourFiveFiveSeconds) {
  // Set before the agent starts so that the window's very first dial is already refused.
  refuse_ = 1;
  startAgent();
  ASSERT_NO_FATAL_FAILURE(open(software()));
  EXPECT_EQ(loop_->Session().Status().Shown(), kPlacesText);
  for (const int delay : {1, 2, 4, 5, 5}) {
    const std::uint64_t id = loop_->Session().DialID();
    const std::size_t hellos = agent_->Hellos().size();
    // Stops one millisecond short to pin the delay exactly: for the third retry, 3999 ms must
    // leave the dial number alone and the next millisecond must raise it.
    advance(seconds(delay) - milliseconds(1));
    EXPECT_EQ(loop_->Session().DialID(), id) << "too early, after " << delay << " s";
    advance(milliseconds(1));
    // The number rises when the redial starts, but the refusal comes back in real time, so the end
    // of the dial has to be awaited as well.
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().DialID() == id + 1 && !loop_->Session().Dialing();
    })) << delay;
    // Shows that the retry really reached the agent and did not just raise the counter.
    EXPECT_GT(agent_->Hellos().size(), hellos);
    EXPECT_EQ(loop_->Session().Status().Shown(), kPlacesText) << delay;
    EXPECT_TRUE(loop_->Session().WaitingToRetry());
  }
}

TEST_F(SessionLoopTest, ADroppedSessionWaitsUnderTheCardUntilCancel) {
  startAgent();
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return attachedWithFrame() && window_->Connected(); })) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");

  video_->Stop = true;  // the agent drops the session
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() == nullptr; }));
  EXPECT_TRUE(loop_->Picture().Frame().has_value()) << "the last frame stays under the card";
  EXPECT_TRUE(loop_->Session().WaitingToRetry());
  EXPECT_EQ(loop_->Session().Status().Shown(), "Reconnecting to " + agent_->Address() +
                                                   " · waiting for the computer · Cancel to stop");
  EXPECT_EQ(ReconnectCardLines(loop_->Session().RetryCaption(), loop_->Session().Target()),
            (std::array<std::string, 3>{"Reconnecting…", agent_->Address(),
                                        "Waiting for the computer · Cancel to stop"}));
  EXPECT_FALSE(window_->Connected());
  steps(3);
  screenshot("session-reconnect-card");

  // Cancel: no redial follows.
  const std::uint64_t id = loop_->Session().DialID();
  EXPECT_EQ(loop_->Session().EndSession(), "");
  EXPECT_FALSE(loop_->Session().WaitingToRetry());
  EXPECT_FALSE(loop_->Picture().Frame().has_value());
  advance(seconds(10));
  // EndSession accounts for the one step from id. A retry within the ten seconds would have made
  // it id + 2.
  EXPECT_EQ(loop_->Session().DialID(), id + 1);
  EXPECT_FALSE(loop_->Session().Dialing());
}

TEST_F(SessionLoopTest, ChangingSessionWhileThePictureIsHeld) {
  startAgent();
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return attachedWithFrame(); })) << log();
  // The running session was accepted already, so this code first meets the redial. It is set
  // before the drop so that the redial cannot slip past it.
  refuse_ = 4;
  video_->Stop = true;
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() == nullptr; }));
  // The loss alone gives the ordinary caption; only the answer to the redial below changes it.
  EXPECT_EQ(loop_->Session().RetryCaption(), "Reconnecting…");

  const std::uint64_t id = loop_->Session().DialID();
  advance(seconds(1));
  ASSERT_TRUE(stepUntil(
      [&] { return loop_->Session().DialID() == id + 1 && !loop_->Session().Dialing(); }));
  EXPECT_EQ(loop_->Session().RetryCaption(), "Changing session…");
  EXPECT_EQ(ReconnectCardLines(loop_->Session().RetryCaption(), loop_->Session().Target())[0],
            "Changing session…");
  EXPECT_TRUE(loop_->Picture().Frame().has_value());
  EXPECT_TRUE(loop_->Session().WaitingToRetry());
}

TEST_F(SessionLoopTest, AChangedKeyIsNotRetriedAndReachesTheComputersPage) {
  // The first session's two channels meet one key, the redial another.
  const testkit::Cert first = testkit::MakeCert({});
  const testkit::Cert second = testkit::MakeCert({});
  FakeAgentOptions o;
  // Listed in the order the channels connect, so the first two entries must share a key and the
  // third must differ.
  o.Certificates = {base::tls::KeyPair(first.X509.get(), first.Key.get()),
                    base::tls::KeyPair(first.X509.get(), first.Key.get()),
                    base::tls::KeyPair(second.X509.get(), second.Key.get())};
  startAgent(std::move(o));
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return attachedWithFrame(); })) << log();
  video_->Stop = true;
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() == nullptr; }));

  const std::uint64_t id = loop_->Session().DialID();
  advance(seconds(1));
  ASSERT_TRUE(stepUntil(
      [&] { return loop_->Session().DialID() == id + 1 && !loop_->Session().Dialing(); }));
  ASSERT_TRUE(loop_->Session().Change().has_value()) << loop_->Session().Status().Shown();
  EXPECT_NE(loop_->Session().Change()->As<transport::IdentityChangedError>(), nullptr);
  // The change has to arrive in two places, the session and the computers page, and the page also
  // needs the address it belongs to.
  const DiscoveryUI& page = *loop_->Computers().Record();
  ASSERT_TRUE(page.IdentityChange.has_value());
  EXPECT_NE(page.IdentityChange->As<transport::IdentityChangedError>(), nullptr);
  EXPECT_EQ(page.ChangedAddress, agent_->Address());
  EXPECT_EQ(loop_->Session().Status().Shown(), ConnectionMessage(*loop_->Session().Change()));
  // Unlike a dropped connection or a refusal with code 4, a changed key ends the retries and takes
  // the held picture away.
  EXPECT_FALSE(loop_->Session().WaitingToRetry());
  EXPECT_FALSE(loop_->Picture().Frame().has_value());
  advance(seconds(10));
  EXPECT_EQ(loop_->Session().DialID(), id + 1) << "no retry";
}

TEST_F(SessionLoopTest, AttachStoresTheAddressAndAsksForTheVideoMode) {
  // One run of the attach with its stored settings and options. An empty Want means that the agent
  // must receive no VideoMode at all.
  struct Case {
    const char* Name;
    int StoredLevel;
    bool StoredHQ;
    std::string Bitrate, Quality;
    bool NoExact;
    std::optional<proto::VideoMode> Want;  // RequestID 1
  };
  const auto mode = [](bool hq, proto::BitrateLevel level, bool exact) {
    proto::VideoMode m;
    m.RequestID = 1;
    m.HQ = hq;
    m.Bitrate = level;
    m.Exact = exact;
    return std::optional<proto::VideoMode>(m);
  };
  // In the second row stored level 2 becomes kLow. In the third, stored level 0 goes out as kHigh
  // because the quality option alone makes a request necessary. In the last, "fast" turns off the
  // stored HQ and "medium" wins over stored level 0.
  const Case cases[] = {
      {"all at the agent's defaults", 0, false, "", "", true, std::nullopt},
      {"stored low and hq, exact", 2, true, "", "", false,
       mode(true, proto::BitrateLevel::kLow, true)},
      {"quality option", 0, false, "", "hq", true, mode(true, proto::BitrateLevel::kHigh, false)},
      {"bitrate option over the store", 0, true, "medium", "fast", true,
       mode(false, proto::BitrateLevel::kMedium, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testkit::TempDir dir;
    // Each case gets its own directory and store, so the settings and the last address of one case
    // cannot satisfy the checks of the next.
    state_ = dir.Path();
    auto store = preferences::NewWindowStore(dir.Path() / "computers.sqlite3");
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
    startAgent();
    // Settings are filed under the agent's key, not its address. The agent must therefore be
    // running before they are written, and they must be written before the window opens and
    // attaches.
    const std::string peer = "key:" + agent_->Key();
    ASSERT_TRUE(settings_->Database()->SetSettings("bitrate:" + peer, {{"level", c.StoredLevel}}));
    ASSERT_TRUE(settings_->SaveHQ(peer, c.StoredHQ));
    LinuxOptions o = software();
    o.Bitrate = c.Bitrate;
    o.Quality = c.Quality;
    o.NoExact = c.NoExact;
    ASSERT_NO_FATAL_FAILURE(open(o));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
    const auto attached = steady_clock::now();
    EXPECT_EQ(loop_->Session().Peer(), peer);

    // The agent's control channel: a VideoMode comes first, or only pings.
    std::shared_ptr<FakeAgentChannel> control;
    // The session's two channels may arrive in either order, so take up to two and keep the
    // control channel.
    for (int i = 0; i < 2 && !control; ++i) {
      auto ch = agent_->Next();
      ASSERT_TRUE(ch) << ch.error().Message();
      if ((*ch)->Role() == proto::ChannelRole::kControl) control = *ch;
    }
    ASSERT_TRUE(control);
    // A mode request goes out at once; none comes later.
    std::optional<proto::VideoMode> got;
    // The limit is 1500 ms from the attach, not per message: after a ping at 400 ms the next
    // receive waits about 1100 ms. Other messages are skipped, and a case that expects no request
    // uses up the whole time.
    for (auto left = milliseconds(1500); !got && left.count() > 0;
         left = std::chrono::duration_cast<milliseconds>(attached + milliseconds(1500) -
                                                         steady_clock::now())) {
      auto m = control->Receive(left);
      if (!m) break;
      if (const auto* vm = proto::MessageAs<proto::VideoMode>(*m)) got = *vm;
    }
    // Must be an ASSERT, since the comparisons below read Want whenever a mode was received.
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (got) {
      EXPECT_EQ(got->RequestID, c.Want->RequestID);
      EXPECT_EQ(got->HQ, c.Want->HQ);
      EXPECT_EQ(got->Bitrate, c.Want->Bitrate);
      EXPECT_EQ(got->Exact, c.Want->Exact);
    }

    // "last_address" in the store file, written off the main thread.
    auto db = settings_->Database();
    EXPECT_TRUE(stepUntil([&] {
      auto texts = db->TextSettings("viewer");
      return texts && texts->contains("last_address") &&
             texts->at("last_address") == agent_->Address();
    }));
    EXPECT_THAT(log(), ::testing::HasSubstr("[SESSION] agent-host protocol=48"));
    // The window closes before the store is released, and both go before the case's directory does
    // at the end of the loop body.
    closeSession();
    settings_.reset();
  }
  // state_ still names the last case's directory, whose TempDir is already destroyed, so point it
  // back at the fixture's own before teardown.
  state_ = dir_.Path();
}

TEST_F(SessionLoopTest, AnOlderDialsResultIsClosedUnapplied) {
  startAgent();
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  const auto attached = loop_->Session().Connection();
  const std::string peer = loop_->Session().Peer();

  auto stale = dial();
  ASSERT_TRUE(stale);
  // Copied before the session is moved away below, so that the test can still see it being closed.
  const base::Context stale_ctx = stale->Context;
  // The dial number is unsigned, so taking one from zero would wrap to a huge value instead of
  // giving an older dial.
  ASSERT_GT(loop_->Session().DialID(), 0u);
  Handover older;
  older.DialID = loop_->Session().DialID() - 1;
  older.Session = std::move(stale);
  // A different peer makes a wrongly applied result visible in the check on Peer.
  older.Peer = "key:other";
  loop_->Session().Deliver(std::move(older));
  ASSERT_TRUE(stepUntil([&] { return stale_ctx.Done(); })) << "the stale session is closed";
  // The extra turns give a wrongly applied result time to show before the session is compared.
  steps(2);
  EXPECT_EQ(loop_->Session().Connection(), attached);
  EXPECT_EQ(loop_->Session().Peer(), peer);
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");
}

TEST_F(SessionLoopTest, StartWhileAttachedEndsTheOldSessionBeforeDialling) {
  startAgent();
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return attachedWithFrame(); })) << log();
  // Held weakly, because a shared pointer here would itself keep the old connection alive and
  // defeat the checks below.
  std::weak_ptr<viewer::Connection> old = loop_->Session().Connection();
  {
    // Every later hello must find the old connection gone.
    std::lock_guard lock(hello_mu_);
    must_be_gone_ = old;
  }

  loop_->Session().Start(true);
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connecting to " + agent_->Address());
  // Checked without a step in between: Start lets go of the old connection within the call, before
  // the new dial has had a turn.
  EXPECT_EQ(loop_->Session().Connection(), nullptr);
  EXPECT_TRUE(loop_->Picture().Frame().has_value()) << "the frame on screen stays";
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && !loop_->Session().Dialing();
  })) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");
  EXPECT_TRUE(old.expired());
  EXPECT_FALSE(alive_at_hello_.load());
  EXPECT_FALSE(loop_->Session().WaitingToRetry()) << "the old session is not redialled";

  {
    std::lock_guard lock(hello_mu_);
    must_be_gone_ = loop_->Session().Connection();
  }
  // With false the status speaks of reconnecting, and with true, as above, of connecting. The old
  // session must be gone before the hello in both cases.
  loop_->Session().Start(false);
  EXPECT_EQ(loop_->Session().Status().Shown(),
            "Reconnecting to " + agent_->Address() + " · Cancel to stop");
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && !loop_->Session().Dialing();
  })) << log();
  EXPECT_FALSE(alive_at_hello_.load());

  // A close still under way holds the next dial back until it has ended.
  auto [closing, closed] = base::WithCancel(base::Context::Background());
  const std::size_t hellos = agent_->Hellos().size();
  // This context ends only when closed is called, so it stands for a close that takes as long as
  // the test likes.
  loop_->Session().AwaitClose(closing);
  loop_->Session().Start(true);
  // Long enough for an unhindered dial to reach the agent.
  for (const auto until = steady_clock::now() + milliseconds(1500);
       steady_clock::now() < until && agent_->Hellos().size() == hellos;) {
    steps(1);
  }
  EXPECT_EQ(agent_->Hellos().size(), hellos);
  // Waiting for the close counts as dialling, even though no hello has left yet.
  EXPECT_TRUE(loop_->Session().Dialing());
  closed();
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && !loop_->Session().Dialing();
  })) << log();
  EXPECT_GT(agent_->Hellos().size(), hellos);
}

TEST_F(SessionLoopTest, PermissionIsShownOnlyWhileItsDialRuns) {
  FakeAgentOptions o;
  // The video channel first answers that it is pending and then accepts, which makes the dial
  // report that permission is being asked before it succeeds.
  o.ByRole[proto::ChannelRole::kVideo].Statuses = {FakeAgentOpening::Pending(),
                                                   FakeAgentOpening::Accept()};
  startAgent(std::move(o));
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();

  // The agent asks its person, then accepts at once: the outcome is held
  // back for a turn so the note can be seen.
  dialer_->Hold();
  loop_->Session().Start(true);
  const Handover* held = dialer_->WaitHeld(seconds(20));
  ASSERT_NE(held, nullptr) << "the dial did not end";
  // The dial has already succeeded here but the window has not been told, so the status below can
  // only come from the permission note.
  ASSERT_TRUE(held->Session) << (held->Err ? held->Err->Message() : "");
  steps(1);
  EXPECT_EQ(loop_->Session().Status().Shown(), "Waiting for permission on the remote computer");
  dialer_->Release();
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && !loop_->Session().Dialing();
  })) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");

  // A note of a dial that no longer runs, or of an older dial, is ignored.
  loop_->Session().PermissionAsked(loop_->Session().DialID());
  steps(1);
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");
  auto [closing, closed] = base::WithCancel(base::Context::Background());
  loop_->Session().AwaitClose(closing);  // holds the next dial back
  loop_->Session().Start(true);
  // Here a dial is running, but the note carries the number before it.
  loop_->Session().PermissionAsked(loop_->Session().DialID() - 1);
  steps(1);
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connecting to " + agent_->Address());
  EXPECT_TRUE(loop_->Session().Dialing());
  // Ends the wait so that the held dial is not left hanging when the window is torn down.
  closed();
}

TEST_F(SessionLoopTest, DisconnectDuringARecordingReturnsItsFileAndNeverRedials) {
  // The recordings folder under the test's own home.
  const std::string home = (dir_.Path() / "home").string();
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be good after setenv.
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Restores the environment in its destructor, so this also happens when an ASSERT leaves the
  // test early. An XDG_CONFIG_HOME that was not set before simply stays unset.
  struct Restore {
    std::string Home;
    std::optional<std::string> Config;
    ~Restore() {
      ::setenv("HOME", Home.c_str(), 1);
      if (Config) ::setenv("XDG_CONFIG_HOME", Config->c_str(), 1);
    }
  } restore{saved_home,
            old_config != nullptr ? std::optional<std::string>(old_config) : std::nullopt};
  ::unsetenv("XDG_CONFIG_HOME");

  startAgent();
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return attachedWithFrame(); })) << log();
  ASSERT_TRUE(loop_->Session().Connection()->StartRecording());
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection()->Recording().Files == 1; }))
      << log();
  // Taken as a copy now, because the connection that reports it is gone after EndSession.
  const std::string file = loop_->Session().Connection()->Recording().Last;
  EXPECT_TRUE(file.starts_with(home)) << file;

  const std::uint64_t id = loop_->Session().DialID();
  EXPECT_EQ(loop_->Session().EndSession(), "Recording saved: " + file);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(loop_->Session().Connection(), nullptr);
  EXPECT_FALSE(loop_->Picture().Frame().has_value());
  EXPECT_FALSE(loop_->Session().WaitingToRetry());
  EXPECT_FALSE(window_->Connected());
  advance(seconds(10));
  EXPECT_EQ(loop_->Session().DialID(), id + 1) << "no redial after a disconnect";
  EXPECT_FALSE(loop_->Session().Dialing());
  // Nothing left to end: a second disconnect has no recording to report.
  EXPECT_EQ(loop_->Session().EndSession(), "");
}

TEST_F(SessionLoopTest, AGPUWindowTakesItsSessionOnceTheRendererExists) {
  startAgent();
  // Whether the dialled session was still waiting when the renderer came.
  std::optional<bool> waiting;
  // Runs from the window's loop and notes the session's state at the moment the renderer is made.
  // It captures locals by reference, which is fine while the window is stepped within this test.
  const NewRendererFunc renderer = [&](int w,
                                       int h) -> base::Result<std::unique_ptr<PictureRenderer>> {
    if (!loop_) return base::Fail("the renderer was made before the window opened");
    // True only if the dial's outcome has arrived and has not been applied, which is the order
    // this test is about.
    waiting = loop_->Session().Connection() == nullptr && loop_->Session().OutcomeWaiting();
    const toolkit::WindowEGL egl = loop_->OS()->EGL();
    return NewGPURenderer(linuxgpu::WindowGL{egl.Display, egl.Surface, egl.Context, true}, w, h);
  };
  ASSERT_NO_FATAL_FAILURE(open(LinuxOptions{}, renderer));
  ASSERT_TRUE(stepUntil([&] { return attachedWithFrame(); })) << log();
  // An empty value would mean that the renderer function never got as far as looking at the
  // session.
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(*waiting) << "the session was taken before the renderer existed";
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");
}

TEST_F(SessionLoopTest, StoreErrorsWhileAttachingShowButKeepTheSession) {
  const std::filesystem::path file = state_ / "computers.sqlite3";
  auto store = preferences::NewWindowStore(file);
  ASSERT_TRUE(store) << store.error().Message();
  settings_ = std::move(*store);
  {
    // The store's settings go away under it.
    sqlite3* db = nullptr;
    // A second connection to the same file drops the tables after the store has opened it, so
    // opening succeeds and the later reads and writes fail.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE settings; DROP TABLE settings_text;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  startAgent();
  ASSERT_NO_FATAL_FAILURE(open(software()));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  // The failed reads of the bitrate and quality replace "Connected".
  EXPECT_THAT(loop_->Session().Status().Shown(), ::testing::HasSubstr("no such table: settings"));
  // Then the failed write of the last address, from its worker.
  EXPECT_TRUE(stepUntil([&] {
    // Searches for the longer table name, since the earlier read error already contains "settings"
    // and would match at once.
    return loop_->Session().Status().Shown().find("settings_text") != std::string::npos;
  })) << loop_->Session().Status().Shown();
  // The session goes on.
  EXPECT_TRUE(stepUntil([&] { return attachedWithFrame() && window_->Connected(); })) << log();
  EXPECT_FALSE(loop_->Session().WaitingToRetry());
}

TEST_F(SessionLoopTest, ADeviceLossRedialsASecondLater) {
  startAgent();
  LinuxOptions o;
  o.DeviceLossAfter = 1;
  ASSERT_NO_FATAL_FAILURE(open(o));
  // Waits for graphics and a decoded picture first, so that there is something to lose and to
  // recreate.
  ASSERT_TRUE(stepUntil([&] {
    return attachedWithFrame() && loop_->Picture().Graphics().Graphics != nullptr &&
           loop_->Session().Stats().Decoded > 0;
  })) << log();
  const std::uint64_t id = loop_->Session().DialID();

  // Moves the clock without the turns of advance; the loop is stepped below until the loss has
  // been handled, and the clock stands still meanwhile.
  clock_.Advance(milliseconds(1100));
  ASSERT_TRUE(stepUntil([&] { return loop_->Picture().Graphics().GraphicsRecreations == 1; }))
      << log();
  EXPECT_EQ(loop_->Session().Connection(), nullptr);
  EXPECT_TRUE(loop_->Session().WaitingToRetry());
  EXPECT_EQ(loop_->Session().Status().Shown(),
            "Recreating graphics · reconnecting to " + agent_->Address());

  // The second counts from when the loop handled the loss. The clock has not moved since, so 999
  // ms must still be too early and one more millisecond enough.
  advance(milliseconds(999));
  EXPECT_EQ(loop_->Session().DialID(), id);
  advance(milliseconds(1));
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && !loop_->Session().Dialing();
  })) << log();
  EXPECT_EQ(loop_->Session().DialID(), id + 1);
  EXPECT_EQ(loop_->Session().Status().Shown(), "Connected");
  // Still one: the new session must not bring on another loss.
  EXPECT_EQ(loop_->Picture().Graphics().GraphicsRecreations, 1);
}

}  // namespace
}  // namespace quarn::remote_client
