/*
 * Runs a Sender's live share on its real thread against a scripted agent, a fake screen and a fake
 * clock, then checks the messages sent, the Sender's state, the log and the calls made to the
 * source. The share's thread reports through two probes, idle and starved, that it has nothing
 * left to do; each report raises a counter under the fixture's mutex. The test thread reads that
 * counter, gives a stimulus such as a time step or a player command, and waits until the counter
 * has passed the value it read. This order keeps the two threads in step, and the counter must be
 * read before the stimulus, or a quick rest would be missed. Scripted opens, frames and failures
 * are queued on the screen before the time steps that let the share take them.
 */
#include "internal/presentation/live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/presentation/fake_live_source.h"
#include "internal/presentation/fake_presentation_agent.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"

namespace quarn::presentation {

// The share's probe and the registry, for the tests.
struct LiveTestAccess {
  // Stored without taking the Sender's mutex, so it has to be installed before a share's thread
  // exists; the fixture does this in its constructor.
  static void OnIdle(Sender& s, std::function<void(LocalMedia&)> fn) {
    s.live_idle_ = std::move(fn);
  }
  // Reads the flags without joining, so it does not block on a running share. With no thread in
  // the list it answers true, which lets a test that never started a share tear down at once.
  static bool SharesEnded(Sender& s) {
    std::lock_guard lock(s.mu_);
    for (const auto& thread : s.threads_) {
      if (!thread.Finished->load()) return false;
    }
    return true;
  }
  // Hands out shared ownership, so the job outlives the lock and also its replacement by a newer
  // one. An unknown id gives null.
  static std::shared_ptr<LocalMedia> Job(Sender& s, std::uint64_t id) {
    std::lock_guard lock(s.mu_);
    auto it = s.jobs_.find(id);
    return it == s.jobs_.end() ? nullptr : it->second;
  }
};

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeLiveScreen;
using testing::FakeSourceSpec;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Both notes are compared in full with the Sender's State().Note, and are looked for in the log
// behind the "[SHARE] " prefix, so a change of wording has to be made on both sides.
constexpr std::string_view kVideoOnlyHere =
    "Video only: sharing from this computer does not refine a still picture yet";
constexpr std::string_view kVideoOnlyThere =
    "Video only: the agent there does not refine a shared screen yet";

// The fake clock, counting the timers that fired: a fired timer wakes the
// share, so the test then waits until it rests again.
class LiveTestClock final : public base::Clock {
 public:
  base::SteadyTime Now() override { return Fake.Now(); }
  base::WallTime Wall() override { return Fake.Wall(); }
  // Goes straight to the fake clock and is not counted in Fired: a sleep that ends because time
  // moved does not make advance() report a wake.
  bool SleepUntil(const base::Context& ctx, base::SteadyTime until) override {
    return Fake.SleepUntil(ctx, until);
  }
  base::Timer At(base::SteadyTime when, std::function<void()> fn) override {
    // Only timers set through this wrapper are counted. The count goes up before fn runs, so
    // whoever sees an effect of fn also sees the new count.
    return Fake.At(when, [this, fn = std::move(fn)] {
      ++Fired;
      fn();
    });
  }

  base::FakeClock Fake;
  // Never reset: advance() compares the values before and after a step. It is atomic because
  // timers may be counted while another thread reads it.
  std::atomic<int> Fired{0};
};

// A Sender whose session is the scripted agent, sharing the fake screen. The
// test moves time only while the share rests: waiting idle with nothing to
// take, or waiting in Next for a frame that is not scripted.
class LiveShareTest : public ::testing::Test {
 protected:
  LiveShareTest() {
    // Installed before the Sender is created, so that lines logged from its first moment on are
    // kept.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    // The callback reaches the Sender through the member sender_, which has its value only once
    // New has returned; it must not run before that.
    sender_ = Sender::New(ctx_, agent_.Send(), [this] {
      ++disconnects_;
      sender_->Close();
    });
    sender_->SetClock(clock_);
    agent_.Attach(sender_);
    // The agent is flushed first, so that answers it still owes are in Ready when the size is
    // read. With something in Ready the share will go on by itself, and counting a rest then would
    // let the test move time too early.
    LiveTestAccess::OnIdle(*sender_, [this](LocalMedia& job) {
      agent_.Flush();
      if (job.Ready.Size() == 0) rest(false);
    });
    // Here the share waits inside Next, not on Ready, so the rest is reported without looking at
    // the queue. The flag tells change() that only time can get the share out of this wait.
    screen_.OnStarved([this] {
      agent_.Flush();
      rest(true);
    });
  }
  ~LiveShareTest() override {
    // Halting the screen and closing the Sender come before the wait, because the fake clock no
    // longer moves here. The wait polls in real time, 1 ms a step, for at most 10 s.
    screen_.Halt();
    sender_->Close();
    for (auto waited = 0ms; !ended() && waited < 10s; waited += 1ms)
      std::this_thread::sleep_for(1ms);
    // Nothing is sent any more: the last reference to the Sender is ours.
    agent_.Flush();
    sender_.reset();
    // The sink captures this fixture, so it is removed before the members it writes to are
    // destroyed, but after the Sender is released, whose last lines still go through it.
    base::SetLogSink(nullptr);
    // Every source handed out was closed exactly once.
    for (int closes : screen_.Closes()) EXPECT_EQ(closes, 1);
  }

  // Called on the share's thread. Count and flag change under one lock, so a reader never pairs a
  // new count with the old kind of rest.
  void rest(bool starved) {
    std::lock_guard lock(mu_);
    ++rests_;
    starved_ = starved;
    cv_.notify_all();
  }
  std::uint64_t rests() {
    std::lock_guard lock(mu_);
    return rests_;
  }
  // Every share of the test has ended.
  bool ended() { return LiveTestAccess::SharesEnded(*sender_); }
  // Waits (real time, bounded) until the share rested after count `after`,
  // or ended.
  void waitRest(std::uint64_t after) {
    // Waits in slices of 5 ms, because an ended share does not rest again and nothing would notify
    // the condition variable; between slices the end is checked. Ending counts as success here,
    // and a caller that needs a running share must check for it.
    for (auto waited = 0ms; waited < 10s; waited += 5ms) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, 5ms, [&] { return rests_ > after; })) return;
      }
      if (ended()) return;
    }
    // A non-fatal failure: the test goes on, so the checks after it still show what state the
    // share was stuck in.
    ADD_FAILURE() << "the share never rested";
  }
  // True when a timer fired: the share woke and has rested again since.
  bool advance(std::chrono::nanoseconds d) {
    // Both counts are read before time moves. With 7 rests so far, a timer that fires makes the
    // share rest for the 8th time, and 8 > 7 ends the wait; read after the step, the count could
    // already be 8 and the wait would look for a 9th rest that never comes.
    const std::uint64_t before = rests();
    const int fired = clock_.Fired;
    clock_.Fake.Advance(d);
    // Without a fired timer no new rest is due, and waiting for one would run into the 10 s bound.
    if (clock_.Fired == fired) return false;
    waitRest(before);
    return true;
  }
  // Moves time in frame intervals until `done` holds; false after `limit`.
  // Where nothing woke, the share's thread may still be busy: it gets a
  // moment of real time.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The limit counts fake time, not real time. The condition is checked before each step, so one
    // that already holds moves no time, and once more after the last step.
    for (auto t = 0ms; t < limit; t += FakeLiveScreen::kFrameInterval) {
      if (done()) return true;
      if (!advance(FakeLiveScreen::kFrameInterval)) std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // Unlike runUntil, it gives a busy thread no real time when nothing fired. A total between two
  // multiples of the frame interval is rounded up to the next step.
  void run(std::chrono::milliseconds total) {
    for (auto t = 0ms; t < total; t += FakeLiveScreen::kFrameInterval) {
      advance(FakeLiveScreen::kFrameInterval);
    }
  }

  Result live() {
    const std::uint64_t before = rests();
    Result r = sender_->Live(ctx_, "Screen 1", screen_.Opener(), options_);
    // Live can return before the new thread has come to rest, so a started share is waited for. A
    // failed start leaves no share that could rest.
    if (r.Status == "sharing") waitRest(before);
    return r;
  }
  // A player command; time moves while the share waits in Next.
  Result change(const std::string& operation) {
    // Change may block until the share's thread has taken the command, so it runs on a second
    // thread while this one moves the clock. The references captured by the task stay valid
    // because the function does not return before the answer is there.
    const std::uint64_t before = rests();
    auto answer =
        std::async(std::launch::async, [&] { return sender_->Change(ctx_, operation, Options{}); });
    while (answer.wait_for(0s) != std::future_status::ready) {
      bool starved = false;
      {
        std::lock_guard lock(mu_);
        starved = starved_;
      }
      // A starved share sits in Next and gets to the command only after time has moved, so the
      // clock is stepped one frame interval at a time and the answer is checked again.
      if (starved) {
        advance(FakeLiveScreen::kFrameInterval);
      } else {
        // An idle share is woken by the command itself. Once the answer is there the loop ends;
        // the extra wait lets the share settle, or end in the case of "live-stop", before the test
        // looks at it.
        answer.wait();
        waitRest(before);
      }
    }
    return answer.get();
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Searches the lines of the whole test, as logs_ is never emptied. In a test with several
  // shares, a line from an earlier one matches too.
  bool logged(std::string_view text) {
    for (const auto& line : logs()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Keeps the order of arrival and goes back to the start of the test: an index counts from the
  // first share, while back() belongs to the newest.
  std::vector<proto::AIPresentation> sent(const std::string& operation) {
    std::vector<proto::AIPresentation> out;
    for (auto& m : agent_.Received()) {
      if (m.Operation == operation) out.push_back(std::move(m));
    }
    return out;
  }
  static FakeSourceSpec refining() {
    FakeSourceSpec spec;
    spec.Refines = true;
    return spec;
  }
  // Starts from a default policy and sets only ReadyExact. Tiles flow only when this is combined
  // with a refining() source; either one alone gives video only.
  void refiningAgent() {
    testing::AgentPolicy policy;
    policy.ReadyExact = true;
    agent_.SetPolicy(policy);
  }

  // The log sink takes this mutex as well, so nothing that may log can be called while it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t rests_ = 0;        // guarded by mu_
  bool starved_ = false;           // guarded by mu_
  std::vector<std::string> logs_;  // guarded by mu_

  // Declared before screen_, which is constructed from it, and so also destroyed after it.
  LiveTestClock clock_;
  base::Context ctx_ = base::Context::Background();
  Options options_;
  testing::FakePresentationAgent agent_;
  testing::FakeLiveScreen screen_{clock_};
  std::atomic<int> disconnects_{0};
  std::shared_ptr<Sender> sender_;
};

TEST_F(LiveShareTest, AnUndecodableCodecIsOpenedOnceMoreWithTheFallback) {
  FakeSourceSpec hevc;
  hevc.Format.Codec = proto::Codec::kHEVC;
  screen_.PushOpen(hevc);
  testing::AgentPolicy policy;
  // Refuses any codec but 3, which is what the fallback's source announces. So the HEVC play is
  // turned down, the screen is opened again with fallback true, and the second play is accepted.
  policy.RefusePlay = [](const proto::AIPresentation& p) -> std::string {
    return p.Codec == 3 ? "" : "Windows cannot decode HEVC video here";
  };
  agent_.SetPolicy(policy);
  options_.Screen = 2;
  options_.Fullscreen = true;

  Result r = live();
  EXPECT_EQ(r.Status, "sharing");
  EXPECT_EQ(r.Name, "Screen 1");
  EXPECT_EQ(r.Code, 0);
  const auto opens = screen_.Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_FALSE(opens[0].first);
  EXPECT_TRUE(opens[1].first);
  // The refused source is closed before Live returns, while the second one is still in use and has
  // no close yet.
  EXPECT_THAT(screen_.Closes(), ElementsAre(1, 0));
  const auto plays = sent("play");
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[1].Codec, 3);
  EXPECT_EQ(plays[1].Generation, 1u);
  EXPECT_EQ(plays[1].Screen, 2);
  EXPECT_TRUE(plays[1].Fullscreen);
  EXPECT_TRUE(plays[1].Live);
  EXPECT_EQ(plays[1].Name, "Screen 1");
  EXPECT_EQ(plays[1].Width, 256);
  EXPECT_EQ(plays[1].VisibleHeight, 192);

  // The share goes on after Live returned.
  screen_.PushFrame(100, 1000, true);
  ASSERT_TRUE(runUntil([&] { return !sent("packet").empty(); }));
  EXPECT_EQ(sent("packet")[0].ID, plays[1].ID);
  EXPECT_EQ(sender_->State().Mode, "live");
}

TEST_F(LiveShareTest, AStartThatCannotGoOnIsTheFirstOutcome) {
  const base::Error no_screen("the screen is gone");
  struct Case {
    std::string Name;
    proto::Codec Codec;
    std::string Refusal;  // of every play
    bool FailFallbackOpen;
    std::size_t Opens;
    std::string Error;
    bool FailPlay = false;
  };
  // A fallback open happens only when the refusal is about decoding and the source was not H.264
  // already: "Windows cannot decode AV1" leads to two opens, "no screen 2 here" to one. When the
  // second open fails, its own error is reported and not the refusal before it.
  const Case cases[] = {
      {"an H.264 source has no fallback", proto::Codec::kH264, "Windows cannot decode H.264", false,
       1, "Windows cannot decode H.264"},
      {"the fallback is refused too", proto::Codec::kAV1, "Windows cannot decode AV1", false, 2,
       "Windows cannot decode AV1"},
      {"another refusal", proto::Codec::kAV1, "no screen 2 here", false, 1, "no screen 2 here"},
      {"the fallback's opener fails", proto::Codec::kAV1, "Windows cannot decode AV1", true, 2,
       "the screen is gone"},
      {"the play cannot be sent", proto::Codec::kH264, "", false, 1, "the session is gone", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::FakePresentationAgent agent;
    testing::FakeLiveScreen screen(clock_);
    // Each case has a Sender, agent and screen of its own, so queued opens and counts start from
    // zero. The Sender is declared last and so released first, before the agent and the screen it
    // works with.
    auto sender = Sender::New(ctx_, agent.Send(), nullptr);
    sender->SetClock(clock_);
    agent.Attach(sender);
    testing::AgentPolicy policy;
    policy.RefusePlay = [&](const proto::AIPresentation&) { return c.Refusal; };
    agent.SetPolicy(policy);
    FakeSourceSpec spec;
    spec.Format.Codec = c.Codec;
    screen.PushOpen(spec);
    // Queued behind the first open, so it answers the second call, the one for the fallback.
    if (c.FailFallbackOpen) screen.PushOpen(base::Fail(no_screen));
    if (c.FailPlay) {
      agent.FailSends([](const proto::AIPresentation& p) { return p.Operation == "play"; },
                      base::Error("the session is gone"));
    }

    Result r = sender->Live(ctx_, "Screen 1", screen.Opener(), {});
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Code, kCodeError);
    EXPECT_EQ(screen.Opens().size(), c.Opens);
    for (int closes : screen.Closes()) EXPECT_EQ(closes, 1);
  }
}

// A successful result that holds a null source must be treated as a failed open. The empty agent
// log shows that the source is checked before any message goes out.
TEST_F(LiveShareTest, AnOpenerThatGivesNoSourceFailsTheStart) {
  LiveOpener nothing = [](bool) { return base::Result<std::unique_ptr<LiveSource>>(nullptr); };
  Result r = sender_->Live(ctx_, "Screen 1", nothing, options_);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "the shared screen could not be opened");
  EXPECT_EQ(r.Code, kCodeError);
  EXPECT_THAT(agent_.Log(), IsEmpty());
}

TEST_F(LiveShareTest, AReopenedSourceThatCannotReadBackLeavesTheVideoOnly) {
  refiningAgent();
  screen_.Spec = refining();
  screen_.PushFrame(500, 1000, true);
  ASSERT_EQ(live().Status, "sharing");
  ASSERT_TRUE(runUntil([&] { return !agent_.Tiles().empty(); }));
  // Queued before the loss is scripted, so that the reopen takes this source. With an equal format
  // the job is kept, and only the refinement falls away.
  screen_.PushOpen(FakeSourceSpec{});  // the same format, without read-back
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  ASSERT_TRUE(runUntil([&] { return screen_.Opens().size() == 2; }));
  screen_.PushFrame(500, 2000);
  ASSERT_TRUE(runUntil([&] { return sender_->State().Note == kVideoOnlyHere; }));
  EXPECT_TRUE(
      logged("[SHARE] the picture cannot be read back: the source does not read its picture back"));
  screen_.PushFrame(500, 3000);
  EXPECT_TRUE(runUntil([&] { return sent("packet").size() == 3; }));
}

TEST_F(LiveShareTest, AnOpenerFailureAndAnEndedCallAreTheFirstOutcome) {
  screen_.PushOpen(base::Fail(base::Error("no capture permission")));
  Result r = live();
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "no capture permission");
  EXPECT_EQ(r.Code, kCodeError);
  EXPECT_THAT(agent_.Log(), IsEmpty());

  // The call's context ends while the agent has not answered "play".
  testing::AgentPolicy policy;
  policy.AcceptPlay = false;
  agent_.SetPolicy(policy);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto started = std::async(std::launch::async,
                            [&] { return sender_->Live(ctx, "Screen 1", screen_.Opener(), {}); });
  // Waits until the play has reached the agent, so that the cancel hits Live while it waits for
  // the answer and not before it has sent anything.
  ASSERT_TRUE(agent_.WaitReceived(1));
  cancel();
  r = started.get();
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, ctx.Err()->Message());
  EXPECT_EQ(r.Code, kCodeError);
  // The job has ID 1 although an earlier start failed: an open that fails uses up no ID. The
  // abandoned play is followed by a stop, so the agent does not keep it.
  EXPECT_THAT(agent_.Log(), ElementsAre("play 1", "stop 1"));
}

TEST_F(LiveShareTest, ASourceThatCannotRefineSharesVideoOnly) {
  refiningAgent();
  struct Case {
    std::string Name;
    FakeSourceSpec Spec;
    std::string Log;
  };
  FakeSourceSpec empty = refining();
  empty.Grid = exact::Grid{0, 0};
  FakeSourceSpec failing = refining();
  failing.Grid = base::Fail(base::Error("a protected window"));
  // The three reasons lead to one and the same Note for the player; only the log tells them apart.
  // The agent here would accept refinement, so Exact is false on account of the source alone.
  const Case cases[] = {
      {"not a refiner", FakeSourceSpec{}, std::string("[SHARE] ") + std::string(kVideoOnlyHere)},
      {"an empty picture", empty, "[SHARE] no refinement: the picture is empty"},
      {"a refusal", failing, "[SHARE] no refinement: a protected window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    screen_.PushOpen(c.Spec);
    ASSERT_EQ(live().Status, "sharing");
    EXPECT_FALSE(sent("play").back().Exact);
    EXPECT_EQ(sender_->State().Note, kVideoOnlyHere);
    EXPECT_TRUE(logged(c.Log));
    EXPECT_EQ(change("live-stop").Status, "stopped");
  }
}

TEST_F(LiveShareTest, AnAgentThatDoesNotRefineGetsNoTile) {
  screen_.Spec = refining();
  ASSERT_EQ(live().Status, "sharing");
  // The play offers refinement because the source can do it; the agent's answer then decides.
  // Without its consent the picture is not even read back, as the zero reads below show.
  EXPECT_TRUE(sent("play")[0].Exact);
  EXPECT_EQ(sender_->State().Note, kVideoOnlyThere);
  EXPECT_TRUE(logged(std::string("[SHARE] ") + std::string(kVideoOnlyThere)));
  screen_.PushFrame(500, 1000, true);
  run(1s);
  EXPECT_EQ(sent("packet").size(), 1u);
  EXPECT_THAT(agent_.Tiles(), IsEmpty());
  EXPECT_EQ(screen_.Reads(), 0);
}

TEST_F(LiveShareTest, StillRegionsAreRefinedAndTileNumbersGoOnAcrossShares) {
  refiningAgent();
  screen_.Spec = refining();
  screen_.PushFrame(500, 1000, true);
  ASSERT_EQ(live().Status, "sharing");
  EXPECT_EQ(sender_->State().Note, "");
  EXPECT_TRUE(logged("[SHARE] refining 256×192 at 4000 kbit/s, tiles from 1"));
  // 4 x 3 cells, all still: every one becomes exact.
  ASSERT_TRUE(runUntil([&] {
    std::uint32_t cells = 0;
    for (const auto& t : agent_.Tiles()) cells += std::uint32_t{t.W} * t.H;
    // Tested for equality on purpose: a cell sent twice would take the sum past 12, and the wait
    // would fail.
    return cells == 12;
  }));
  const auto tiles = agent_.Tiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(tiles[i].Seq, i + 1);
    EXPECT_EQ(tiles[i].Generation, 1u);
    // A tile names the video frame it refines by that frame's AtMicros, here 1000.
    EXPECT_EQ(tiles[i].SourceSeq, 1000u);
  }
  EXPECT_EQ(tiles.back().Left, 0u);
  EXPECT_EQ(change("live-stop").Status, "stopped");
  // The summary lines are looked for only after the thread has ended.
  ASSERT_TRUE(runUntil([&] { return ended(); }));
  EXPECT_TRUE(logged(fmt::format("[SHARE] refined: {} tiles", tiles.size())));
  EXPECT_TRUE(logged("cells left"));

  // A second share of the same session goes on from the highest Seq.
  screen_.PushFrame(500, 2000, true);
  ASSERT_EQ(live().Status, "sharing");
  EXPECT_EQ(sender_->State().Last.Status, "");
  EXPECT_TRUE(logged(fmt::format("tiles from {}", tiles.size() + 1)));
  ASSERT_TRUE(runUntil([&] { return agent_.Tiles().size() > tiles.size(); }));
  // Numbering goes on across shares: had the first share sent 3 tiles, index 3 would hold Seq 4.
  // The generation, in contrast, belongs to the job and moves to 2.
  EXPECT_EQ(agent_.Tiles()[tiles.size()].Seq, tiles.size() + 1);
  EXPECT_EQ(agent_.Tiles()[tiles.size()].Generation, 2u);
}

TEST_F(LiveShareTest, VideoBytesComeOutOfTheRefinementBudget) {
  refiningAgent();
  // 400 kbit/s: 50 kB a second for video and tiles together.
  FakeSourceSpec slow = refining();
  slow.Kbps = 400;
  screen_.Spec = slow;
  screen_.PushFrame(500, 1000, true);
  ASSERT_EQ(live().Status, "sharing");
  ASSERT_TRUE(runUntil([&] { return !agent_.Tiles().empty() && agent_.Tiles().back().Left == 0; }));
  const std::size_t tiles = agent_.Tiles().size();
  // A frame beyond two bursts (164 kB each) empties the budget whatever it
  // held: the tiles wait more than three seconds.
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  ASSERT_TRUE(runUntil([&] { return screen_.Opens().size() == 2; }));
  screen_.PushFrame(400000, 2000);
  // The first frame made one packet, so a third packet means that at least two pieces of the large
  // frame are out.
  ASSERT_TRUE(runUntil([&] { return sent("packet").size() > 2; }));
  // Two seconds at 50 kB a second bring back about 100 kB, less than one burst of 164 kB, so no
  // new tile may appear yet. The 10 s limit after that leaves ample time for the rest.
  run(2s);
  EXPECT_EQ(agent_.Tiles().size(), tiles);
  EXPECT_TRUE(runUntil([&] { return agent_.Tiles().size() > tiles; }, 10s));
}

TEST_F(LiveShareTest, AnIdleShareWakesEvery20MsOnlyWhileCellsWaitForRefinement) {
  testing::AgentPolicy policy;
  policy.ReadyExact = true;
  policy.AckChunks = false;  // the share idles until the packet is acknowledged
  policy.AckTiles = false;   // and cells stay to refine
  struct Case {
    std::string Name;
    bool Refines;
    bool Wakes;
  };
  const Case cases[] = {{"refining", true, true}, {"video only", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    agent_.SetPolicy(policy);
    screen_.Spec = c.Refines ? refining() : FakeSourceSpec{};
    screen_.Spec.Kbps = 100;
    screen_.PushFrame(500, 1000, true);
    ASSERT_EQ(live().Status, "sharing");
    // Five steps make 100 ms, which stays below the 250 ms between two polls of Covered, so such a
    // poll is not mistaken for a refinement wake.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(advance(20ms), c.Wakes) << i;
    agent_.SetPolicy({});
    EXPECT_EQ(change("live-stop").Status, "stopped");
    ASSERT_TRUE(runUntil([&] { return ended(); }));
  }
}

TEST_F(LiveShareTest, APausedShareReadsNoFrameUntilItResumes) {
  ASSERT_EQ(live().Status, "sharing");
  Result r = change("live-pause");
  EXPECT_EQ(r.Status, "paused");
  EXPECT_EQ(r.Code, 0);
  const int nexts = screen_.Nexts();
  // Stays queued for the whole pause; it is the frame whose packet is awaited after "live-resume".
  screen_.PushFrame(100, 1000);
  run(1s);
  EXPECT_EQ(screen_.Nexts(), nexts);
  EXPECT_TRUE(sender_->State().Paused);

  // An unknown operation changes nothing: the answer carries the error but keeps the status of the
  // paused share. The same call on a running share, at the end of the test, has the status
  // "error".
  r = change("live-x");
  EXPECT_EQ(r.Status, "paused");
  EXPECT_EQ(r.Error, "unknown sharing change live-x");
  EXPECT_EQ(r.Code, kCodeError);
  EXPECT_TRUE(sender_->State().Paused);

  r = change("live-resume");
  EXPECT_EQ(r.Status, "sharing");
  ASSERT_TRUE(runUntil([&] { return !sent("packet").empty(); }));
  const auto views = sent("view");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Name, "Screen 1 · paused");
  EXPECT_EQ(views[1].Name, "Screen 1");
  EXPECT_EQ(views[0].ID, 1u);

  r = change("live-x");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "unknown sharing change live-x");
}

TEST_F(LiveShareTest, ACoveredScreenIsPolledEvery250MsAndShowsNothing) {
  ASSERT_EQ(live().Status, "sharing");
  screen_.SetCovered(true);
  const int polls = screen_.CoveredPolls();
  run(1s);
  // At most one poll every 250 ms (the first poll that sees it may come
  // late by one interval).
  EXPECT_GE(screen_.CoveredPolls() - polls, 3);
  // One second holds four intervals of 250 ms; three polls are accepted as well, because the first
  // may come one interval late.
  EXPECT_LE(screen_.CoveredPolls() - polls, 4);
  EXPECT_TRUE(sender_->State().Covered);
  const int nexts = screen_.Nexts();
  screen_.PushFrame(100, 1000);
  run(1s);
  EXPECT_EQ(screen_.Nexts(), nexts);
  EXPECT_THAT(sent("packet"), IsEmpty());
  EXPECT_EQ(sent("view").at(0).Name, "Screen 1 · paused");

  screen_.SetCovered(false);
  ASSERT_TRUE(runUntil([&] { return !sent("packet").empty(); }));
  EXPECT_FALSE(sender_->State().Covered);
  EXPECT_EQ(sent("view").back().Name, "Screen 1");
}

TEST_F(LiveShareTest, ALostCaptureIsReopenedAfterThePausedTitleWithBackOff) {
  ASSERT_EQ(live().Status, "sharing");
  screen_.PushFrame(100, 1000, true);
  ASSERT_TRUE(runUntil([&] { return !sent("packet").empty(); }));
  // Seven failures followed by the default source make nine opens: index 0 is the start, 1 to 7
  // fail, and 8 succeeds.
  for (int i = 0; i < 7; ++i) screen_.PushOpen(base::Fail(base::Error("not yet")));
  screen_.PushNext(base::Fail(base::Wrap(ErrCaptureAnew, "the display changed")));
  ASSERT_TRUE(runUntil([&] { return sender_->State().Reopening; }));
  EXPECT_EQ(sent("view").back().Name, "Screen 1 · paused");
  EXPECT_THAT(screen_.Closes(), ElementsAre(1));
  const base::SteadyTime titled = clock_.Now();

  ASSERT_TRUE(runUntil([&] { return screen_.Opens().size() == 9; }, 30s));
  const auto opens = screen_.Opens();
  EXPECT_GE(opens[1].second - titled, 1s);
  EXPECT_LT(opens[1].second - titled, 1s + 250ms);
  // Gap i lies between opens i + 1 and i + 2. The wait doubles from 100 ms to 1600 ms and is then
  // held at 2000 ms instead of 3200 ms. Together with the first second this takes about 8.1 s,
  // well within the 30 s limit. Each gap may be up to 250 ms longer than its wait.
  const std::chrono::milliseconds backoff[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto gap = opens[i + 2].second - opens[i + 1].second;
    EXPECT_GE(gap, backoff[i]) << i;
    EXPECT_LT(gap, backoff[i] + 250ms) << i;
  }
  // The same format: the job goes on, without "play" or "prime".
  EXPECT_FALSE(sender_->State().Reopening);
  screen_.PushFrame(100, 2000);
  ASSERT_TRUE(runUntil([&] { return sent("packet").size() == 2; }));
  EXPECT_EQ(sent("play").size(), 1u);
  EXPECT_EQ(sent("prime").size(), 1u);
  EXPECT_EQ(sent("packet")[1].ID, 1u);
  EXPECT_EQ(sent("view").back().Name, "Screen 1");

  // A second loss starts the back-off again from 100 ms.
  screen_.PushOpen(base::Fail(base::Error("not yet")));
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  ASSERT_TRUE(runUntil([&] { return screen_.Opens().size() == 11; }));
  const auto again = screen_.Opens();
  // Without a fresh start the gap would be at least 2 s, the value the back-off had reached.
  EXPECT_LT(again[10].second - again[9].second, 100ms + 250ms);
  // Every opener and source call ran on the share's one thread.
  const auto threads = screen_.Threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(LiveShareTest, HeldCellsAreClearedBeforeTheFirstFrameAfterAReopen) {
  refiningAgent();
  screen_.Spec = refining();
  screen_.PushFrame(500, 1000, true);
  ASSERT_EQ(live().Status, "sharing");
  ASSERT_TRUE(runUntil([&] { return !agent_.Tiles().empty(); }));
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  ASSERT_TRUE(runUntil([&] { return screen_.Opens().size() == 2; }));
  screen_.PushFrame(500, 2000);
  ASSERT_TRUE(runUntil([&] { return sent("packet").size() == 2; }));
  const auto log = agent_.Log();
  const auto clear = std::find(log.begin(), log.end(), "clear 1");
  ASSERT_NE(clear, log.end());
  // The clear has to come directly before the first new packet: exact cells of the old picture
  // must not stay on top of new video. It carries the new frame's AtMicros, 2000.
  EXPECT_EQ(*(clear + 1), "packet 1 500");
  const auto clears = agent_.Clears();
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].SourceSeq, 2000u);
  // Every cell that was held, and only those.
  std::uint32_t held = 0;
  for (const auto& t : agent_.Tiles()) {
    // A greater distance from the end means an earlier entry, so only tiles logged before the
    // clear are summed. In a log of 10 entries with the clear at index 6, a tile at index 3 has
    // distance 7 > 4 and counts, one at index 8 has 2 and does not.
    if (log.end() - std::find(log.begin(), log.end(), "tile 1 " + std::to_string(t.Seq)) >
        log.end() - clear) {
      held += std::uint32_t{t.W} * t.H;
    }
  }
  auto set = exact::SetFromBytes(clears[0].Cells, 12);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Count(), held);
}

TEST_F(LiveShareTest, AReopenWithAnotherFormatStartsAHiddenJobAndPrimesIt) {
  refiningAgent();
  screen_.Spec = refining();
  screen_.PushFrame(500, 1000, true);
  ASSERT_EQ(live().Status, "sharing");
  ASSERT_TRUE(runUntil([&] { return !agent_.Tiles().empty(); }));
  // Sets fullscreen and hidden on the running job; both have to carry over to the job that
  // replaces it.
  ASSERT_TRUE(sender_->View(true, true));
  FakeSourceSpec wider = refining();
  wider.Format.Width = 320;
  wider.Format.VisibleWidth = 320;
  wider.Grid = exact::Grid{320, 192};
  screen_.PushOpen(wider);
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  // The 20000 bytes are sent as 16384 and 3616. The prime comes after the second piece, so waiting
  // for it guarantees the five log entries compared below.
  screen_.PushFrame(20000, 2000, true);
  ASSERT_TRUE(runUntil([&] { return sent("prime").size() == 2; }));

  const auto plays = sent("play");
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[1].ID, 2u);
  EXPECT_EQ(plays[1].Width, 320);
  EXPECT_TRUE(plays[1].Fullscreen);
  EXPECT_TRUE(plays[1].Exact);
  const auto log = agent_.Log();
  const auto play = std::find(log.begin(), log.end(), "play 2");
  ASSERT_NE(play, log.end());
  EXPECT_THAT(std::vector<std::string>(play, play + 5),
              ElementsAre("play 2", "view 2", "packet 2 16384 more", "packet 2 3616", "prime 2"));
  EXPECT_TRUE(sent("view").back().Hidden);
  EXPECT_TRUE(sent("view").back().Fullscreen);
  // Nothing of the replaced job after the new one began.
  for (auto it = play; it != log.end(); ++it) {
    EXPECT_THAT(*it, ::testing::Not(::testing::MatchesRegex("[a-z]+ 1( .*)?")));
  }
  EXPECT_TRUE(logged("[SHARE] refining 320×192 at 4000 kbit/s"));

  // A late acknowledgement still reaches the replaced job's stopped refiner.
  auto replaced = LiveTestAccess::Job(*sender_, 1);
  ASSERT_NE(replaced, nullptr);
  proto::ExactAck ack;
  ack.Generation = 1;
  // Generation 1 leads the acknowledgement to the replaced job although job 2 is running. The
  // pointer taken above keeps that job alive for the check.
  ack.Seq = 90;
  sender_->DeliverExact(ack);
  EXPECT_EQ(replaced->Refine->Acked(), 90u);
}

TEST_F(LiveShareTest, ANewJobThatCannotBeHiddenAgainEndsTheShareAsDisconnected) {
  ASSERT_EQ(live().Status, "sharing");
  ASSERT_TRUE(sender_->View(false, true));
  FakeSourceSpec wider;
  // A different coded width alone makes the format unequal, so a new job is started. Its hidden
  // state must be repeated to the agent, and that "view" is the message made to fail.
  wider.Format.Width = 320;
  screen_.PushOpen(wider);
  agent_.FailSends(
      [](const proto::AIPresentation& p) { return p.Operation == "view" && p.ID == 2; },
      base::Error("gone"));
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  ASSERT_TRUE(runUntil([&] { return ended(); }));
  EXPECT_THAT(screen_.Closes(), ElementsAre(1, 1));
  EXPECT_EQ(sent("play").size(), 2u);
  EXPECT_FALSE(sent("play")[1].Fullscreen);
  EXPECT_THAT(sent("stop"), IsEmpty());
}

TEST_F(LiveShareTest, AJobStoppedDuringTheReopenClosesTheNewSource) {
  std::atomic<int> calls{0};
  LiveOpener opener = [&, open = screen_.Opener()](bool fallback) {
    // The opener runs on the share's own thread, so "live-stop" has to be answered here without
    // waiting for that thread, or the two would wait for each other. The source opened afterwards
    // has no job left and must still be closed, hence the two closes.
    if (++calls == 2) {
      // The user stops the share while the screen is being opened again.
      EXPECT_EQ(sender_->Change(ctx_, "live-stop", Options{}).Status, "stopped");
    }
    return open(fallback);
  };
  const std::uint64_t before = rests();
  ASSERT_EQ(sender_->Live(ctx_, "Screen 1", opener, options_).Status, "sharing");
  waitRest(before);
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  ASSERT_TRUE(runUntil([&] { return ended(); }));
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(screen_.Closes(), ElementsAre(1, 1));
  EXPECT_EQ(sender_->State().Last.Status, "stopped");
  EXPECT_EQ(agent_.Log().back(), "stop 1");
}

TEST_F(LiveShareTest, PacketsGoOneAtATimeAndTheFirstIsPrimedOnce) {
  testing::AgentPolicy policy;
  policy.AckChunks = false;
  agent_.SetPolicy(policy);
  screen_.PushFrame(20000, 1000, true);
  screen_.PushFrame(100, 2000);
  ASSERT_EQ(live().Status, "sharing");
  EXPECT_THAT(agent_.Log(), ElementsAre("play 1", "packet 1 16384 more"));
  EXPECT_EQ(screen_.Nexts(), 1);
  // With automatic acknowledgements off, each "ready" releases exactly one packet. The 20000 byte
  // frame therefore needs two, and Next is called a second time only after both; the prime goes
  // out right behind the last piece, without waiting for its acknowledgement.
  auto acknowledge = [&] {
    const std::uint64_t before = rests();
    agent_.Answer(1, "ready");
    waitRest(before);
  };
  acknowledge();
  EXPECT_THAT(agent_.Log(),
              ElementsAre("play 1", "packet 1 16384 more", "packet 1 3616", "prime 1"));
  EXPECT_EQ(screen_.Nexts(), 1);
  acknowledge();
  EXPECT_THAT(agent_.Log(), ElementsAre("play 1", "packet 1 16384 more", "packet 1 3616", "prime 1",
                                        "packet 1 100"));
  EXPECT_EQ(screen_.Nexts(), 2);
  const auto packets = sent("packet");
  EXPECT_TRUE(packets[0].Keyframe);
  EXPECT_EQ(packets[0].AtMicros, 1000u);
  EXPECT_EQ(packets[0].Generation, 1u);
  EXPECT_FALSE(packets[2].Keyframe);
  EXPECT_EQ(packets[2].AtMicros, 2000u);
  EXPECT_EQ(sent("prime")[0].Generation, 1u);
}

TEST_F(LiveShareTest, AFailureEndsTheShareAndStaysItsLastResult) {
  const base::Error down("the link is down");
  // The rule outlives this call, so `which` is captured by value. Presentation messages are
  // decoded to pass on their operation, others come with an empty one. Only the chosen message
  // fails, so the "stop" that ends the share still reaches the agent.
  auto fail_all = [&](auto which) {
    agent_.FailMessages(
        [which](const proto::Message& m) {
          if (m.Type() != proto::AIPresentation::kType) return which(m, "");
          auto p = proto::AIPresentation::Decode(base::Blob(*m.EncodePayload()));
          return p && which(m, p->Operation);
        },
        down);
  };
  struct Case {
    std::string Name;
    bool Refine;
    std::function<void()> Trigger;
    std::string Error;
  };
  const Case cases[] = {
      {"the source fails", false,
       [&] { screen_.PushNext(base::Fail(base::Error("the encoder crashed"))); },
       "the encoder crashed"},
      {"a packet cannot be sent", false,
       [&] {
         fail_all([](const proto::Message&, const std::string& op) { return op == "packet"; });
         screen_.PushFrame(100, 1);
       },
       down.Message()},
      {"the prime cannot be sent", false,
       [&] {
         fail_all([](const proto::Message&, const std::string& op) { return op == "prime"; });
         screen_.PushFrame(100, 1);
       },
       down.Message()},
      {"a tile cannot be sent", true,
       [&] {
         fail_all([](const proto::Message& m, const std::string&) {
           return m.Type() == proto::ExactTile::kType;
         });
         screen_.PushFrame(100, 1);
       },
       down.Message()},
      {"a clear cannot be sent", true,
       [&] {
         screen_.PushFrame(100, 1);
         // A clear is sent only for cells the agent holds, so a tile has to arrive before the
         // capture is lost.
         ASSERT_TRUE(runUntil([&] { return !agent_.Tiles().empty(); }));
         fail_all([](const proto::Message& m, const std::string&) {
           return m.Type() == proto::ExactClear::kType;
         });
         screen_.PushNext(base::Fail(ErrCaptureAnew));
         screen_.PushFrame(100, 2);
       },
       down.Message()},
      {"no acknowledgement for 8 s", false,
       [&] {
         // The eight seconds pass in fake time, within the default 20 s limit of runUntil below.
         testing::AgentPolicy policy;
         policy.AckChunks = false;
         agent_.SetPolicy(policy);
         screen_.PushFrame(100, 1);
       },
       "The connection is too slow to keep showing video. Playback stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::AgentPolicy policy;
    policy.ReadyExact = true;
    agent_.SetPolicy(policy);
    // Lifts the previous case's rule first; otherwise it would also hit the messages of this
    // share.
    agent_.FailMessages(nullptr, down);
    screen_.Spec = c.Refine ? refining() : FakeSourceSpec{};
    ASSERT_EQ(live().Status, "sharing");
    const std::uint64_t id = sent("play").back().ID;
    c.Trigger();
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    agent_.Flush();
    const State state = sender_->State();
    EXPECT_EQ(state.Mode, "");
    EXPECT_EQ(state.Last.Status, "error");
    EXPECT_EQ(state.Last.Error, c.Error);
    EXPECT_EQ(state.Last.Code, kCodeError);
    EXPECT_THAT(agent_.Log(), Contains("stop " + std::to_string(id)));
  }
  agent_.FailMessages(nullptr, down);
}

TEST_F(LiveShareTest, ATitleThatCannotBeSentEndsTheShareAsDisconnected) {
  agent_.FailSends([](const proto::AIPresentation& p) { return p.Operation == "view"; },
                   base::Error("gone"));
  ASSERT_EQ(live().Status, "sharing");
  // The command itself succeeds, because the share takes the pause before its title is sent; the
  // failed title then ends the share.
  EXPECT_EQ(change("live-pause").Status, "paused");
  ASSERT_TRUE(runUntil([&] { return ended(); }));
  EXPECT_THAT(screen_.Closes(), ElementsAre(1));
  // Not a failure of the share's own: nothing is stopped or stored.
  EXPECT_THAT(sent("stop"), IsEmpty());
  EXPECT_EQ(sender_->State().Last.Status, "");
}

TEST_F(LiveShareTest, APictureThatCannotBeReadBackLeavesTheVideoUntilTheNextReopen) {
  refiningAgent();
  screen_.Spec = refining();
  screen_.FailReads(base::Error("the picture went away"));
  screen_.PushFrame(500, 1000, true);
  ASSERT_EQ(live().Status, "sharing");
  ASSERT_TRUE(runUntil([&] { return screen_.Reads() > 0; }));
  // One more interval after the failed read, so that the share has written its log line and the
  // Note.
  advance(FakeLiveScreen::kFrameInterval);
  EXPECT_TRUE(logged("[SHARE] the picture cannot be read back: the picture went away"));
  EXPECT_EQ(sender_->State().Note, kVideoOnlyHere);
  screen_.PushFrame(500, 2000);
  ASSERT_TRUE(runUntil([&] { return sent("packet").size() == 2; }));
  // Neither the new frame nor half a second more leads to a tile: after a failed read, refinement
  // stays off until the screen is opened again.
  run(500ms);
  EXPECT_THAT(agent_.Tiles(), IsEmpty());

  screen_.FailReads(std::nullopt);
  screen_.PushNext(base::Fail(ErrCaptureAnew));
  ASSERT_TRUE(runUntil([&] { return screen_.Opens().size() == 2; }));
  // The Note is withdrawn with the reopen itself, before a new frame arrives. The format is the
  // same, so the job goes on and the single play is still the first one.
  EXPECT_EQ(sender_->State().Note, "");
  screen_.PushFrame(500, 3000);
  ASSERT_TRUE(runUntil([&] { return !agent_.Tiles().empty(); }));
  EXPECT_EQ(sent("play").size(), 1u);
  EXPECT_EQ(screen_.Threads().size(), 1u);
}

}  // namespace
}  // namespace quarn::presentation
