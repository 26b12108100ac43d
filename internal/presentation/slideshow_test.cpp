// Slide shows against the scripted agent on a fake clock: starting notes,
// the timer, the player's changes, the slides the agent holds, and the
// show's end; Present and Start choosing a show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/presentation/fake_presentation_agent.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"
#include "internal/presentation/slideshow_internal.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::presentation {

// Looks into the Sender's job table under its lock. Null means that the job is no longer listed.
struct SlideshowTestAccess {
  static std::shared_ptr<LocalMedia> Job(Sender& s, std::uint64_t id) {
    std::lock_guard lock(s.mu_);
    auto it = s.jobs_.find(id);
    return it == s.jobs_.end() ? nullptr : it->second;
  }
};

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// After 1, 2, 3, 4 the second use of 2 moves it to the end, giving 1, 3, 4, 2. Then 5 makes five
// entries and pushes out 1, although 2 was first added right after it.
TEST(SlideRecencyTest, KeepsTheFourMostRecentlyUsed) {
  SlideRecency held;
  for (std::uint32_t n : {1, 2, 3, 4, 2, 5}) held.Use(n);
  EXPECT_THAT(held.Order, ElementsAre(3, 4, 2, 5));
  EXPECT_FALSE(held.Holds(1));
  EXPECT_TRUE(held.Holds(2));
}

TEST(SlideIntervalTest, TakesFiveToThirtySecondsAndZeroForFive) {
  EXPECT_EQ(intervalOf(0).value(), 5s);
  EXPECT_EQ(intervalOf(5).value(), 5s);
  EXPECT_EQ(intervalOf(30).value(), 30s);
  // 4 and 31 lie just outside the range, 1 just above the special zero, and 255 is the largest
  // value the type can hold.
  for (std::uint8_t bad : {1, 4, 31, 255}) {
    ASSERT_FALSE(intervalOf(bad));
    EXPECT_EQ(intervalOf(bad).error().Message(), "Choose an interval of 5 to 30 seconds.");
  }
}

// Connects a Sender to the scripted agent and a fake clock, so intervals pass only when a test
// advances the clock. The show's own thread still runs in real time, which is why tests call
// settle or finished before they check what it did.
class SlideshowTest : public ::testing::Test {
 protected:
  SlideshowTest() {
    std::tie(session_, end_session_) = base::WithCancel(base::Context::Background());
    // The callback looks up sender_ when it runs, so it can be handed over before the assignment
    // is done.
    sender_ = Sender::New(session_, agent_.Send(), [this] { sender_->Close(); });
    sender_->SetClock(clock_);
    agent_.Attach(sender_);
  }
  // The Sender is closed and released while the clock and the agent it works with still exist.
  ~SlideshowTest() override {
    sender_->Close();
    sender_.reset();
  }

  // Creates missing folders, so names like "mixed/p9.png" work. The temporary stream closes at the
  // end of its statement, so the data is written out before the path is returned.
  std::string write(const std::string& name, const base::Bytes& data) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return path;
  }
  // s1.png, s2.png ... each a real small picture.
  std::vector<std::string> pictures(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
      out.push_back(write(fmt::format("s{}.png", i), testing::PNG(8, 6)));
    return out;
  }
  // Stretches a real PNG to the wanted size without writing the bytes. Its header stays valid, so
  // a refusal can only be due to the size.
  std::string sparse(const std::string& name, std::uint64_t size) {
    const std::string path = write(name, testing::PNG(8, 6));
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }
  Result start(const std::vector<std::string>& paths) {
    return sender_->Slideshow(ctx_, paths, options_);
  }
  Result change(const std::string& op, Options o = {}) { return sender_->Change(ctx_, op, o); }
  // "show 1", "slide 2", "turn 2 fade", "stop": what the agent received.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& m : agent_.Received()) {
      std::string line = m.Operation;
      // Messages without a slide number, such as "stop", show just their operation.
      if (m.Generation != 0) line += " " + std::to_string(m.Generation);
      if (m.Fade) line += " fade";
      out.push_back(line);
    }
    return out;
  }
  // Waits until the agent got n messages, the show took every answer, and
  // it waits with `timers` timers (its own, once nothing is in flight).
  void settle(std::size_t n, int timers = 1) {
    // WaitReceived lets more than n messages pass, so the exact count is checked again at the end,
    // once the show is idle. Expect 1 timer while a show runs, 0 while it is paused and 2 with a
    // transfer still unacknowledged.
    ASSERT_TRUE(agent_.WaitReceived(n)) << ::testing::PrintToString(ops());
    agent_.Flush();
    // The show is taken to be the test's first job; if that one is gone, there is nothing to wait
    // for.
    auto job = SlideshowTestAccess::Job(*sender_, 1);
    // Measured on the real clock, as the fake one stands still during this wait.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (job && (job->Ready.Size() != 0 || clock_.Timers() != timers)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit)
          << "the show did not settle: " << clock_.Timers() << " timers, "
          << (job ? job->Ready.Size() : 0) << " answers waiting";
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(agent_.Received().size(), n) << ::testing::PrintToString(ops());
  }
  // Waits until no job runs any more.
  presentation::State finished() {
    // Running out of time is no failure here; the caller sees it in the Mode that is still set.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!sender_->State().Mode.empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    agent_.Flush();
    return sender_->State();
  }

  base::FakeClock clock_;
  testkit::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  base::Context session_ = base::Context::Background();
  base::CancelFunc end_session_;
  Options options_;
  testing::FakePresentationAgent agent_;
  std::shared_ptr<Sender> sender_;
};

// Two files are one byte over the limit and one is empty, which leaves two of five. The note lists
// the reasons in the order met, then the agent's own remark.
TEST_F(SlideshowTest, StartingNotesWhatWasSkippedAndWhy) {
  const std::uint64_t over = kMaxPicture + 1;
  testing::AgentPolicy policy;
  policy.ShownRemark = "on screen 2";
  agent_.SetPolicy(policy);
  const auto good = pictures(2);
  Result r = start({sparse("big1.png", over), sparse("big2.jpg", over), write("empty.png", {}),
                    good[0], good[1]});
  EXPECT_EQ(r.Status, "shown");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Detail, "slide 1 / 2");
  EXPECT_EQ(r.Name, "s1.png");
  EXPECT_EQ(r.Note, "3 of 5 skipped: 2 over 16 MiB, 1 unreadable \u00b7 on screen 2");
  // The second message is the preload of slide 2. Without loop there is nothing before slide 1 to
  // send.
  settle(2);
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2"));
  const auto first = agent_.Received().at(0);
  // The agent gets the name without its extension, while the result and the state carry the file
  // name.
  EXPECT_EQ(first.Name, "s1");
  EXPECT_EQ(agent_.Received().at(1).Name, "s2");

  const State s = sender_->State();
  EXPECT_EQ(s.Mode, "slides");
  EXPECT_EQ(s.Slide, 1);
  EXPECT_EQ(s.Slides, 2);
  EXPECT_EQ(s.Name, "s1.png");
  EXPECT_EQ(s.Interval, 5);
  EXPECT_EQ(s.Speed, 1);
}

// Each case fails before a message goes out, which the empty list at the end confirms.
TEST_F(SlideshowTest, StartRefusals) {
  const auto good = pictures(1);
  const std::string fifo = dir_ / "x.png";
  // Nothing ever writes to this FIFO, so it has to be refused by its type and not by reading it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The second case needs two paths, since a single one would go to Show before the interval is
  // looked at. The third has one shared reason and so no counts; the fourth has two reasons and
  // counts both.
  struct Case {
    std::vector<std::string> Paths;
    std::uint8_t Interval;
    std::string Error;
  } cases[] = {
      {{}, 0, "Choose PNG or JPEG pictures, or a folder with some."},
      {{good[0], good[0]}, 31, "Choose an interval of 5 to 30 seconds."},
      {{write("e1.png", {}), write("e2.png", {})}, 0, "2 of 2 skipped: unreadable"},
      {{write("text.png", {'h', 'i'}), write("huge.png", testing::PNGHeader(8192, 4097)), fifo},
       0,
       "3 of 3 skipped: 2 not a PNG or JPEG it can show, 1 unreadable"},
  };
  for (const auto& c : cases) {
    options_.Interval = c.Interval;
    Result r = start(c.Paths);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, c.Error);
  }
  EXPECT_THAT(agent_.Received(), IsEmpty());
}

TEST_F(SlideshowTest, OneUsablePictureIsShownAloneWithTheNote) {
  const std::string fifo = dir_ / "x.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The frame header lies behind 100 kB of comments: the 4 KiB buffer is
  // no limit.
  const std::string late = write("late.jpg", testing::JPEG(16, 16, 100000));
  // A single path goes straight to Show, so there is no skip note.
  Result alone = start({late});
  EXPECT_EQ(alone.Status, "shown");
  EXPECT_EQ(alone.Detail, "");
  // Three paths do get checked. One remains and is shown as a plain picture, now with the note;
  // both skipped files have the same reason, so it is not counted.
  Result r = start({fifo, late, write("empty.jpg", {})});
  EXPECT_EQ(r.Status, "shown");
  EXPECT_EQ(r.Detail, "");
  EXPECT_EQ(r.Name, "late.jpg");
  EXPECT_EQ(r.Note, "2 of 3 skipped: unreadable");
  EXPECT_EQ(sender_->State().Mode, "show");
  // A slide show numbers its pictures from 1, so zero throughout proves that none was started.
  for (const auto& m : agent_.Received()) EXPECT_EQ(m.Generation, 0u);
}

// Covers a first picture that cannot be sent and one that the agent closes before showing it.
// Neither may leave a show running.
TEST_F(SlideshowTest, WithoutTheFirstSlideShownNoShowRuns) {
  const auto paths = pictures(2);
  agent_.FailSends([](const proto::AIPresentation& m) { return m.Operation == "show"; },
                   base::Error("write: broken pipe"));
  Result unsent = start(paths);
  EXPECT_EQ(unsent.Code, 1);
  EXPECT_EQ(unsent.Error, "write: broken pipe");

  agent_.FailSends(nullptr, base::Error("unused"));
  testing::AgentPolicy silent;
  silent.ShowPictures = false;
  agent_.SetPolicy(silent);
  // Start blocks until the agent answers, so it runs on another thread while the test sends that
  // answer.
  auto pending = std::async(std::launch::async, [&] { return start(paths); });
  ASSERT_TRUE(agent_.WaitReceived(1));
  // The failed attempt above already used up job 1, so this one is job 2.
  agent_.Answer(2, "esc");
  const Result esc = pending.get();
  EXPECT_EQ(esc.Status, "esc");
  EXPECT_EQ(esc.Code, 2);
  // The send that failed was not received and leaves no entry here.
  EXPECT_THAT(ops(), ElementsAre("show 1"));  // no slide follows
  EXPECT_EQ(sender_->State().Last.Status, "esc");
}

// With two slides both neighbours of slide 1 are slide 2. It is sent once, and from then on both
// are held, so every interval costs a single turn message.
TEST_F(SlideshowTest, LoopingTwoPicturesSendsTheOtherOnceThenOnlyTurns) {
  options_.Loop = true;
  const auto paths = pictures(2);
  ASSERT_EQ(start(paths).Status, "shown");
  settle(2);
  clock_.Advance(4s);
  // One second short of the interval, nothing may have been sent.
  settle(2);
  clock_.Advance(1s);  // the default interval
  settle(3);
  clock_.Advance(5s);
  settle(4);
  clock_.Advance(5s);
  settle(5);
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "turn 1", "turn 2"));
  EXPECT_EQ(sender_->State().Slide, 2);
  EXPECT_EQ(sender_->State().Name, "s2.png");

  Result r = change("show-clear");
  EXPECT_EQ(r.Status, "stopped");
  EXPECT_EQ(r.Detail, "off in 0 ms");
  EXPECT_EQ(ops().back(), "stop");
  EXPECT_EQ(finished().Last.Status, "stopped");
}

// The turn to slide 2 comes at 5 s and the end at 10 s, so at 9 s there must still be three
// messages. The result is "end" from Slides::end, not the "stopped" of a stop asked for from
// outside.
TEST_F(SlideshowTest, WithoutLoopTheShowEndsOneIntervalAfterItsLastSlide) {
  ASSERT_EQ(start(pictures(2)).Status, "shown");
  settle(2);
  clock_.Advance(5s);
  settle(3);
  clock_.Advance(4s);
  settle(3);
  clock_.Advance(1s);
  ASSERT_TRUE(agent_.WaitReceived(4));
  const State s = finished();
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "stop"));
  EXPECT_EQ(s.Mode, "");
  EXPECT_EQ(s.Last.Status, "end");
  EXPECT_EQ(s.Last.Code, 0);
}

TEST_F(SlideshowTest, IntervalChanges) {
  options_.Interval = 10;
  ASSERT_EQ(start(pictures(3)).Status, "shown");
  settle(2);
  // Interval is zero here, which means the default when a show starts but is refused as a change.
  Options zero;
  Result refused = change("slides-interval", zero);
  EXPECT_EQ(refused.Error, "Choose an interval of 5 to 30 seconds.");
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(sender_->State().Interval, 10);
  clock_.Advance(7s);
  settle(2);
  // The slide was due at 10 s, now at 5 s, which has passed.
  Options five;
  five.Interval = 5;
  EXPECT_EQ(change("slides-interval", five).Status, "playing");
  // The clock is not moved again: a due time in the past makes the timer fire as soon as it is
  // armed. The turn to slide 2 and the preload of slide 3 make it four messages.
  settle(4);
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "slide 3"));
  EXPECT_EQ(sender_->State().Interval, 5);
  EXPECT_EQ(sender_->State().Mode, "slides");  // the refusal did not end it
}

TEST_F(SlideshowTest, PauseResumeAndSteppingWhilePaused) {
  options_.Interval = 10;
  ASSERT_EQ(start(pictures(4)).Status, "shown");
  settle(2);
  clock_.Advance(6s);
  // Not paused: the due time stays at 10 s.
  EXPECT_EQ(change("slides-resume").Status, "playing");
  // Now at 10 s the turn must come. Had the needless resume restarted the interval, it would be
  // due at 16 s.
  clock_.Advance(4s);
  settle(4);
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "slide 3"));

  EXPECT_EQ(change("slides-pause").Status, "paused");
  // No timers at all: a paused show waits just for commands.
  settle(4, 0);
  EXPECT_TRUE(sender_->State().Paused);
  clock_.Advance(60s);
  settle(4, 0);
  Result step = change("slides-next");
  EXPECT_EQ(step.Status, "paused");
  EXPECT_EQ(step.Code, 0);
  // A step works during a pause, sending turn 3 and slide 4, but arms no timer.
  settle(6, 0);
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "slide 3", "turn 3", "slide 4"));
  EXPECT_TRUE(sender_->State().Paused);
  EXPECT_EQ(sender_->State().Slide, 3);

  // Resuming waits a whole interval.
  EXPECT_EQ(change("slides-resume").Status, "playing");
  settle(6);
  // The due time is now 10 s after the resume, so 9 s bring nothing and the tenth brings the turn.
  clock_.Advance(9s);
  settle(6);
  clock_.Advance(1s);
  // Just one more message: slide 4 is the last, and slide 3 before it is still held.
  settle(7);
  EXPECT_EQ(ops().back(), "turn 4");
}

TEST_F(SlideshowTest, StepsLoopFadeAndUnknownChanges) {
  ASSERT_EQ(start(pictures(3)).Status, "shown");
  settle(2);
  // The first slide without loop: nothing before it.
  EXPECT_EQ(change("slides-prev").Status, "playing");
  Result unknown = change("slides-x");
  EXPECT_EQ(unknown.Error, "unknown slideshow change slides-x");
  EXPECT_EQ(unknown.Code, 1);
  settle(2);
  Options on;
  on.Loop = true;
  on.Fade = true;
  EXPECT_EQ(change("slides-loop", on).Status, "playing");  // preloads the last slide
  settle(3);
  // Sends nothing by itself; the next turn message carries the fade.
  EXPECT_EQ(change("slides-fade", on).Status, "playing");
  // Position -1 now wraps to slide 3. It was preloaded by the loop change, so only the turn goes
  // out.
  EXPECT_EQ(change("slides-prev").Status, "playing");
  settle(4);
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "slide 3", "turn 3 fade"));
  EXPECT_EQ(sender_->State().Slide, 3);
  EXPECT_TRUE(sender_->State().Loop);
  EXPECT_TRUE(sender_->State().Fade);
  // The show goes on after the unknown change.
  clock_.Advance(5s);
  settle(5);
  // From slide 3 the loop leads on to slide 1, which is still held.
  EXPECT_EQ(ops().back(), "turn 1 fade");
}

TEST_F(SlideshowTest, HeldSlidesAreNeverSentTwiceAndForgottenAfterFour) {
  ASSERT_EQ(start(pictures(5)).Status, "shown");
  settle(2);
  // Each interval brings two messages, a turn and the preload of the slide after it. The previous
  // slide is still held each time.
  for (std::size_t n : {4, 6, 8}) {
    clock_.Advance(5s);
    settle(n);
  }
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "slide 3", "turn 3", "slide 4",
                                 "turn 4", "slide 5"));
  // Slide 1 dropped out of the held list when slide 5 came.
  change("slides-prev");
  // The held list was 2, 3, 4, 5 and becomes 2, 4, 5, 3. Both neighbours of slide 3 are in it, so
  // the turn is the only message.
  settle(9);
  change("slides-prev");
  // The turn to 2 makes the list 4, 5, 3, 2. Slide 1 is missing, so it is sent a second time and
  // pushes out 4.
  settle(11);
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "slide 3", "turn 3", "slide 4",
                                 "turn 4", "slide 5", "turn 3", "turn 2", "slide 1"));
}

// Three slides; the show reaches slide 2 (and preloads slide 3) five
// seconds in, after `meanwhile` ran.
class SlideshowFailureTest : public SlideshowTest {
 protected:
  State failAtTheSecondSlide(
      const std::function<void(const std::vector<std::string>&)>& meanwhile) {
    const auto paths = pictures(3);
    EXPECT_EQ(start(paths).Status, "shown");
    settle(2);
    // Slide 2 is already with the agent here, but slide 3 has not been read yet, so changes to its
    // file take effect.
    meanwhile(paths);
    clock_.Advance(5s);
    // The third message is "turn 2", or "stop" in the test where that turn cannot be sent.
    EXPECT_TRUE(agent_.WaitReceived(3));
    return finished();
  }
};

// Slide 3 is emptied after the check at the start. The turn to slide 2 still goes out, and the
// preload after it fails. An empty file can be opened and read, so the error is that of the
// picture check.
TEST_F(SlideshowFailureTest, ASlideThatBecameUnreadableEndsTheShowWithItsError) {
  const State s = failAtTheSecondSlide(
      [](const std::vector<std::string>& paths) { ASSERT_EQ(::truncate(paths[2].c_str(), 0), 0); });
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "stop"));
  // The agent's "stopped" does not overwrite the reason.
  EXPECT_EQ(s.Last.Code, 1);
  EXPECT_EQ(s.Last.Status, "error");
  EXPECT_EQ(s.Last.Error, "Choose a PNG or JPEG picture with supported dimensions.");
}

// One byte over the limit is the smallest size that readPicture refuses for its length.
TEST_F(SlideshowFailureTest, ASlideThatGrewTooLargeEndsTheShow) {
  const State s = failAtTheSecondSlide([](const std::vector<std::string>& paths) {
    ASSERT_EQ(::truncate(paths[2].c_str(), static_cast<off_t>(kMaxPicture + 1)), 0);
  });
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "stop"));
  EXPECT_EQ(s.Last.Code, 1);
  EXPECT_EQ(s.Last.Error, "use a PNG or JPEG file up to 16 MiB");
}

// Only turns fail, so the stop still reaches the agent. Slide 3 is missing from the list because
// the preload comes after the turn.
TEST_F(SlideshowFailureTest, AFailedSendEndsTheShowWithTheSendError) {
  const State s = failAtTheSecondSlide([this](const std::vector<std::string>&) {
    agent_.FailSends([](const proto::AIPresentation& m) { return m.Operation == "turn"; },
                     base::Error("write: broken pipe"));
  });
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "stop"));
  EXPECT_EQ(s.Last.Code, 1);
  EXPECT_EQ(s.Last.Error, "write: broken pipe");
}

// The show runs under the session's context. Its end is recorded as an error, and the agent is
// still told to stop.
TEST_F(SlideshowTest, TheSessionsEndStopsTheShow) {
  ASSERT_EQ(start(pictures(3)).Status, "shown");
  settle(2);
  end_session_();
  ASSERT_TRUE(agent_.WaitReceived(3));
  const State s = finished();
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "stop"));
  EXPECT_EQ(s.Last.Code, 1);
  EXPECT_EQ(s.Last.Error, "context canceled");
}

TEST_F(SlideshowTest, AnAgentThatStopsAcknowledgingEndsTheShowAsTooSlow) {
  ASSERT_EQ(start(pictures(3)).Status, "shown");
  // The agent falls quiet only once the second slide's acknowledgement came:
  // the show's thread sends that slide on its own time, and whether it
  // would be acknowledged must not depend on it.
  settle(2);
  testing::AgentPolicy quiet;
  quiet.AckChunks = false;
  agent_.SetPolicy(quiet);
  clock_.Advance(5s);
  settle(4, 2);  // turn 2 and slide 3 unacknowledged: the timer and the deadline at 13 s
  // At 10 s slide 3 is due. It counts as held once it was sent, acknowledged or not, so its turn
  // goes out.
  clock_.Advance(5s);
  settle(5, 2);  // the show goes on meanwhile
  // This reaches the deadline at 13 s, before the interval of the last slide would end the show at
  // 15 s.
  clock_.Advance(3s);
  ASSERT_TRUE(agent_.WaitReceived(6));
  const State s = finished();
  EXPECT_THAT(ops(), ElementsAre("show 1", "slide 2", "turn 2", "slide 3", "turn 3", "stop"));
  EXPECT_EQ(s.Last.Code, 1);
  EXPECT_EQ(s.Last.Error, "The connection is too slow to keep showing video. Playback stopped.");
}

TEST_F(SlideshowTest, TheShowOutlivesTheCallersContextAndYieldsToANewerJob) {
  auto [caller, cancel] = base::WithCancel(base::Context::Background());
  const auto paths = pictures(3);
  ASSERT_EQ(sender_->Slideshow(caller, paths, options_).Status, "shown");
  // Cancelled right after the start, yet the preload and the turn at 5 s must still come.
  cancel();
  settle(2);
  clock_.Advance(5s);
  settle(4);

  // A picture replaces the show: it sends nothing more and is not stopped.
  Result pic = sender_->Show(ctx_, paths[0], options_);
  ASSERT_EQ(pic.Status, "shown");
  const std::size_t sent = agent_.Received().size();
  // Long enough for several turns if the old show were still running.
  clock_.Advance(30s);
  // The late answer for the replaced job must neither send anything nor change the state of the
  // new picture, and the job has to leave the table.
  agent_.Answer(1, "stopped");
  agent_.Flush();
  clock_.Advance(30s);
  agent_.Flush();
  EXPECT_EQ(agent_.Received().size(), sent);
  EXPECT_EQ(SlideshowTestAccess::Job(*sender_, 1), nullptr);
  EXPECT_EQ(sender_->State().Mode, "show");
}

// Present looks at what the paths hold: a video among several paths, a folder without media and a
// missing file are refused with their own messages, while a folder with pictures becomes a show.
TEST_F(SlideshowTest, PresentAndStartChooseByWhatThePathsHold) {
  const std::string a = write("a.mkv", {1}), b = write("b.mp4", {1});
  EXPECT_EQ(sender_->Present(ctx_, {a, b}, options_).Error,
            "A video plays on its own: choose just the video.");
  fs::create_directories(dir_ / "nothing");
  write("nothing/readme.txt", {1});
  EXPECT_EQ(sender_->Present(ctx_, {dir_ / "nothing"}, options_).Error,
            "Choose PNG or JPEG pictures, MP3, OGG or FLAC files, or a folder with some.");
  const std::string missing = dir_ / "gone.png";
  EXPECT_EQ(sender_->Present(ctx_, {a, missing}, options_).Error,
            "stat " + missing + ": no such file or directory");
  // This file was never created, so the refusal rests on its name alone.
  EXPECT_EQ(sender_->Start(ctx_, dir_ / "x.txt", options_).Error,
            "Choose a PNG, JPEG, MKV, MP4, MP3, OGG or FLAC file.");
  EXPECT_THAT(agent_.Received(), IsEmpty());

  write("mixed/p10.png", testing::PNG(8, 6));
  write("mixed/p9.png", testing::PNG(8, 6));
  write("mixed/song.mp3", {1});
  Result r = sender_->Present(ctx_, {dir_ / "mixed"}, options_);
  EXPECT_EQ(r.Status, "shown");
  EXPECT_EQ(r.Detail, "slide 1 / 2");
  // Files from a folder are ordered by number, p9 before p10, where plain text order would put p10
  // first. The song is left out of the count.
  EXPECT_EQ(r.Name, "p9.png");
  EXPECT_EQ(sender_->State().Mode, "slides");
}

}  // namespace
}  // namespace quarn::presentation
