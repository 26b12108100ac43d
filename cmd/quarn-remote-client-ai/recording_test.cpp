// Record and learn runs against the fake still agent behind the fake relay,
// over real TLS: the agent's recording traffic on the video channel, the
// run folder it leaves, and the faults that end a run.
#include "cmd/quarn-remote-client-ai/recording.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <regex>

#include "cmd/quarn-remote-client-ai/desktop.h"
#include "cmd/quarn-remote-client-ai/desktop_broker_test_util.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/recording_test_util.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::RecClick;
using testing::RecConfig;
using testing::RecEnd;
using testing::RecEvent;
using testing::RecFile;
using testing::RecFrame;
using testing::RecMode;
using testing::RecShot;
using testing::RecStatus;
using testing::RecVideo;
using testing::StillComputer;
using testing::StillComputerOptions;
using testing::VideoScript;
using transport::testing::FakeStillAgent;

struct RecordingScript {
  std::mutex Mu;
  std::function<VideoScript(const proto::AIWorkflow&)> OnWorkflow;
};

class RecordingTest : public testing::DesktopBrokerTest {
 protected:
  // The base SetUp may fail a fatal assertion, which returns only from that function, so the check
  // below stops before a half-made fixture is used. The Record handler holds its own reference to
  // the script and takes its lock on each call, so a test can swap the script while the agent is
  // live.
  void SetUp() override {
    DesktopBrokerTest::SetUp();
    if (HasFatalFailure()) return;
    StillComputerOptions o;
    o.Agent.Record = [script = script_](const proto::AIWorkflow& w) {
      std::lock_guard lock(script->Mu);
      return script->OnWorkflow ? script->OnWorkflow(w) : VideoScript{};
    };
    computer_ = std::make_unique<StillComputer>(std::move(o));
    computer_->SaveGateway(profile_);
  }

  // What the agent sends when a record or learn starts, and at a stop.
  void onStart(VideoScript start, VideoScript stop = {}) {
    // The two scripts are captured by value, so they outlive the call. Any operation but
    // record-stop gets `start`, so record and learn share one script, and a later onStart replaces
    // both answers.
    std::lock_guard lock(script_->Mu);
    script_->OnWorkflow = [start, stop](const proto::AIWorkflow& w) {
      return w.Operation == "record-stop" ? stop : start;
    };
  }
  FakeStillAgent& agent() { return computer_->Agent(); }
  // With the default `keep` of 7 the tests below get events, shots and video kept. A duration of 0
  // answers as soon as the recording has started, while a positive one answers when the run is
  // over.
  Request recordRequest(std::uint32_t duration_ms, std::uint8_t keep = 7) {
    Request r{.Operation = "record", .Target = "PC1"};
    r.Workflow.Operation = "record";
    r.Workflow.Keep = keep;
    r.Workflow.DurationMS = duration_ms;
    return r;
  }
  Request learnRequest(std::string topic, std::uint8_t keep = 7) {
    Request r{.Operation = "learn", .Target = "PC1", .Text = std::move(topic)};
    r.Workflow.Operation = "learn";
    r.Workflow.Keep = keep;
    return r;
  }
  // Copies the operation into the action as well, so the request helpers need to set it only once.
  // The call blocks until the broker has its response.
  Response run(Request req) {
    req.Action.Operation = req.Operation;
    return broker_->Run(base::Context::Background(), req);
  }
  Response stop() { return run(Request{.Operation = "record-stop", .Target = "PC1"}); }
  bool sessionEnded() {
    return agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() >= 1; });
  }
  std::filesystem::path work() const { return profile_.Work; }

  std::shared_ptr<RecordingScript> script_ = std::make_shared<RecordingScript>();
};

// A missing file reads as an empty string through RecFile and so gives no lines. getline drops the
// newline, so a last line without one looks the same here; a test that cares about it compares the
// raw text instead.
std::vector<std::string> recordingLines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(RecFile(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(RecordingTest, TimedRecordWritesItsRunFolder) {
  const auto frames = testing::RecH264(10);
  if (frames.empty()) GTEST_SKIP() << "no H.264 encoder in this libavcodec";
  // The script mixes events and video as one ordered stream: start, click, shot, the configuration
  // with ten frames, typing, end. The click has x = 0 so that a zero coordinate is seen to be
  // written, and the typed text has quotes that must be escaped.
  VideoScript start = {RecEvent("start", 900000), RecClick(1000000, 0, 17),
                       RecShot(1100000, 5, 640, 5)};
  for (const auto& m : RecVideo(frames)) start.push_back(m);
  start.push_back(RecEvent("typing", 1200000, "hello \"you\""));
  start.push_back(RecEnd(1400000, "Recording finished."));
  onStart(start);

  // The agent's end arrives within the two seconds asked for, so the answer carries the agent's
  // own text followed by the run folder.
  Response r = run(recordRequest(2000));
  ASSERT_EQ(r.Status, "stopped") << r.Error;
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Computer, "PC1");
  const std::filesystem::path folder = r.Path;
  EXPECT_EQ(r.Detail, "Recording finished. " + folder.string());
  EXPECT_EQ(folder.parent_path(), work() / "recordings");
  EXPECT_TRUE(
      std::regex_match(folder.filename().string(), std::regex(R"(\d{8}T\d{6}\.\d{3}Z-\d+)")))
      << folder;
  // The first 19 characters are the date (8), the T, the time (6), the dot and the milliseconds
  // (3). They come from the test's clock; the number after the Z is left to the pattern above.
  EXPECT_EQ(folder.filename().string().substr(0, 19), "20260101T000000.000");
  // RecMode uses lstat and masks with 07777, so a link or a set-id or sticky bit would show up as
  // a different value. Folders must be 0700 and files 0600 whatever the umask of the process.
  EXPECT_EQ(RecMode(work() / "recordings"), 0700u);
  EXPECT_EQ(RecMode(folder), 0700u);
  EXPECT_EQ(RecMode(folder / "shots"), 0700u);
  EXPECT_EQ(RecMode(folder / "shots" / "frame-5.png"), 0600u);
  EXPECT_EQ(RecMode(folder / "events.jsonl"), 0600u);
  EXPECT_EQ(RecMode(folder / "video.mkv"), 0600u);
  // Mark 5 is the last byte of the PNG the script sent, so rebuilding it with the same arguments
  // checks that the picture was stored byte for byte.
  const base::Bytes png = testing::RecPNG(640, 360, 5);
  EXPECT_EQ(RecFile(folder / "shots" / "frame-5.png"), std::string(png.begin(), png.end()));
  // Only the three events between the boundaries become lines. The start and the end leave none,
  // and the shot's line names its frame number, 5, which is also the number in the file name.
  EXPECT_EQ(
      recordingLines(folder / "events.jsonl"),
      (std::vector<std::string>{R"({"type":"click","at_us":1000000,"x":0,"y":17,"button":"left"})",
                                R"({"type":"shot","at_us":1100000,"frame":5})",
                                R"({"type":"typing","at_us":1200000,"text":"hello \"you\""})"}));
  auto probed = testing::RecProbe(folder / "video.mkv");
  EXPECT_EQ(probed["error"], "");
  EXPECT_EQ(probed["codec_name"], "h264");
  EXPECT_EQ(probed["width"], "64");
  EXPECT_EQ(probed["nb_read_frames"], "10");
  // The indicator went on after the start and off at the end.
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) {
    return a.Indicators() == std::vector<bool>{true, false};
  }));
  EXPECT_EQ(agent().Ended(), 0) << "an end closes only the run";
}

TEST_F(RecordingTest, UntilStopAnswersAtOnceAndStopRepeatsTheEnd) {
  // With no session yet, a stop is refused for the lack of one. The next test connects first and
  // gets a different error for the same call.
  EXPECT_EQ(stop().Error, "there is no running AI session");
  onStart({RecEvent("start", 1000)}, {RecEnd(5000, "Recording stopped by you.")});
  Response started = run(recordRequest(0));
  ASSERT_EQ(started.Status, "recording") << started.Error;
  // An open-ended record has no end text to report yet, so the detail is the bare folder, which
  // exists by the time the answer is given.
  EXPECT_EQ(started.Detail, started.Path);
  EXPECT_TRUE(std::filesystem::is_directory(started.Path));

  // A computer has one recording at a time, and a learn counts as one, so both are refused while
  // the first run is open.
  Response again = run(recordRequest(0));
  EXPECT_EQ(again.Error, "a recording is already active for this computer");
  Response learn = run(learnRequest("invoices"));
  EXPECT_EQ(learn.Error, "a recording is already active for this computer");

  Response stopped = stop();
  EXPECT_EQ(stopped.Status, "stopped") << stopped.Error;
  EXPECT_EQ(stopped.Detail, "Recording stopped by you. " + started.Path);
  // The count is taken after the first stop has reached the agent. The second stop must be
  // answered from the remembered end, so the count stays the same and the last workflow is still
  // the first stop's.
  const std::size_t sent = agent().Workflows().size();
  Response repeated = stop();
  EXPECT_EQ(repeated.Status, stopped.Status);
  EXPECT_EQ(repeated.Detail, stopped.Detail);
  EXPECT_EQ(agent().Workflows().size(), sent) << "a second stop sends nothing";
  EXPECT_EQ(agent().Workflows().back().Operation, "record-stop");

  // After the end a new one may start, in a new folder.
  Response next = run(recordRequest(0));
  ASSERT_EQ(next.Status, "recording") << next.Error;
  // If the test's clock still reads the same time, only the number after the Z can tell the two
  // folders apart.
  EXPECT_NE(next.Path, started.Path);
}

TEST_F(RecordingTest, StopOnADesktopThatNeverRecorded) {
  // Opens a session without a recording, so the stop gets past the session check and fails on the
  // missing recording.
  ASSERT_EQ(run(Request{.Operation = "connect", .Target = "PC1"}).Status, "connected");
  EXPECT_EQ(stop().Error, "there is no recording for this computer");
  // Statuses other than 2 and 4 pass; anything else without a recording
  // ends the reader, which closes the desktop.
  ASSERT_TRUE(agent().SendVideo(*RecStatus(3)));
  ASSERT_TRUE(agent().SendVideo(*RecClick(1, 2, 3)));
  EXPECT_TRUE(sessionEnded());
}

TEST_F(RecordingTest, LearnMakesItsTopicFoldersAndKeepsWhatItIsTold) {
  onStart({RecEvent("start", 1000), RecClick(2000, 3, 4)}, {RecEnd(5000, "Done.")});
  Response learned = run(learnRequest("invoices", kKeepVideo));
  ASSERT_EQ(learned.Status, "recording") << learned.Error;
  // Each level is checked by itself, since a parent open to others would expose the names below it
  // even if the last folder were private.
  for (const char* dir :
       {"learn", "learn/invoices", "learn/invoices/notes", "learn/invoices/recordings"}) {
    EXPECT_EQ(RecMode(work() / dir), 0700u) << dir;
  }
  EXPECT_EQ(std::filesystem::path(learned.Path).parent_path(),
            work() / "learn/invoices/recordings");
  // The topic stays here.
  EXPECT_EQ(agent().Workflows().back().Operation, "learn");
  EXPECT_EQ(stop().Status, "stopped");
  EXPECT_EQ(
      recordingLines(std::filesystem::path(learned.Path) / "events.jsonl"),
      std::vector<std::string>{R"({"type":"click","at_us":2000,"x":3,"y":4,"button":"left"})"});
  // Keeping only video still writes the click to events.jsonl, as the lines above show, but no
  // shots folder is made.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(learned.Path) / "shots"));

  // Text alone: the run folder holds only events.jsonl, and a shot fails.
  onStart({RecEvent("start", 1000), RecClick(2000, 3, 4), RecShot(3000, 2)});
  // The duration is a minute, so the error has to come from the shot and not from the timer. The
  // click before it is legal for a text run; the shot at 3000 is what ends it.
  Response text_only = run(recordRequest(60000, kKeepText));
  EXPECT_EQ(text_only.Status, "error");
  EXPECT_EQ(text_only.Error, "agent sent a shot outside the selected recording formats");
  EXPECT_EQ(text_only.Detail, "Recording stopped. " + text_only.Path);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(text_only.Path)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"events.jsonl"});
}

// A folder that is already there is used only when it is private: a
// directory, not a link, of mode 0700. Else the start fails and nothing is
// written.
TEST_F(RecordingTest, FoundFoldersMustBePrivate) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = home_.Path() / "elsewhere";
  // The mode is set in a second step because create_directories takes no mode and the umask trims
  // what it gives.
  auto private_dir = [](const fs::path& dir, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(dir);
    fs::permissions(dir, mode);
  };
  // The link's target is itself a private 0700 folder, so the link case can be refused only for
  // being a link.
  private_dir(elsewhere);
  // Owner 0700, group 0050 and others 0005 add up to 0755.
  const fs::perms open_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  const struct {
    const char* Name;
    std::function<void()> Make;
    Request Req;
    // Stays empty.
    fs::path Watched;
  } cases[] = {
      {"recordings of mode 0755", [&] { private_dir(work() / "recordings", open_mode); },
       recordRequest(0), work() / "recordings"},
      {"recordings a link to a private folder",
       [&] { fs::create_directory_symlink(elsewhere, work() / "recordings"); }, recordRequest(0),
       elsewhere},
      {"learn notes of mode 0755",
       [&] {
         // Both parents are private, so `notes` is the only folder in the chain that breaks the
         // rule.
         private_dir(work() / "learn");
         private_dir(work() / "learn" / "invoices");
         private_dir(work() / "learn" / "invoices" / "notes", open_mode);
       },
       learnRequest("invoices"), work() / "learn" / "invoices" / "notes"},
  };
  // The script sends a click right after the start, so a run that wrongly went ahead would have
  // something to write.
  onStart({RecEvent("start", 0), RecClick(10, 1, 2)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make();
    Response r = run(c.Req);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    // The response has no path, because the start was refused before there was a run folder to
    // name.
    EXPECT_EQ(r.Error, ErrPrivateDir.Message());
    EXPECT_EQ(r.Path, "");
    // For the link case this looks at the target, where a folder made through the link would
    // appear.
    EXPECT_TRUE(fs::is_empty(c.Watched));
    EXPECT_FALSE(fs::exists(work() / "learn" / "invoices" / "recordings"));
    // The reader stopped; the next run needs the desktop gone.
    EXPECT_TRUE(
        agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == a.Sessions(); }));
    // remove_all deletes a link itself and does not follow it, so `elsewhere` survives. Both trees
    // must go, or one case's leftovers would decide the next.
    fs::remove_all(work() / "recordings");
    fs::remove_all(work() / "learn");
  }
}

TEST_F(RecordingTest, FaultsEndTheRunAndCloseTheDesktop) {
  const auto frames = testing::RecH264(3);
  if (frames.empty()) GTEST_SKIP() << "no H.264 encoder in this libavcodec";
  // A ping is a valid message that has no place in a recording, which makes it the sample for the
  // last case.
  auto ping = std::make_shared<proto::Ping>();
  // The video cases show the rules for a frame: a configuration comes first, the first frame is a
  // keyframe, the generation stays the configured one, and the sequence number rises, so 1 then 1
  // and 5 then 4 both fail. The PNG case has a result that says 640 wide over a header that says
  // 641.
  const struct {
    const char* Name;
    VideoScript Sent;
    std::uint8_t Keep;
    std::string Error;
  } cases[] = {
      {"same sequence",
       {RecConfig(1), RecFrame(1, 1, 0, true, frames[0]), RecFrame(1, 1, 1, false, frames[1])},
       7,
       "unexpected recording video frame"},
      {"lower sequence",
       {RecConfig(1), RecFrame(1, 5, 0, true, frames[0]), RecFrame(1, 4, 1, false, frames[1])},
       7,
       "unexpected recording video frame"},
      {"other generation",
       {RecConfig(1), RecFrame(1, 1, 0, true, frames[0]), RecFrame(2, 2, 1, false, frames[1])},
       7,
       "unexpected recording video frame"},
      {"first not a keyframe",
       {RecConfig(1), RecFrame(1, 1, 0, false, frames[1])},
       7,
       "unexpected recording video frame"},
      {"frame without a configuration",
       {RecFrame(1, 1, 0, true, frames[0])},
       7,
       "unexpected recording video frame"},
      {"configuration without keep video",
       {RecConfig(1)},
       kKeepText,
       "unexpected recording video configuration"},
      {"second configuration",
       {RecConfig(1), RecConfig(2)},
       7,
       "unexpected recording video configuration"},
      {"invalid video format", {RecConfig(1, 9)}, 7, "mkv: invalid video format"},
      {"PNG disagrees", {RecShot(10, 3, 641)}, 7, "the agent sent an invalid recording PNG"},
      {"second start", {RecEvent("start", 10)}, 7, "unexpected recording boundary"},
      {"other message", {ping}, 7, "unexpected recording data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case begins with a good start, so the fault meets an active run. That is why the
    // answer below still has a folder and the "Recording stopped." detail.
    VideoScript sent = {RecEvent("start", 0)};
    sent.insert(sent.end(), c.Sent.begin(), c.Sent.end());
    onStart(sent);
    Response r = run(recordRequest(60000, c.Keep));
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Detail, "Recording stopped. " + r.Path);
    EXPECT_FALSE(r.Path.empty());
    // The reader stops, which closes the desktop: every session the agent
    // saw ends (perhaps already before the answer was read).
    EXPECT_TRUE(agent().WaitUntil(
        [&](const FakeStillAgent& a) { return a.Sessions() > 0 && a.Ended() == a.Sessions(); }));
  }
}

TEST_F(RecordingTest, EndsBeforeTheStartAndByTheAgent) {
  // The first two scripts lack the start event, so no run exists when the data arrives. An empty
  // DetailStart marks them, and the loop then expects no path. A failed end uses the agent's text
  // both as the error and as the opening of the detail, while statuses 2 and 4 stop the run
  // without an error.
  const struct {
    const char* Name;
    VideoScript Sent;
    std::string Status;
    std::string Error;
    std::string DetailStart;
    // The reader stops, which closes the desktop.
    bool Closes = true;
  } cases[] = {
      {"video before start",
       {RecConfig(1)},
       "error",
       "recording video arrived before the indicator was ready",
       ""},
      {"data before start",
       {RecClick(1, 1, 1)},
       "error",
       "recording data arrived before the indicator was ready",
       ""},
      {"end failed",
       {RecEvent("start", 0), RecEnd(5, "The agent could not capture.", true)},
       "error",
       "The agent could not capture.",
       "The agent could not capture. ",
       false},
      {"status 2",
       {RecEvent("start", 0), RecStatus(2)},
       "stopped",
       "",
       "The Windows desktop changed or the agent disconnected. "},
      {"status 4",
       {RecEvent("start", 0), RecStatus(4)},
       "stopped",
       "",
       "The Windows desktop changed or the agent disconnected. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    onStart(c.Sent);
    Response r = run(recordRequest(60000));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Error, c.Error);
    if (!c.DetailStart.empty()) {
      EXPECT_EQ(r.Detail, c.DetailStart + r.Path);
    } else {
      EXPECT_TRUE(r.Path.empty());
    }
    // An even count means that each switch-on has its switch-off; a run that never started adds
    // nothing, and zero is even too.
    EXPECT_TRUE(
        agent().WaitUntil([&](const FakeStillAgent& a) { return a.Indicators().size() % 2 == 0; }));
    // Else the next run may still find the closing desktop.
    if (c.Closes) {
      EXPECT_TRUE(
          agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == a.Sessions(); }));
    }
  }
  // Only the runs that started turned the indicator on, and each turned it off.
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) {
    // Three of the five cases send a start, so three on and off pairs are left, in order.
    return a.Indicators() == std::vector<bool>{true, false, true, false, true, false};
  })) << agent().Indicators().size();
}

TEST_F(RecordingTest, TheSessionEndingEndsTheRun) {
  onStart({RecEvent("start", 0)});
  // A timed record blocks until the run is over, so it runs on another thread while this one plays
  // the agent.
  auto timed = std::async(std::launch::async, [this] { return run(recordRequest(60000)); });
  // The indicator going on proves that the run has started. Ending the session earlier would give
  // the "disconnected" answer of the next test instead of "stopped".
  ASSERT_TRUE(agent().WaitUntil(
      [](const FakeStillAgent& a) { return a.Indicators() == std::vector<bool>{true}; }));
  agent().EndSession();
  Response ended = timed.get();
  EXPECT_EQ(ended.Status, "stopped") << ended.Error;
  EXPECT_EQ(ended.Detail, "Connection ended or consent was lost. " + ended.Path);
}

// Whichever end of the session the client meets first, the video reader's
// or the control channel's, a run that never started answers disconnected.
TEST_F(RecordingTest, TheSessionEndingBeforeTheStartAnswersDisconnected) {
  // The member pointer picks which channel the agent drops, so both orders run through the same
  // checks.
  const struct {
    const char* Name;
    void (FakeStillAgent::*End)();
  } cases[] = {{"video channel first", &FakeStillAgent::EndVideo},
               {"control channel first", &FakeStillAgent::EndSession}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      std::lock_guard lock(script_->Mu);
      // Runs while script->Mu is held, so it must not call onStart. The channel is gone before the
      // empty script is returned, and no start is ever sent.
      script_->OnWorkflow = [this, end = c.End](const proto::AIWorkflow&) {
        (agent().*end)();
        return VideoScript{};
      };
    }
    // Ended counts over the whole test, so the second case has to wait for a rise above this value
    // and not for a fixed number.
    const int ended = agent().Ended();
    Response r = run(recordRequest(60000));
    EXPECT_EQ(r.Status, "disconnected");
    EXPECT_EQ(r.Code, kExitDisconnected);
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(agent().WaitUntil([&](const FakeStillAgent& a) { return a.Ended() > ended; }));
  }
  EXPECT_TRUE(agent().Indicators().empty());
}

TEST_F(RecordingTest, AFullDiskKeepsWholeBlocksAndLines) {
  const auto frames = testing::RecH264(10);
  if (frames.empty()) GTEST_SKIP() << "no H.264 encoder in this libavcodec";
  // Header (5 writes), the first cluster (1) and 4 frames (2 each) fit.
  settings_.RecordingVideo = [](mkv::WriteSeeker& file) {
    // Passes 14 writes through, which is 5 + 1 + 4 x 2, and fails from the 15th on, the first
    // write of the fifth frame. It holds a reference, so the wrapped file must outlive it.
    class Full final : public mkv::WriteSeeker {
     public:
      explicit Full(mkv::WriteSeeker& f) : f_(f) {}
      base::Status Write(std::span<const std::uint8_t> data) override {
        // Each failing write first puts half of its data on the disk, as a real short write can,
        // so a torn block is there to be dealt with.
        if (++writes_ > 14) {
          (void)f_.Write(data.first(data.size() / 2));
          return base::Fail(base::ErrnoError("write", "video.mkv", ENOSPC));
        }
        return f_.Write(data);
      }
      base::Status Seek(std::int64_t p) override { return f_.Seek(p); }
      base::Result<std::int64_t> Position() override { return f_.Position(); }
      // Only Write fails. Seek, Position and Truncate still reach the file, so a torn tail can be
      // cut off on a full disk.
      base::Status Truncate(std::int64_t s) override { return f_.Truncate(s); }

     private:
      mkv::WriteSeeker& f_;
      int writes_ = 0;
    };
    return std::make_unique<Full>(file);
  };
  // The click comes before the video, so its line is already due when the disk fills up.
  VideoScript sent = {RecEvent("start", 0), RecClick(10, 1, 2)};
  for (const auto& m : RecVideo(frames)) sent.push_back(m);
  onStart(sent);
  Response r = run(recordRequest(60000));
  EXPECT_EQ(r.Status, "error");
  EXPECT_NE(r.Error.find("no space left on device"), std::string::npos) << r.Error;
  EXPECT_EQ(r.Detail, "Recording stopped. " + r.Path);
  const std::filesystem::path folder = r.Path;
  const std::string events = RecFile(folder / "events.jsonl");
  // Compared as raw text to include the final newline: the line must be whole, not just start
  // correctly.
  EXPECT_EQ(events, "{\"type\":\"click\",\"at_us\":10,\"x\":1,\"y\":2,\"button\":\"left\"}\n");
  const std::string video = RecFile(folder / "video.mkv");
  // The disk stays full, so Finalize cannot add the Cues: the file ends
  // with the last whole block and every frame before the failure reads.
  auto probed = testing::RecProbe(folder / "video.mkv");
  EXPECT_EQ(probed["codec_name"], "h264");
  // Ten frames were sent; the 8 writes left after the header and the cluster hold 4 of them.
  EXPECT_EQ(probed["nb_read_frames"], "4");
  // A gap left by writing past the end of a file reads back as zeros, so a run of 16 would betray
  // one.
  EXPECT_EQ(video.find(std::string(16, '\0')), std::string::npos);
}

TEST_F(RecordingTest, AShotFrameSentTwiceFailsAndKeepsTheFirstPicture) {
  // Both shots are frame 7, so both want frame-7.png. Marks 1 and 2 differ in the last byte, which
  // shows whose picture is on disk.
  onStart({RecEvent("start", 0), RecShot(10, 7, 640, 1), RecShot(20, 7, 640, 2)});
  Response r = run(recordRequest(60000));
  EXPECT_EQ(r.Status, "error");
  EXPECT_NE(r.Error.find("frame-7.png"), std::string::npos) << r.Error;
  const base::Bytes first = testing::RecPNG(640, 360, 1);
  EXPECT_EQ(RecFile(std::filesystem::path(r.Path) / "shots" / "frame-7.png"),
            std::string(first.begin(), first.end()));
  // The refused shot leaves no line either, so each shot line still has its own picture.
  EXPECT_EQ(recordingLines(std::filesystem::path(r.Path) / "events.jsonl"),
            std::vector<std::string>{R"({"type":"shot","at_us":10,"frame":7})"});
}

TEST(RecordingFiles, RunFolderNameAndEventLines) {
  // 1796735789123 ms is 20795 whole days, which reach 8 December 2026, plus 47789.123 s, which is
  // 13:16:29.123 UTC. The second argument becomes the suffix.
  EXPECT_EQ(RunFolderName(base::WallTime(std::chrono::milliseconds(1796735789123)), 42),
            "20261208T131629.123Z-42");
  proto::AIWorkflowEvent key;
  key.Kind = "key";
  key.Key = 13;
  key.Modifiers = 2;
  // The time is written even when it is 0.
  EXPECT_EQ(EventLine(key), R"({"type":"key","at_us":0,"key":13,"modifiers":2})");
  proto::AIWorkflowEvent click;
  click.Kind = "click";
  // A click without a button drops that field but keeps x and y at 0, since 0 is a real
  // coordinate.
  EXPECT_EQ(EventLine(click), R"({"type":"click","at_us":0,"x":0,"y":0})");
  proto::AIWorkflowEvent text;
  text.Kind = "screen-text";
  text.AtMicros = 5;
  text.Text = "<a & b>";
  text.X = 4;
  EXPECT_EQ(EventLine(text), R"({"type":"screen-text","at_us":5,"text":"\u003ca \u0026 b\u003e"})");
}

}  // namespace
}  // namespace quarn::remote_client_ai
