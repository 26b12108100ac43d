// record as a user runs it against the fake still agent: the printed
// answers, the run folder, a shot while a timed record waits, and a disk
// that fills up under the video.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "cmd/quarn-remote-client-ai/recording_test_util.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::Exit;
using testing::RecClick;
using testing::RecEnd;
using testing::RecEvent;
using testing::RecFile;
using testing::RecMode;
using testing::RecShot;
using testing::StillComputer;
using testing::StillComputerOptions;
using testing::VideoScript;
using transport::testing::FakeStillAgent;

// What the fake agent plays back for a start and for a stop. Mu is needed because a test replaces
// the scripts while the agent's callback may read them.
struct RecordProgramScript {
  std::mutex Mu;
  VideoScript Start, Stop;
};

// Sets up a profile, a fake computer and a connection to it, then lets each test run the real
// program as separate processes. A test gives its script before it starts a recording.
class RecordProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    StillComputerOptions o;
    // The lambda holds its own shared pointer, so the scripts live as long as the agent can ask
    // for them. An operation other than "record-stop" gets the start script.
    o.Agent.Record = [script = script_](const proto::AIWorkflow& w) {
      std::lock_guard lock(script->Mu);
      return w.Operation == "record-stop" ? script->Stop : script->Start;
    };
    // Shots of the desktop while it records.
    o.Agent.Answer = [](const proto::Message& m,
                        const transport::testing::FakeStillAgentOptions::Sender& send) {
      if (proto::MessageAs<proto::AIRequest>(&m) == nullptr) return;
      // Frame 9 differs from the frame 3 used in the recorded script, so a test can tell a shot
      // command's picture from a recorded one. RecShot builds an event, of which just the result
      // is sent.
      const auto event = RecShot(0, 9);
      send(*proto::MessageAs<proto::AIWorkflowEvent>(event.get())->Result);
    };
    computer_ = std::make_unique<StillComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    Exit c = run({"connect", "PC1"});
    ASSERT_EQ(c.Status, 0) << c.Err;
  }
  // The broker outlives the commands that use it and has to be stopped for each test.
  void TearDown() override { testing::StopProfileBroker(profile_); }

  void script(VideoScript start, VideoScript stop = {}) {
    std::lock_guard lock(script_->Mu);
    script_->Start = std::move(start);
    script_->Stop = std::move(stop);
  }
  FakeStillAgent& agent() { return computer_->Agent(); }
  testing::Env env() const {
    // HOME leads the program to the test's own home; XDG_CONFIG_HOME is removed so that a value
    // from the outer environment cannot point it elsewhere.
    testing::Env e{{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    if (!video_writes_.empty()) e["QUARN_TEST_VIDEO_WRITES"] = video_writes_;
    return e;
  }
  // Returns when the program has ended; a test that needs it still running uses testing::Child.
  Exit run(const std::vector<std::string>& args) { return testing::RunProgram(args, env()); }

  std::string video_writes_;
  testing::PrivateHome home_;
  Profile profile_;
  std::shared_ptr<RecordProgramScript> script_ = std::make_shared<RecordProgramScript>();
  // Declared last and so destroyed first, while the scripts and the home still exist.
  std::unique_ptr<StillComputer> computer_;
};

// Gives the last line without its line feed: "a\nb\n" gives "b", and text with no inner line feed
// comes back whole.
std::string lastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

TEST_F(RecordProgramTest, TimedRecordPrintsTheFinishedRunAndLetsAShotThrough) {
  const auto frames = testing::RecH264(12);
  if (frames.empty()) GTEST_SKIP() << "no H.264 encoder in this libavcodec";
  // The script has no end event, so the run stays open until the test sends one.
  VideoScript start = {RecEvent("start", 1000000), RecClick(1100000, 640, 360),
                       RecShot(1200000, 3, 640, 3)};
  for (const auto& m : testing::RecVideo(frames)) start.push_back(m);
  script(start);

  testing::Child record({"record", "PC1", "--for", "2s"}, env());
  // Waits until the agent has seen the indicator go on, so that the shot below falls within the
  // run.
  ASSERT_TRUE(agent().WaitUntil(
      [](const FakeStillAgent& a) { return a.Indicators() == std::vector<bool>{true}; }));
  // "2s" on the command line reaches the agent as 2000 ms.
  ASSERT_EQ(agent().Workflows().back().DurationMS, 2000u);
  // The desktop takes other commands while the timed record waits.
  Exit shot = run({"shot", "PC1"});
  EXPECT_EQ(shot.Status, 0) << shot.Err;
  EXPECT_EQ(shot.Out.rfind("frame 9 ", 0), 0u) << shot.Out;
  ASSERT_TRUE(agent().SendVideo(*RecEnd(2400000, "Recording finished.")));
  Exit done = record.Wait();
  ASSERT_EQ(done.Status, 0) << done.Err;

  const std::string prefix = "Recording finished. ";
  ASSERT_EQ(done.Out.rfind(prefix, 0), 0u) << done.Out;
  // The last line is the reason, a space and the folder, so cutting the prefix leaves the path.
  const fs::path folder = lastLine(done.Out).substr(prefix.size());
  EXPECT_EQ(folder.parent_path(), profile_.Work / "recordings");
  EXPECT_EQ(RecMode(folder), 0700u);
  EXPECT_EQ(RecMode(folder / "video.mkv"), 0600u);
  EXPECT_EQ(RecMode(folder / "events.jsonl"), 0600u);
  EXPECT_EQ(RecMode(folder / "shots" / "frame-3.png"), 0600u);
  // The start and end events leave no lines; the click and the shot do, in the order they were
  // sent.
  EXPECT_EQ(RecFile(folder / "events.jsonl"),
            "{\"type\":\"click\",\"at_us\":1100000,\"x\":640,\"y\":360,\"button\":\"left\"}\n"
            "{\"type\":\"shot\",\"at_us\":1200000,\"frame\":3}\n");
  auto probed = testing::RecProbe(folder / "video.mkv");
  EXPECT_EQ(probed["error"], "");
  EXPECT_EQ(probed["codec_name"], "h264");
  EXPECT_EQ(probed["nb_read_frames"], "12");
  // Polled, because the message that clears the indicator may reach the agent after the program
  // has exited.
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) {
    return a.Indicators() == std::vector<bool>{true, false};
  }));
}

TEST_F(RecordProgramTest, UntilStopThenStopTwice) {
  // The stop script holds the end event, so the run lasts until the stop command is sent.
  script({RecEvent("start", 0)}, {RecEnd(10, "Recording finished.")});
  Exit started = run({"record", "PC1", "--until-stop"});
  ASSERT_EQ(started.Status, 0) << started.Err;
  const std::string folder = lastLine(started.Out);
  EXPECT_EQ(fs::path(folder).parent_path(), profile_.Work / "recordings");
  // Refused while the first run is active, and the count of workflows at the end shows that it did
  // not reach the agent.
  Exit busy = run({"record", "PC1", "--until-stop"});
  EXPECT_EQ(busy.Status, 1);
  EXPECT_NE(busy.Err.find("a recording is already active for this computer"), std::string::npos);

  Exit stopped = run({"record", "stop"});
  EXPECT_EQ(stopped.Status, 0) << stopped.Err;
  EXPECT_EQ(stopped.Out, "Recording finished. " + folder + "\n");
  // With the run already over, a stop still succeeds and reports "stopped", here through learn
  // instead of record.
  Exit again = run({"learn", "stop", "--json"});
  EXPECT_EQ(again.Status, 0);
  EXPECT_NE(again.Out.find("\"status\":\"stopped\""), std::string::npos) << again.Out;
  EXPECT_EQ(agent().Workflows().size(), 2u) << "the second stop sent nothing";
}

#if QUARN_REMOTE_CLIENT_AI_TEST_HOOKS
// The broker, started by the first command, runs out of space after the
// video's header, first cluster and four frames.
class RecordFullDiskProgramTest : public RecordProgramTest {
 protected:
  // Set in the constructor because SetUp already runs connect, which starts the broker with the
  // environment of that moment.
  RecordFullDiskProgramTest() { video_writes_ = "14"; }
};

TEST_F(RecordFullDiskProgramTest, TheRunStopsWithTheFailureAndKeepsWhatWasWritten) {
  const auto frames = testing::RecH264(10);
  if (frames.empty()) GTEST_SKIP() << "no H.264 encoder in this libavcodec";
  VideoScript start = {RecEvent("start", 0), RecClick(10, 1, 2)};
  for (const auto& m : testing::RecVideo(frames)) start.push_back(m);
  script(start);
  // No end event is scripted, so it is the failed write that ends this run, well before its minute
  // is up.
  Exit r = run({"record", "PC1", "--for", "1m", "--json"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("\"status\":\"error\""), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("no space left on device"), std::string::npos) << r.Out;
  const auto at = r.Out.find("\"path\":\"");
  ASSERT_NE(at, std::string::npos) << r.Out;
  // The 8 skips the characters of "path":" and the value runs to the next quote. Nothing is
  // unescaped, so this relies on a folder name without escaped characters.
  const fs::path folder = r.Out.substr(at + 8, r.Out.find('"', at + 8) - at - 8);
  EXPECT_NE(r.Out.find("\"detail\":\"Recording stopped. " + folder.string() + "\""),
            std::string::npos)
      << r.Out;
  // The video's failure must leave the event file whole: one line, with no zero bytes from a hole.
  const std::string events = RecFile(folder / "events.jsonl");
  EXPECT_EQ(events, "{\"type\":\"click\",\"at_us\":10,\"x\":1,\"y\":2,\"button\":\"left\"}\n");
  EXPECT_EQ(events.find('\0'), std::string::npos);
  auto probed = testing::RecProbe(folder / "video.mkv");
  EXPECT_EQ(probed["codec_name"], "h264");
  // Ten frames were sent and four fit. The file must still open and yield those four, which needs
  // the broken block cut off.
  EXPECT_EQ(probed["nb_read_frames"], "4");
}
#endif

}  // namespace
}  // namespace quarn::remote_client_ai
