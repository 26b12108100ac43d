/*
 * Runs the Sender against a scripted agent and checks what leaves on the channel and what comes
 * back as a Result or State. The fixture joins the two: the Sender's send function is the agent's,
 * and the agent's answers go back into the Sender. Each test sets the agent's policy, starts a job
 * through the public calls or through SenderTestAccess, then reads the agent's log. Deadlines run
 * on a fake clock. Agent answers arrive on their own time, so tests flush the agent before they
 * look at registry or state that an answer changes.
 */
#include "internal/presentation/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "internal/presentation/fake_presentation_agent.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/presentation/sender_internal.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::presentation {

// The Sender's inner steps, which the players of later kinds drive.
struct SenderTestAccess {
  // Null once the job has left the registry. A test that needs the job after its end must fetch it
  // before and hold the shared pointer, which keeps the record alive.
  static std::shared_ptr<LocalMedia> Job(Sender& s, std::uint64_t id) {
    std::lock_guard lock(s.mu_);
    auto it = s.jobs_.find(id);
    return it == s.jobs_.end() ? nullptr : it->second;
  }
  // The registry is an ordered map, so the numbers come out ascending and tests may compare them
  // in order.
  static std::vector<std::uint64_t> Jobs(Sender& s) {
    std::lock_guard lock(s.mu_);
    std::vector<std::uint64_t> ids;
    for (const auto& entry : s.jobs_) ids.push_back(entry.first);
    return ids;
  }
  // Registers a job and sends its starting message without giving it a runner. The test then plays
  // the runner itself and may use the job's Flight and Changes.
  static base::Result<std::shared_ptr<LocalMedia>> BeginMode(Sender& s, proto::AIPresentation m,
                                                             const std::string& mode) {
    return s.beginMode(std::move(m), mode);
  }
  // Must run before the stop whose answer it is meant to outlive.
  static void KeepFailure(Sender& s, const std::shared_ptr<LocalMedia>& job, const Result& r) {
    s.keepFailure(job, r);
  }
  // Goes through the engine's own stop: the "stop" message leaves, and the agent's answer to it
  // finishes the job.
  static void StopMedia(Sender& s, const std::shared_ptr<LocalMedia>& job) { s.stopMedia(job); }
  // The engine ends the job itself, as a slide show's or Musicbox's end does.
  static void MarkEnding(Sender& s, const std::shared_ptr<LocalMedia>& job) {
    // Ending is guarded by mu_, because the thread that delivers answers reads the job's state
    // under that lock too.
    std::lock_guard lock(s.mu_);
    job->Ending = true;
  }
  // The background context never ends, so just the job's end, its flight or a failed send can cut
  // the picture short.
  static base::Status SendPicture(Sender& s, const std::shared_ptr<LocalMedia>& job,
                                  proto::AIPresentation m) {
    return s.sendPicture(base::Context::Background(), job, std::move(m));
  }
  static base::Status Retitle(Sender& s, const std::shared_ptr<LocalMedia>& job,
                              const std::string& name) {
    return s.retitle(job, name);
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// A result of that status and code.
::testing::Matcher<const Result&> IsResult(const std::string& status, int code) {
  // Compares those two fields alone. Error, Detail, Note and Name can hold anything, so a test
  // that cares about them checks them separately.
  return ::testing::AllOf(::testing::Field(&Result::Status, status),
                          ::testing::Field(&Result::Code, code));
}

// A Sender on a fake clock whose session is the scripted agent.
class SenderTest : public ::testing::Test {
 protected:
  // The order matters: the Sender needs the agent's send function to exist, and the agent needs
  // the Sender to deliver to. The clock is replaced before any job starts, since a job's flight is
  // built on a clock.
  SenderTest() {
    sender_ = Sender::New(ctx_, agent_.Send(), [this] {
      ++disconnects_;
      // The host closes its session, which closes the sender.
      sender_->Close();
    });
    sender_->SetClock(clock_);
    agent_.Attach(sender_);
  }

  // The stream is a temporary that closes at the end of its statement, so the whole file is on
  // disk before the path is returned.
  std::string write(const std::string& name, const base::Bytes& data) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return path;
  }
  // Shows a picture in a thread of its own.
  std::future<Result> showLater(const std::string& path) {
    // The path is copied into the task, since the caller's string may be gone by the time it runs.
    // The future waits for its task when destroyed, so the show cannot outlive the test body.
    return std::async(std::launch::async, [this, path] { return show(path); });
  }
  Result show(const std::string& path) { return sender_->Show(ctx_, path, options_); }
  // "operation ID" of every message the agent received.
  std::vector<std::string> operations() {
    // A picture sent in several chunks gives one entry per chunk, so tests that use this list show
    // pictures small enough for a single message.
    std::vector<std::string> out;
    for (const auto& m : agent_.Received()) out.push_back(m.Operation + " " + std::to_string(m.ID));
    return out;
  }

  // Members are destroyed in reverse order, so the test's reference to the Sender goes first,
  // while the agent, directory and clock it uses still exist.
  base::FakeClock clock_;
  testkit::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  Options options_;
  testing::FakePresentationAgent agent_;
  // Atomic because the Sender may call back from a thread other than the test's.
  std::atomic<int> disconnects_{0};
  std::shared_ptr<Sender> sender_;
};

TEST_F(SenderTest, APictureLeavesInPacedChunksAndReturnsOnceShown) {
  // 40000 bytes are cut into chunks of at most 16384: 16384 + 16384 + 7232. "more" marks each
  // chunk but the last.
  const std::string path = write("Holiday.png", testing::PNG(60, 40, 40000));
  testing::AgentPolicy policy;
  policy.ShownRemark = "x";
  agent_.SetPolicy(policy);
  options_.Screen = 2;
  options_.Fullscreen = true;
  Result r = show(path);
  EXPECT_EQ(r.Status, "shown");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Note, "x");
  EXPECT_EQ(r.Error, "");
  // The Result carries the file name with its extension, while the title sent to the agent is
  // "Holiday" without it.
  EXPECT_EQ(r.Name, "Holiday.png");
  EXPECT_THAT(agent_.Log(), ElementsAre("show 1 16384 more", "show 1 16384 more", "show 1 7232"));
  const auto first = agent_.Received().at(0);
  EXPECT_EQ(first.Name, "Holiday");
  EXPECT_EQ(first.Screen, 2);
  EXPECT_TRUE(first.Fullscreen);
  EXPECT_EQ(first.Generation, 0u);
  // The job stays open until the agent ends it.
  EXPECT_EQ(sender_->State().Mode, "show");
  EXPECT_THAT(SenderTestAccess::Jobs(*sender_), ElementsAre(1));

  Result jpeg = show(write("b.JPG", testing::JPEG(32, 32)));
  EXPECT_THAT(jpeg, IsResult("shown", 0));
  EXPECT_EQ(jpeg.Name, "b.JPG");
}

TEST_F(SenderTest, RefusesFilesThatAreNoUsablePicture) {
  const std::string huge = dir_ / "huge.png";
  {
    std::ofstream(huge).put('x');
    // Extends the file to 16777217 bytes, one over the limit, without writing them.
    ASSERT_EQ(::truncate(huge.c_str(), kMaxPicture + 1), 0);
  }
  const std::string fifo = dir_ / "x.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A GIF header under a .png name: the content decides, not the extension. It is small enough to
  // pass the size check, so it gets the other error text.
  base::Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {write("empty.png", {}), "use a PNG or JPEG file up to 16 MiB"},
      {huge, "use a PNG or JPEG file up to 16 MiB"},
      // Opens at once instead of waiting for a writer, and is refused.
      {fifo, "use a PNG or JPEG file up to 16 MiB"},
      {dir_.Path().string(), "use a PNG or JPEG file up to 16 MiB"},
      {write("gif.png", gif), "Choose a PNG or JPEG picture with supported dimensions."},
      {dir_ / "missing.png",
       "open " + (dir_ / "missing.png").string() + ": no such file or directory"},
  };
  for (const auto& [path, error] : cases) {
    Result r = show(path);
    EXPECT_THAT(r, IsResult("error", 1)) << path;
    EXPECT_EQ(r.Error, error) << path;
  }
  // Each file is refused before a job starts, so the agent hears nothing of it.
  EXPECT_THAT(agent_.Log(), IsEmpty());

  // A picture of exactly 16 MiB is taken.
  const std::string biggest = write("big.jpg", testing::JPEG(16, 16, kMaxPicture));
  EXPECT_THAT(show(biggest), IsResult("shown", 0));
}

TEST_F(SenderTest, TheInstalledOpenerOpensPictures) {
  const std::string real = write("real.png", testing::PNG(8, 8));
  std::vector<std::string> asked;
  sender_->SetOpener([&](const std::string& path) -> base::Result<std::unique_ptr<mkv::File>> {
    asked.push_back(path);
    // The opener's error text reaches the caller unchanged.
    if (path == "refused.png") return base::Fail("not allowed");
    return mkv::File::Open(real);
  });
  EXPECT_EQ(show("refused.png").Error, "not allowed");
  EXPECT_THAT(show("any.png"), IsResult("shown", 0));
  EXPECT_THAT(asked, ElementsAre("refused.png", "any.png"));
  // Index 0 also shows that the refused picture sent no message.
  EXPECT_EQ(agent_.Received().at(0).Name, "real") << "the title is the opened file's";
}

TEST_F(SenderTest, APictureWithoutAcknowledgementsStopsAfterEightSeconds) {
  testing::AgentPolicy policy;
  policy.AckChunks = false;
  policy.ShowPictures = false;
  agent_.SetPolicy(policy);
  auto result = showLater(write("slow.png", testing::PNG(60, 40, 40000)));
  ASSERT_TRUE(agent_.WaitReceived(1));
  // The clock may move only once the deadline's timer is waiting on it. Advancing earlier would
  // start the eight seconds after the jump, and the test would hang.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(7999ms);
  // Real time, to give a call that wrongly ended at 7999 ms a chance to show it. One fake
  // millisecond later the deadline is reached.
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(1ms);
  Result r = result.get();
  EXPECT_THAT(r, IsResult("error", 1));
  EXPECT_EQ(r.Error, "The connection is too slow to keep showing video. Playback stopped.");
  // Without acknowledgements the second chunk is held back, so one chunk and the stop are all that
  // leave.
  EXPECT_THAT(agent_.Log(), ElementsAre("show 1 16384 more", "stop 1"));
  agent_.Flush();
  EXPECT_THAT(SenderTestAccess::Jobs(*sender_), IsEmpty()) << "the agent's stopped ends it";
}

TEST_F(SenderTest, ContextsEndWaitsAndStarts) {
  const std::string path = write("p.png", testing::PNG(60, 40, 40000));
  // A caller that stops waiting for its picture stops the job.
  testing::AgentPolicy policy;
  policy.ShowPictures = false;
  agent_.SetPolicy(policy);
  auto [wait_ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async,
                           [this, path, c = wait_ctx] { return sender_->Show(c, path, options_); });
  // All three chunks are out before the cancel, so it hits the wait for "shown" and not the
  // sending.
  ASSERT_TRUE(agent_.WaitReceived(3));
  cancel();
  Result r = result.get();
  EXPECT_THAT(r, IsResult("error", 1));
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_THAT(agent_.Log(),
              ElementsAre("show 1 16384 more", "show 1 16384 more", "show 1 7232", "stop 1"));
  agent_.Flush();
  EXPECT_THAT(SenderTestAccess::Jobs(*sender_), IsEmpty());

  // Once the session's context has ended no job starts.
  auto [session, end] = base::WithCancel(base::Context::Background());
  end();
  // The caller's own context is still alive in the call below, so the failure can come only from
  // the ended session context.
  auto closed = Sender::New(session, agent_.Send(), {});
  r = closed->Show(ctx_, path, options_);
  EXPECT_THAT(r, IsResult("error", 1));
  EXPECT_EQ(r.Error, "context canceled");
  // Three chunks and one stop from the first half. The second Sender shares the same send function
  // and added nothing.
  EXPECT_EQ(agent_.Received().size(), 4u);
}

TEST_F(SenderTest, CloseEndsWaitingCallsAsDisconnected) {
  testing::AgentPolicy policy;
  policy.ShowPictures = false;
  agent_.SetPolicy(policy);
  auto result = showLater(write("p.png", testing::PNG(8, 8)));
  ASSERT_TRUE(agent_.WaitReceived(1));
  agent_.Flush();
  sender_->Close();
  EXPECT_THAT(result.get(), IsResult("disconnected", 4));
  // The closed Sender can still be asked for its state: no job is current, and the last outcome is
  // kept.
  const State s = sender_->State();
  EXPECT_EQ(s.Mode, "");
  EXPECT_THAT(s.Last, IsResult("disconnected", 4));
}

TEST_F(SenderTest, AnswersFindTheirJobOrNothing) {
  ASSERT_THAT(show(write("a.png", testing::PNG(8, 8))), IsResult("shown", 0));
  // Unknown numbers change nothing.
  agent_.Answer(7, "end");
  agent_.Answer(7, "ready");
  agent_.Flush();
  EXPECT_EQ(sender_->State().Mode, "show");
  EXPECT_THAT(SenderTestAccess::Jobs(*sender_), ElementsAre(1));

  // Nobody reads a shown picture's queue any more: past 32 answers the
  // rest are dropped and Deliver never waits.
  for (int i = 0; i < 40; ++i) agent_.Answer(1, "ready");
  agent_.Flush();
  // 32 is kReadyQueue: of the 40 answers at least eight found the queue full.
  EXPECT_EQ(SenderTestAccess::Job(*sender_, 1)->Ready.Size(), 32u);

  // A second picture does not stop the first, which stays registered until
  // its own final answer; that answer leaves the second current.
  ASSERT_THAT(show(write("b.png", testing::PNG(8, 8))), IsResult("shown", 0));
  EXPECT_THAT(operations(), ElementsAre("show 1", "show 2"));
  EXPECT_THAT(SenderTestAccess::Jobs(*sender_), ElementsAre(1, 2));
  // A final answer takes just its own job out of the registry. State follows the latest job, so it
  // still reads "show" here.
  agent_.Answer(1, "error", "gone");
  agent_.Flush();
  EXPECT_THAT(SenderTestAccess::Jobs(*sender_), ElementsAre(2));
  EXPECT_EQ(sender_->State().Mode, "show");
  agent_.Answer(2, "esc");
  agent_.Flush();
  EXPECT_THAT(sender_->State().Last, IsResult("esc", 2));
}

TEST_F(SenderTest, FailedSendsFinishTheJobOrTheSession) {
  agent_.FailSends([](const proto::AIPresentation& p) { return p.Operation == "show"; },
                   base::Error("broken pipe"));
  // The caller gets the text of the failed send, while the stored outcome of the same job reads as
  // disconnected.
  Result r = show(write("a.png", testing::PNG(8, 8)));
  EXPECT_THAT(r, IsResult("error", 1));
  EXPECT_EQ(r.Error, "broken pipe");
  EXPECT_THAT(sender_->State().Last, IsResult("disconnected", 4));
  EXPECT_THAT(SenderTestAccess::Jobs(*sender_), IsEmpty());

  // A "stop" that cannot go out ends the session.
  agent_.FailSends([](const proto::AIPresentation& p) { return p.Operation == "stop"; },
                   base::Error("broken pipe"));
  ASSERT_THAT(show(write("b.png", testing::PNG(8, 8))), IsResult("shown", 0));
  // The failed stop calls disconnect, which closes the Sender from inside this very call. That
  // ends the job as disconnected, and the command returns that result.
  EXPECT_THAT(sender_->Change(ctx_, "show-clear", {}), IsResult("disconnected", 4));
  EXPECT_EQ(disconnects_, 1);
}

TEST_F(SenderTest, ClearingAShownPictureStopsIt) {
  ASSERT_THAT(show(write("a.png", testing::PNG(8, 8))), IsResult("shown", 0));
  Result r = sender_->Change(ctx_, "show-clear", {});
  EXPECT_THAT(r, IsResult("stopped", 0));
  // The pattern leaves the number open and fixes only the wording around it.
  EXPECT_THAT(r.Detail, MatchesRegex("off in [0-9]+ ms"));
  EXPECT_THAT(operations(), ElementsAre("show 1", "stop 1"));
}

TEST_F(SenderTest, ShowClearStopsASlideShowAndAnEndingJobReadsAsEnd) {
  proto::AIPresentation first;
  first.Operation = "show";
  first.Generation = 1;
  first.Data = base::Blob(testing::PNG(8, 8));
  // The job's mode is the argument, not the message's operation: a slide show also starts with
  // "show", and the clear command has to find it all the same.
  auto slides = SenderTestAccess::BeginMode(*sender_, first, "slides");
  ASSERT_TRUE(slides);
  Result r = sender_->Change(ctx_, "show-clear", {});
  EXPECT_THAT(r, IsResult("stopped", 0));
  EXPECT_THAT(r.Detail, MatchesRegex("off in [0-9]+ ms"));
  EXPECT_THAT(operations(), ElementsAre("show 1", "stop 1"));

  // A job the engine ended itself: its "stopped" is kept as a bare "end".
  auto ending = SenderTestAccess::BeginMode(*sender_, first, "slides");
  ASSERT_TRUE(ending);
  // Set before the stop, so that the agent's "stopped" already finds the flag.
  SenderTestAccess::MarkEnding(*sender_, *ending);
  SenderTestAccess::StopMedia(*sender_, *ending);
  agent_.Flush();
  ASSERT_TRUE((*ending)->Done.Done());
  const Result last = sender_->State().Last;
  // Compares all six fields, so a leftover such as the "off in" detail of the job before would
  // fail here.
  EXPECT_EQ(std::tie(last.Status, last.Error, last.Detail, last.Note, last.Name, last.Code),
            std::make_tuple("end", "", "", "", "", 0));
}

TEST_F(SenderTest, CommandsWithoutAJob) {
  struct Case {
    std::string Operation;
    std::string Error;
  };
  // The part before the dash names the kind of job the error speaks of: "slides-next" gives "no
  // active slides".
  for (const Case& c : {
           Case{"play-pause", "there is no active play on this computer"},
           Case{"play-stop", "there is no active play on this computer"},
           Case{"show-clear", "there is no active show on this computer"},
           Case{"slides-next", "there is no active slides on this computer"},
           Case{"live-stop", "there is no active live on this computer"},
           Case{"music-next", "there is no active music on this computer"},
       }) {
    Result r = sender_->Change(ctx_, c.Operation, {});
    EXPECT_THAT(r, IsResult("error", 1)) << c.Operation;
    EXPECT_EQ(r.Error, c.Error);
  }
  // View answers with a plain Status instead of a Result and has a text of its own.
  auto st = sender_->View(true, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "nothing is shown on this computer");
  EXPECT_THAT(agent_.Log(), IsEmpty());
}

TEST_F(SenderTest, ViewAndTitleChangesGoToTheCurrentJob) {
  ASSERT_THAT(show(write("a.png", testing::PNG(8, 8))), IsResult("shown", 0));
  ASSERT_TRUE(sender_->View(true, true));
  auto job = SenderTestAccess::Job(*sender_, 1);
  // A new title travels in a "view" message too, which repeats the current full-screen and hidden
  // state. Otherwise a retitle would bring a hidden picture back.
  ASSERT_TRUE(SenderTestAccess::Retitle(*sender_, job, "New title"));
  // A new job starts shown again, in the full-screen state it asks for.
  ASSERT_THAT(show(write("b.png", testing::PNG(8, 8))), IsResult("shown", 0));
  ASSERT_TRUE(SenderTestAccess::Retitle(*sender_, SenderTestAccess::Job(*sender_, 2), "B"));
  std::vector<std::string> views;
  for (const auto& m : agent_.Received()) {
    if (m.Operation != "view") continue;
    views.push_back(std::to_string(m.ID) + (m.Fullscreen ? " full" : "") +
                    (m.Hidden ? " hidden" : "") + " '" + m.Name + "'");
  }
  EXPECT_THAT(views, ElementsAre("1 full hidden ''", "1 full hidden 'New title'", "2 'B'"));
}

TEST_F(SenderTest, ExactAcknowledgementsRaiseTheJobsRefinerOnly) {
  ASSERT_THAT(show(write("a.png", testing::PNG(8, 8))), IsResult("shown", 0));
  auto job = SenderTestAccess::Job(*sender_, 1);
  // A shown picture has no refiner of its own here, so the test installs one before the first
  // acknowledgement is delivered.
  job->Refine = std::make_shared<exact::Refiner>();
  // The first raises the mark to 5, the second is older and must not lower it to 3, and the third
  // names another generation, so its 9 is ignored.
  for (auto [generation, seq] : {std::pair<std::uint64_t, std::uint64_t>{1, 5}, {1, 3}, {2, 9}}) {
    proto::ExactAck ack;
    ack.Generation = generation;
    ack.Seq = seq;
    sender_->DeliverExact(ack);
  }
  EXPECT_EQ(job->Refine->Acked(), 5u);
}

TEST_F(SenderTest, CommandsReachTheRunnerOnlyWhenItTakesThem) {
  proto::AIPresentation play;
  play.Operation = "play";
  play.Generation = 1;
  play.Audio = "aac";
  play.Rate = 48000;
  play.Channels = 2;
  auto job = SenderTestAccess::BeginMode(*sender_, play, "play");
  ASSERT_TRUE(job);
  // Nobody takes the command: the caller's context ends the wait and the
  // command is gone.
  auto [short_ctx, cancel] = base::WithCancel(base::Context::Background());
  // The job has no runner, so without this cancel the command below would wait forever.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(sender_->Change(short_ctx, "play-pause", {}).Error, "context canceled");
  // A command left behind would be carried out later, although its caller was already told it had
  // failed.
  EXPECT_FALSE((*job)->Changes.TryRecv().has_value());

  // Takes exactly one command, as a job's runner would. Done has room for one answer, so the reply
  // does not wait for the caller to read it.
  std::jthread runner([job = *job] {
    base::RecvOf change(job->Changes);
    ASSERT_EQ(base::WaitAny({&change}), 0u);
    Result answer;
    answer.Status = "paused";
    // Echoes the operation and the options, so the caller's Result shows that both arrived:
    // "play-pause 1500000".
    answer.Detail =
        (*change.Value)->Operation + " " + std::to_string((*change.Value)->Options.From);
    (*change.Value)->Done.TrySend(answer);
  });
  Options seek;
  seek.From = 1500000;
  Result r = sender_->Change(ctx_, "play-pause", seek);
  EXPECT_EQ(r.Status, "paused");
  EXPECT_EQ(r.Detail, "play-pause 1500000");
}

TEST_F(SenderTest, ARunnersStoredFailureOutlivesTheAgentsStopped) {
  ASSERT_THAT(show(write("a.png", testing::PNG(8, 8))), IsResult("shown", 0));
  auto job = SenderTestAccess::Job(*sender_, 1);
  SenderTestAccess::KeepFailure(*sender_, job, failure("the next slide could not be read"));
  SenderTestAccess::StopMedia(*sender_, job);
  agent_.Flush();
  // Done ends only after the answer is stored, so the state read next is final.
  ASSERT_TRUE(job->Done.Done());
  const State s = sender_->State();
  EXPECT_THAT(s.Last, IsResult("error", 1));
  EXPECT_EQ(s.Last.Error, "the next slide could not be read");

  // The next job clears it and leaves its own outcome.
  ASSERT_THAT(show(write("b.png", testing::PNG(8, 8))), IsResult("shown", 0));
  // An outcome of "end" shows that the failure kept for job 1 did not carry over to job 2.
  agent_.Answer(2, "end");
  agent_.Flush();
  EXPECT_THAT(sender_->State().Last, IsResult("end", 0));
}

TEST_F(SenderTest, SendPictureReturnsOnceTheLastChunkLeft) {
  proto::AIPresentation first;
  first.Operation = "show";
  first.Generation = 1;
  first.Data = base::Blob(testing::PNG(8, 8));
  auto job = SenderTestAccess::BeginMode(*sender_, first, "slides");
  ASSERT_TRUE(job);
  proto::AIPresentation slide;
  slide.Operation = "slide";
  slide.ID = (*job)->ID;
  slide.Generation = 2;
  // These bytes are no real picture. Sending does not look at the content, so only the length
  // counts: again 16384, 16384 and 7232.
  slide.Data = base::Blob(base::Bytes(40000, 1));
  (*job)->Flight.Clear();
  ASSERT_TRUE(SenderTestAccess::SendPicture(*sender_, *job, slide));
  EXPECT_EQ(agent_.Log().back(), "slide 1 7232");

  agent_.Answer(1, "end");
  agent_.Flush();
  // The job has left the registry but the test still holds it. Sending for an ended job fails
  // instead of putting out chunks nobody waits for.
  auto st = SenderTestAccess::SendPicture(*sender_, *job, slide);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the slideshow ended");
}

TEST_F(SenderTest, ShownAcknowledgesASlidesChunk) {
  testing::AgentPolicy quiet;
  quiet.AckChunks = false;
  quiet.ShowPictures = false;
  agent_.SetPolicy(quiet);
  proto::AIPresentation first;
  first.Operation = "show";
  first.Generation = 1;
  first.Data = base::Blob(testing::PNG(8, 8));
  auto job = SenderTestAccess::BeginMode(*sender_, first, "slides");
  ASSERT_TRUE(job);
  (*job)->Flight.Clear();
  proto::AIPresentation slide;
  slide.Operation = "slide";
  slide.ID = (*job)->ID;
  slide.Generation = 2;
  slide.Data = base::Blob(base::Bytes(40000, 1));
  auto sent = std::async(std::launch::async,
                         [&] { return SenderTestAccess::SendPicture(*sender_, *job, slide); });
  // Two messages are the starting picture and the slide's first chunk, so the "shown" below
  // arrives while the slide is under way.
  ASSERT_TRUE(agent_.WaitReceived(2));
  // With chunk acknowledgements off, this one answer is what lets the rest of the slide leave. The
  // clock stands still, so a missed answer would leave the send waiting.
  agent_.Answer((*job)->ID, "shown");
  ASSERT_TRUE(sent.get());
  const auto log = agent_.Log();
  // Skips the starting "show" at index 0, whose size depends on the picture helper.
  EXPECT_THAT(std::vector(log.begin() + 1, log.end()),
              ElementsAre("slide 1 16384 more", "slide 1 16384 more", "slide 1 7232"));
}

}  // namespace
}  // namespace quarn::presentation
