// play, show, music and share as a user runs them against the fake still
// agent, whose presentations the scripted presentation agent answers on the
// session's control channel; media files are made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/media_test_util.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/presentation/fake_presentation_agent.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using presentation::testing::FakePresentationAgent;
using testing::Exit;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeStillAgent;

// Runs the real program against a fake agent wired to presenter_ in both directions: presentation
// messages the agent gets go to presenter_, and its replies go back out through the agent. Each
// test starts with PC1 connected, so one session already exists before its first line.
class MediaProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MediaFile keeps what it made, so later tests find the files at once. A skip here still leads
    // to TearDown, with computer_ unset.
    for (const char* name : {"a.png", "b.png", "c.png", "long.mp3", "a.mp3", "b.mp3", "c.mp3"}) {
      if (file(name).empty()) GTEST_SKIP() << "no " << name << " (ffmpeg missing?)";
    }
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    StillComputerOptions o;
    o.Agent.Presentation = [this](const proto::Message& m) { (void)presenter_.Send()(m); };
    // AI requests are only counted and nothing is sent back, so a command that needs an answer
    // stays in progress for as long as the test wants.
    o.Agent.Answer = [this](const proto::Message& m,
                            const transport::testing::FakeStillAgentOptions::Sender&) {
      // A shot waits for the test.
      if (proto::MessageAs<proto::AIRequest>(&m) != nullptr) shots_.fetch_add(1);
    };
    computer_ = std::make_unique<StillComputer>(std::move(o));
    // Attached only now because the callback goes through computer_, which must exist before the
    // first reply.
    presenter_.AttachReplies([this](const proto::Message& m) { (void)agent().Send(m); });
    computer_->SaveGateway(profile_);
    Exit c = run({"connect", "PC1"});
    ASSERT_EQ(c.Status, 0) << c.Err;
  }
  void TearDown() override {
    testing::StopProfileBroker(profile_);
    // Replies are cut off while computer_ still exists, since the callback reaches into it.
    presenter_.AttachReplies(nullptr);
    presenter_.Flush();
  }

  static std::string file(const std::string& name) { return testing::MediaFile(name); }
  FakeStillAgent& agent() { return computer_->Agent(); }
  testing::Env env() const {
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  Exit run(const std::vector<std::string>& args) { return testing::RunProgram(args, env()); }
  // Sends a request straight to the broker, past the program's argument parsing. A failed call is
  // recorded as a test failure and yields an empty Response, so the caller's comparisons still
  // run.
  Response call(Request req) {
    auto r = Call(base::Context::Background(), profile_, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Response{};
  }
  // Waits until the agent received a message for which `match` holds.
  std::optional<proto::AIPresentation> received(
      const std::function<bool(const proto::AIPresentation&)>& match) {
    // Up to 1000 passes with 10 ms between them, so a missing message costs about ten seconds.
    // Each pass starts from the oldest message, so one that came before the call matches too, and
    // the earliest match is returned.
    for (int i = 0; i < 1000; ++i) {
      for (const auto& m : presenter_.Received()) {
        if (match(m)) return m;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // An id of 0 accepts any message with that operation. Because old messages stay in the list, a
  // repeated operation needs its id to be told from the earlier one.
  std::optional<proto::AIPresentation> receivedOp(const std::string& op, std::uint64_t id = 0) {
    return received([&](const proto::AIPresentation& m) {
      return m.Operation == op && (id == 0 || m.ID == id);
    });
  }
  // The "prime" of the job that starts at `at` microseconds.
  bool primedAt(std::uint64_t at) {
    // An earlier prime at the same time would match as well, so a test should seek to a time it
    // has not used yet.
    return received([at](const proto::AIPresentation& m) {
             return m.Operation == "prime" && m.AtMicros == at;
           })
        .has_value();
  }

  testing::PrivateHome home_;
  Profile profile_;
  FakePresentationAgent presenter_;
  // Raised in the agent's callback while the test polls it, hence atomic.
  std::atomic<int> shots_{0};
  // Declared last so that it is destroyed first: its callbacks use presenter_ and shots_.
  std::unique_ptr<StillComputer> computer_;
};

TEST_F(MediaProgramTest, ShareOpensTheSessionThenRefusesAndShareStopIsALiveStop) {
  // The session from SetUp must be gone first, otherwise the count of 2 below would not show that
  // share opened one itself.
  ASSERT_EQ(run({"disconnect", "PC1"}).Status, 0);
  ASSERT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == 1; }));
  Exit share = run({"share", "PC1", "2"});
  EXPECT_EQ(share.Status, 1);
  // The newlines at both ends make this match a whole line of the error output, not a part of a
  // longer one.
  EXPECT_NE(
      share.Err.find(
          "\nShare screen needs the AI client for Windows: this one has no screen to share yet\n"),
      std::string::npos)
      << share.Err;
  EXPECT_EQ(agent().Sessions(), 2) << "share opened the session again";
  Exit stop = run({"share", "stop"});
  EXPECT_EQ(stop.Status, 1);
  // The error speaks of a live although the user typed share, which shows where the words "share
  // stop" end up.
  EXPECT_NE(stop.Err.find("there is no active live on this computer"), std::string::npos)
      << stop.Err;
}

TEST_F(MediaProgramTest, PlayWaitsForItsFileAndSeeksToTheTimesGiven) {
  // 75 seconds are too many once minutes are given, while a plain "75" is accepted below. No play
  // runs yet, so this error also shows that the time is checked before a play is looked for.
  Exit wrong = run({"play", "seek", "1:75"});
  EXPECT_EQ(wrong.Status, 1);
  EXPECT_NE(wrong.Err.find("use a playback time in seconds, m:ss or h:mm:ss"), std::string::npos)
      << wrong.Err;

  // The play command stays until its file ends or is stopped, so it runs as a child while other
  // runs of the program control it.
  testing::Child playing({"play", "PC1", file("long.mp3")}, env());
  ASSERT_TRUE(primedAt(0)) << "the file never started";
  // 1:02:03 is 3600 + 120 + 3 = 3723 seconds, or 3,723,000,000 microseconds. That still lies
  // inside long.mp3, which lasts 3800 seconds.
  for (const auto& [given, micros] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"75", 75'000'000}, {"1:02:03", 3'723'000'000}}) {
    Exit seek = run({"play", "seek", given});
    EXPECT_EQ(seek.Status, 0) << seek.Err;
    EXPECT_EQ(seek.Out, "seeking\n");
    EXPECT_TRUE(primedAt(micros)) << given;
  }
  Exit pause = run({"play", "pause"});
  EXPECT_EQ(pause.Out, "paused\n") << pause.Err;
  Exit stop = run({"play", "stop"});
  EXPECT_EQ(stop.Status, 0) << stop.Err;
  // Only the beginning is compared, because the time that follows differs from run to run.
  EXPECT_EQ(stop.Out.rfind("off in ", 0), 0u) << stop.Out;
  // A stop from another process counts as a normal end for the waiting command: status 0, against
  // 2 for Esc and 4 for a lost desktop.
  Exit played = playing.Wait();
  EXPECT_EQ(played.Status, 0) << played.Err;
  EXPECT_EQ(played.Out, "stopped\n");
  // A play's options went with it: speed 1, from the start.
  auto start = receivedOp("play");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Audio, "mp3");
  // The name sent is the file's name without its folder and extension.
  EXPECT_EQ(start->Name, "long");
}

TEST_F(MediaProgramTest, EscAndTheDesktopsEndReachAWaitingPlay) {
  {
    testing::Child playing({"play", "PC1", file("long.mp3")}, env());
    // The scripted Esc must carry the ID of the running play, so the start message is fetched for
    // it.
    auto start = receivedOp("play");
    ASSERT_TRUE(start);
    presenter_.Answer(start->ID, "esc");
    Exit e = playing.Wait();
    EXPECT_EQ(e.Status, 2) << e.Err;
    EXPECT_EQ(e.Out, "esc\n");
  }
  testing::Child playing({"play", "PC1", file("long.mp3")}, env());
  // The second play of this session has ID 2. Without the ID, the first play's message would match
  // at once and the disconnect could come before this play has started.
  ASSERT_TRUE(receivedOp("play", 2));
  EXPECT_EQ(run({"disconnect", "PC1"}).Status, 0);
  Exit e = playing.Wait();
  EXPECT_EQ(e.Status, 4) << e.Err;
  EXPECT_EQ(e.Out, "disconnected\n");
}

TEST_F(MediaProgramTest, MusicReplacesTheMusicThatPlaysAndNamesTheSongOnNext) {
  // A folder is a valid argument, but this one holds only pictures, so there is nothing to play.
  Exit none = run({"music", "PC1", file("pictures")});
  EXPECT_EQ(none.Status, 1);
  EXPECT_NE(none.Err.find("The music has no MP3, OGG or FLAC files."), std::string::npos)
      << none.Err;

  // Unlike play, music returns as soon as it plays, and the later commands still reach it after
  // this process has ended.
  Exit first = run({"music", "PC1", file("a.mp3")});
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(first.Out, "playing\n");
  auto music = receivedOp("music");
  ASSERT_TRUE(music);
  ASSERT_TRUE(receivedOp("track", music->ID));

  // The second list stops the first and plays in its place.
  Exit second = run({"music", "PC1", file("b.mp3"), file("bad.mp3"), file("c.mp3"), "--loop"});
  EXPECT_EQ(second.Status, 0) << second.Err;
  EXPECT_TRUE(receivedOp("stop", music->ID));
  // The first music message is still in the list, so the new one is recognised by its different
  // ID.
  auto again = received(
      [&](const proto::AIPresentation& m) { return m.Operation == "music" && m.ID != music->ID; });
  ASSERT_TRUE(again);
  // Waits until "b" is the current song, so that next has to step over bad.mp3 to reach c.mp3.
  ASSERT_TRUE(received([&](const proto::AIPresentation& m) {
    return m.Operation == "track" && m.ID == again->ID && m.Name == "b";
  }));

  // Next passes over the file that cannot play, and says so.
  Exit next = run({"music", "next"});
  EXPECT_EQ(next.Status, 0) << next.Err;
  // The text after the last colon is the reason the file was skipped, which is left open here.
  EXPECT_EQ(next.Out.rfind("song: c.mp3 \u00b7 Song skipped: bad.mp3: ", 0), 0u) << next.Out;
  Exit stop = run({"music", "stop"});
  EXPECT_EQ(stop.Status, 0) << stop.Err;
  Exit nothing = run({"music", "next"});
  EXPECT_EQ(nothing.Status, 1);
  EXPECT_NE(nothing.Err.find("no music plays on this computer"), std::string::npos) << nothing.Err;
}

TEST_F(MediaProgramTest, ShowRunsASlideShowThatNextAndFullScreenReach) {
  Exit show = run({"show", "PC1", file("a.png"), file("b.png"), file("c.png"), "--interval", "30"});
  EXPECT_EQ(show.Status, 0) << show.Err;
  EXPECT_EQ(show.Out, "slide 1 / 3\n");
  Exit next = run({"show", "next"});
  EXPECT_EQ(next.Status, 0) << next.Err;
  EXPECT_EQ(next.Out, "slide 2 / 3: b.png\n");
  auto turn = receivedOp("turn");
  ASSERT_TRUE(turn);
  // The turn to the second slide carries generation 2.
  EXPECT_EQ(turn->Generation, 2u);

  Exit full = run({"show", "fullscreen", "on"});
  EXPECT_EQ(full.Status, 0) << full.Err;
  EXPECT_EQ(full.Out, "ok\n");
  auto view = receivedOp("view");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Fullscreen);
  EXPECT_FALSE(view->Hidden);

  // "show-clear" is no alias: the sender ends the slide show itself.
  Exit clear = run({"show", "clear"});
  EXPECT_EQ(clear.Status, 0) << clear.Err;
  // After the clear, full screen and prev are both refused, each with its own message.
  Exit after = run({"show", "fullscreen", "on"});
  EXPECT_EQ(after.Status, 1);
  EXPECT_NE(after.Err.find("nothing is shown on this computer"), std::string::npos) << after.Err;
  Exit prev = run({"show", "prev"});
  EXPECT_EQ(prev.Status, 1);
  EXPECT_NE(prev.Err.find("there is no active slides on this computer"), std::string::npos)
      << prev.Err;
}

TEST_F(MediaProgramTest, TheBrokerRefusesMediaRequestsThatNameNoComputerOrRelativeFiles) {
  struct Case {
    Request Req;
    std::string Error;
  };
  Request relative_play{.Operation = "play", .Target = "PC1", .Local = "song.mp3"};
  // With the speed filled in, the relative path is left as the reason for the refusal.
  relative_play.Presentation.Speed = 1;
  Request relative_show{.Operation = "show", .Target = "PC1", .Local = file("a.png")};
  // One relative entry is enough to refuse the whole list, even beside a full path.
  relative_show.Locals = {file("a.png"), "b.png"};
  Request relative_song{.Operation = "music", .Target = "PC1"};
  relative_song.Presentation.Music = {file("a.mp3"), "songs"};
  Request no_song{.Operation = "music", .Target = "PC1"};
  // A play with a relative file gets the same words as one without a computer, while show and
  // music have their own message about full paths.
  const Case cases[] = {
      {relative_play, "give a computer and a local media file"},
      {Request{.Operation = "play", .Local = file("a.mp3")},
       "give a computer and a local media file"},
      {no_song, "give a computer and a local media file"},
      {relative_show, "give local files and folders by full path"},
      {relative_song, "give local files and folders by full path"},
      {Request{.Operation = "share"}, "give a computer and the screen to share"},
      {Request{.Operation = "slides-next"}, "unknown AI command"},
      {Request{.Operation = "live-stop"}, "unknown AI command"},
  };
  for (const auto& c : cases) {
    Response r = call(c.Req);
    EXPECT_EQ(r.Status, "error") << c.Req.Operation;
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, c.Error) << c.Req.Operation;
  }
  // Refused requests must not have sent anything to the computer.
  EXPECT_TRUE(presenter_.Received().empty());
}

TEST_F(MediaProgramTest, MediaCommandsDoNotWaitForTheDesktopsTurn) {
  testing::Child shot({"shot"}, env());
  // The shot must have reached the agent before the pause is tried, or the pause could run while
  // the desktop is still free and prove nothing.
  ASSERT_TRUE(agent().WaitUntil([this](const FakeStillAgent&) { return shots_.load() == 1; }));
  Exit pause = run({"play", "pause"});
  EXPECT_EQ(pause.Status, 1);
  // Pause must fail because nothing plays, and not because the shot holds the desktop.
  EXPECT_EQ(pause.Err.find("this desktop already has a command in progress"), std::string::npos)
      << pause.Err;
  EXPECT_NE(pause.Err.find("there is no active play on this computer"), std::string::npos)
      << pause.Err;
  // No answer will come for the shot, so it is killed before it is waited for.
  shot.Signal(SIGKILL);
  shot.Wait();
}

}  // namespace
}  // namespace quarn::remote_client_ai
