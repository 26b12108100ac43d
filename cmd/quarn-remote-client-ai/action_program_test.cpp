// shot, click and ask as a user runs them against the fake still agent:
// frames, coordinates, answers, saved pictures and the desktop's turn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/picture.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/presentation/pictures_test_util.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::Exit;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeStillAgent;
using transport::testing::FakeStillAgentOptions;

// A PNG's signature, header chunk and end chunk, which is what the client
// reads, then `mark` past the end, where no reader looks, to tell
// pictures apart.
base::Bytes actionTestPNG(std::uint32_t w, std::uint32_t h, std::uint8_t mark = 0) {
  base::Bytes b = presentation::testing::PNGHeader(w, h);
  // The mark is appended even when it is 0, so two pictures of the same size have equal length and
  // differ in their last byte alone.
  b.insert(b.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82, mark});
  return b;
}

// A picture answer: frame `frame` of a 1280x720 picture of a 2560x1440
// screen unless said otherwise.
proto::AIResult pictureAnswer(std::string status, std::uint64_t frame,
                              std::uint16_t png_width = 1280, std::uint16_t native_width = 2560,
                              std::uint16_t native_height = 1440) {
  proto::AIResult r;
  r.Status = std::move(status);
  r.Frame = frame;
  // Every scripted picture shares generation 7, which the tests expect to get back in the requests
  // that name its frame.
  r.Generation = 7;
  r.Width = 1280;
  r.Height = 720;
  r.NativeWidth = native_width;
  r.NativeHeight = native_height;
  r.Screen = 1;
  // Only the PNG takes png_width, while Width stays 1280, so 1281 makes a well-formed picture that
  // contradicts its own answer. The frame number, cut to eight bits, is the mark: the file of
  // frame 3 ends in byte 3.
  r.PNG = actionTestPNG(png_width, 720, static_cast<std::uint8_t>(frame));
  return r;
}

// Leaves the frame, the sizes and the PNG unset, so a command that asked for a follow-up picture
// gets none from this answer.
proto::AIResult plainAnswer(std::string status, std::string error = "") {
  proto::AIResult r;
  r.Status = std::move(status);
  r.Error = std::move(error);
  return r;
}

// What the fake agent answers to each AI request; no answer when it
// returns nullopt.
struct ActionScript {
  // Guards both functions, which a test replaces between commands while the agent's callback reads
  // them.
  std::mutex Mu;
  std::function<std::optional<proto::AIResult>(const proto::AIRequest&)> Answer;
  std::function<void(const proto::AIWorkflow&,
                     const transport::testing::FakeStillAgentOptions::Sender&)>
      Workflow;
};

// Each test starts with a connected desktop: a private home, the default profile and a fake agent
// whose behaviour comes from a script the test can change at any time. Commands run through run(),
// which points HOME at the private home, and what they sent is read back from agent(). Until a
// test sets a function in the script, AI requests and workflows get no answer.
class ActionProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    StillComputerOptions o;
    // The callback holds its own reference to the script, not to the fixture, so answers can be
    // swapped after the options have been moved into the computer.
    o.Agent.Answer = [script = script_](
                         const proto::Message& m,
                         const transport::testing::FakeStillAgentOptions::Sender& send) {
      if (const auto* w = proto::MessageAs<proto::AIWorkflow>(&m)) {
        std::function<void(const proto::AIWorkflow&,
                           const transport::testing::FakeStillAgentOptions::Sender&)>
            f;
        {
          // The function is copied under the lock and called after it is released, so a workflow
          // can send several events, or end the session, without holding up onWorkflow or answer.
          std::lock_guard lock(script->Mu);
          f = script->Workflow;
        }
        if (f) f(*w, send);
        return;
      }
      const auto* req = proto::MessageAs<proto::AIRequest>(&m);
      if (req == nullptr) return;
      std::optional<proto::AIResult> answer;
      {
        // Unlike a workflow, Answer runs with the lock held, so a scripted answer must not call
        // answer, answerWith or onWorkflow itself: the mutex is not recursive and would deadlock.
        std::lock_guard lock(script->Mu);
        if (script->Answer) answer = script->Answer(*req);
      }
      // An empty answer sends nothing and leaves the command waiting, which the tests of a killed
      // client and a lost session depend on.
      if (answer) send(*answer);
    };
    computer_ = std::make_unique<StillComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    Exit c = run({"connect", "PC1"});
    ASSERT_EQ(c.Status, 0) << c.Err;
  }
  // Runs before the fixture's members are destroyed, so the broker is stopped while the private
  // home and the fake computer still exist.
  void TearDown() override { testing::StopProfileBroker(profile_); }

  // The function stays in force for every later request until it is replaced, including requests
  // of the next commands in the same test.
  void answer(std::function<std::optional<proto::AIResult>(const proto::AIRequest&)> f) {
    std::lock_guard lock(script_->Mu);
    script_->Answer = std::move(f);
  }
  void answerWith(proto::AIResult r) {
    answer([r](const proto::AIRequest&) { return r; });
  }
  void onWorkflow(std::function<void(const proto::AIWorkflow&,
                                     const transport::testing::FakeStillAgentOptions::Sender&)>
                      f) {
    std::lock_guard lock(script_->Mu);
    script_->Workflow = std::move(f);
  }
  FakeStillAgent& agent() { return computer_->Agent(); }
  testing::Env env() const {
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  Exit run(const std::vector<std::string>& args, const std::string& in = "") {
    return testing::RunProgram(args, env(), in);
  }
  // Runs shot answered with frame `frame` and returns the saved file.
  fs::path shot(std::uint64_t frame, std::uint16_t native_width = 2560,
                std::uint16_t native_height = 1440) {
    // This replaces the scripted answer and leaves it in place: actions run after shot() get the
    // same picture answer unless the test sets another.
    answerWith(pictureAnswer("ok", frame, 1280, native_width, native_height));
    Exit e = run({"shot"});
    EXPECT_EQ(e.Status, 0) << e.Err;
    const std::string prefix = "frame " + std::to_string(frame) + " ";
    // Searching backwards from position 0 can match only at the start, so this means "begins
    // with".
    EXPECT_EQ(e.Out.rfind(prefix, 0), 0u) << e.Out;
    // A shorter output would make substr throw; the failed expectation above has already reported
    // it, so an empty path is enough.
    if (e.Out.size() <= prefix.size()) return {};
    // The output is the prefix, the path and a newline. For frame 3 the prefix "frame 3 " takes 8
    // characters, and the final 1 drops the newline.
    return e.Out.substr(prefix.size(), e.Out.size() - prefix.size() - 1);
  }

  // Members are destroyed in reverse order, so the computer goes first and the private home,
  // declared first, outlives everything else here.
  testing::PrivateHome home_;
  Profile profile_;
  std::shared_ptr<ActionScript> script_ = std::make_shared<ActionScript>();
  std::unique_ptr<StillComputer> computer_;
};

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, which then fails against the expected content.
std::string actionTestFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t actionTestMode(const fs::path& p) {
  // lstat does not follow links, so a symbolic link in place of the file would show its own mode.
  // When the call fails, the zeroed struct gives mode 0.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-user, set-group and sticky bits beside the permissions, so a comparison
  // with 0600 or 0700 refuses those too.
  return st.st_mode & 07777;
}

// Follows one picture from saving to reuse, deletion and replacement. The rule under test is that
// a shot request names the last frame only while its file still exists; otherwise it sends frame
// 0, which asks for a whole picture.
TEST_F(ActionProgramTest, ShotSavesAPrivateFileAndAnUnchangedScreenReusesIt) {
  const fs::path first = shot(3);
  EXPECT_EQ(first.parent_path(), profile_.Work / "shots");
  EXPECT_EQ(first.filename().string().rfind("frame-3-", 0), 0u) << first;
  EXPECT_EQ(first.extension(), ".png");
  EXPECT_EQ(actionTestMode(first), 0600u);
  EXPECT_EQ(actionTestMode(first.parent_path()), 0700u);
  // Mark 3 is what pictureAnswer gives frame 3, so the equality covers the byte past the end
  // chunk: the file is saved exactly as sent.
  base::Bytes sent = actionTestPNG(1280, 720, 3);
  EXPECT_EQ(actionTestFile(first), std::string(sent.begin(), sent.end()));
  EXPECT_EQ(agent().Requests().back().Frame, 0u);

  // The agent answers unchanged when it is sent the frame it last showed.
  answer([](const proto::AIRequest& r) {
    // The answer depends on the request: had the client sent 0 instead of 3, it would get a new
    // frame 4 and the expected output "unchanged since frame 3" would not appear.
    proto::AIResult a = plainAnswer("ok");
    a.Frame = r.Frame;
    a.Generation = r.Generation;
    a.Width = 1280;
    a.Height = 720;
    a.NativeWidth = 2560;
    a.NativeHeight = 1440;
    a.Screen = 1;
    a.Unchanged = r.Frame != 0;
    if (r.Frame == 0) {
      a.Frame = 4;
      a.PNG = actionTestPNG(1280, 720, 4);
    }
    return a;
  });
  Exit same = run({"shot"});
  EXPECT_EQ(same.Status, 0) << same.Err;
  EXPECT_EQ(same.Out, "unchanged since frame 3\n");
  EXPECT_EQ(agent().Requests().back().Frame, 3u);
  EXPECT_EQ(agent().Requests().back().Generation, 7u);
  // The unchanged picture keeps frame 3 the one to name.
  answerWith(plainAnswer("ok"));
  EXPECT_EQ(run({"click", "3", "1", "1"}).Status, 0);

  fs::remove(first);
  // An agent that answers unchanged for the deleted picture anyway.
  answer([](const proto::AIRequest&) {
    // The request carries frame 0 because the file is gone, so "unchanged" refers to a picture the
    // client no longer has. It must fail rather than print a path that leads nowhere.
    proto::AIResult a = pictureAnswer("ok", 3);
    a.Unchanged = true;
    a.PNG = {};
    return a;
  });
  Exit gone = run({"shot"});
  EXPECT_EQ(gone.Status, 1);
  EXPECT_NE(gone.Err.find(ErrUnchangedGone.Message()), std::string::npos) << gone.Err;
  EXPECT_EQ(agent().Requests().back().Frame, 0u);

  // This agent says unchanged only when a frame is named. The failed shot before must not bring
  // frame 3 back, so the next request again carries 0 and frame 4 arrives whole.
  answer([](const proto::AIRequest& r) {
    proto::AIResult a = pictureAnswer("ok", 4);
    a.Unchanged = r.Frame != 0;
    if (a.Unchanged) a.PNG = {};
    return a;
  });
  Exit fresh = run({"shot"});
  EXPECT_EQ(fresh.Status, 0) << fresh.Err;
  EXPECT_EQ(agent().Requests().back().Frame, 0u);
  EXPECT_EQ(fresh.Out.rfind("frame 4 " + (profile_.Work / "shots" / "frame-4-").string(), 0), 0u)
      << fresh.Out;
}

// Frame IDs and coordinates are checked before anything is sent, which the tests prove by counting
// the agent's requests around each refusal.
TEST_F(ActionProgramTest, ActionsNameTheLatestFrameAndArePlacedOnTheNativeScreen) {
  answerWith(plainAnswer("ok"));
  Exit early = run({"click", "1", "1", "1"});
  EXPECT_EQ(early.Status, 1);
  EXPECT_NE(early.Err.find("use the frame ID of the latest shot"), std::string::npos) << early.Err;
  EXPECT_EQ(run({"clear"}).Status, 0);
  // The refused click added nothing to the list; clear needs no frame and went through.
  ASSERT_EQ(agent().Requests().size(), 1u) << "only clear is sent before the first shot";

  shot(18);
  const std::size_t sent = agent().Requests().size();
  Exit stale = run({"click", "17", "412", "230"});
  EXPECT_EQ(stale.Status, 1);
  EXPECT_NE(stale.Err.find("use the frame ID of the latest shot"), std::string::npos) << stale.Err;
  // The picture is 1280 wide, so 1279 is the last valid x and 1280 the first one outside; the same
  // holds for y at 720 in the next command.
  Exit outside = run({"click", "18", "1280", "0"});
  EXPECT_EQ(outside.Status, 1);
  EXPECT_NE(outside.Err.find("coordinates are outside the picture"), std::string::npos);
  EXPECT_EQ(run({"point", "18", "0", "720"}).Status, 1);
  EXPECT_EQ(agent().Requests().size(), sent);

  // The screen has twice the picture's width and height, so x 412 becomes 824, x 1279 becomes 2558
  // and y 230 becomes 460.
  for (auto [x, native] : {std::pair{0, 0}, {412, 824}, {1279, 2558}}) {
    Exit e = run({"click", "18", std::to_string(x), "230"});
    EXPECT_EQ(e.Status, 0) << e.Err;
    const proto::AIRequest got = agent().Requests().back();
    EXPECT_EQ(got.X, native) << x;
    EXPECT_EQ(got.Y, 460);
    EXPECT_EQ(got.Frame, 18u);
    EXPECT_EQ(got.Generation, 7u);
  }
}

// A picture pixel covers a run of native pixels, and the middle is rounded down. Pixel 412 of 1280
// on 2560 covers 824 and 825 and gives 824. Pixel 2047 of 2048 on 65535 covers 65503 to 65534,
// whose middle 65518.5 gives 65518. The largest rows also need room: 65534 × 65535 is 4294770690,
// more than a signed 32-bit integer holds.
TEST(NativeCoordinateTest, MapsToTheMiddleOfTheCoveredRun) {
  struct Case {
    std::uint16_t C, Picture, Native, Want;
  } cases[] = {
      {0, 1280, 2560, 0},           {412, 1280, 2560, 824},     {1279, 1280, 2560, 2558},
      {5, 1280, 1280, 5},           {1279, 1280, 1280, 1279},   {1, 3, 4, 1},
      {65534, 65535, 65535, 65534}, {2047, 2048, 65535, 65518},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeCoordinate(c.C, c.Picture, c.Native), c.Want)
        << c.C << " of " << c.Picture << " on " << c.Native;
  }
}

// Pins the exit codes: 0 for ok and space, 1 for an error, 2 for esc, 3 for timeout, 4 for
// disconnected and 5 when the action was answered but its picture is missing or invalid. Between
// the cases it checks which frame stays the latest and how many files were saved.
TEST_F(ActionProgramTest, AnswersBecomeStatusesExitCodesAndPictures) {
  shot(5);
  const fs::path shots = profile_.Work / "shots";
  // Scans the folder anew at each call, so the count shows what the commands before it left there.
  auto files = [&] {
    return std::distance(fs::directory_iterator(shots), fs::directory_iterator{});
  };

  // The person's Esc does not discard the picture: frame 6 is saved beside frame 5, which makes
  // two files, and becomes the frame the later commands must name.
  answerWith(pictureAnswer("esc", 6));
  Exit esc = run({"ask", "5", "10", "10", "ok?", "--shot", "--json"});
  EXPECT_EQ(esc.Status, 2) << esc.Err;
  EXPECT_NE(esc.Out.find("\"status\":\"esc\""), std::string::npos) << esc.Out;
  EXPECT_NE(esc.Out.find("\"frame\":6"), std::string::npos) << esc.Out;
  EXPECT_EQ(files(), 2);

  // The PNG is 1281 wide while the answer says 1280, so it is refused. Exit code 5 then replaces
  // the 2 of esc, and the answer survives only in parentheses.
  answerWith(pictureAnswer("esc", 7, 1281));
  Exit bad = run({"ask", "6", "10", "10", "ok?", "--shot"});
  EXPECT_EQ(bad.Status, 5) << bad.Err;
  EXPECT_EQ(bad.Out, "ok-no-picture (esc)\n");
  EXPECT_NE(bad.Err.find("the agent sent an invalid PNG"), std::string::npos) << bad.Err;

  struct Case {
    proto::AIResult Answer;
    std::vector<std::string> Args;
    int Code;
    std::string Out, Err;
  } cases[] = {
      {plainAnswer("space"), {"ask", "6", "1", "1", "ok?"}, 0, "space\n", ""},
      {plainAnswer("timeout"), {"ask", "6", "1", "1", "ok?"}, 3, "timeout\n", ""},
      {plainAnswer("ok"),
       {"click", "6", "1", "1", "--shot"},
       5,
       "ok-no-picture\n",
       "The agent returned no follow-up picture."},
      {plainAnswer("ok", "screen locked"),
       {"click", "6", "1", "1", "--shot"},
       5,
       "",
       "screen locked"},
      {plainAnswer("error", "refused"), {"type", "6", "hello"}, 1, "", "refused"},
      {plainAnswer("disconnected"), {"key", "6", "Ctrl+Alt"}, 4, "disconnected\n", ""},
      {pictureAnswer("ok", 8, 1281), {"shot"}, 1, "", "the agent sent an invalid PNG"},
  };
  for (const Case& c : cases) {
    answerWith(c.Answer);
    Exit e = run(c.Args);
    EXPECT_EQ(e.Status, c.Code) << c.Args[0] << ": " << e.Err;
    // An empty Out means the output is not compared. An empty Err needs no such test, since an
    // empty string is found in every text.
    if (!c.Out.empty()) {
      EXPECT_EQ(e.Out, c.Out) << c.Args[0];
    }
    EXPECT_NE(e.Err.find(c.Err), std::string::npos) << c.Args[0] << ": " << e.Err;
  }
  // The invalid picture left frame 6 the latest.
  answerWith(plainAnswer("ok"));
  EXPECT_EQ(run({"click", "6", "1", "1"}).Status, 0);

  proto::AIResult other = plainAnswer("ok");
  // Frame 99 was never shown to this client, so an unchanged answer for it must not be taken as
  // the picture on disk.
  other.Frame = 99;
  other.Generation = 7;
  other.Width = 1280;
  other.Height = 720;
  other.NativeWidth = 2560;
  other.NativeHeight = 1440;
  other.Screen = 1;
  other.Unchanged = true;
  answerWith(other);
  Exit unknown = run({"shot"});
  EXPECT_EQ(unknown.Status, 1);
  EXPECT_NE(unknown.Err.find("the agent reported an unknown frame unchanged"), std::string::npos)
      << unknown.Err;
  // Still frames 5 and 6: none of the refused pictures left a file behind.
  EXPECT_EQ(files(), 2);

  // The shots folder is checked on every save; a failed save keeps frame 6.
  fs::permissions(shots, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  answerWith(pictureAnswer("ok", 9));
  Exit open_folder = run({"shot"});
  EXPECT_EQ(open_folder.Status, 1);
  EXPECT_NE(open_folder.Err.find(ErrPrivateDir.Message()), std::string::npos) << open_folder.Err;
  answerWith(plainAnswer("ok"));
  // Frame 9 did not become the latest, and a click without a picture to save still works with the
  // folder open.
  EXPECT_EQ(run({"click", "6", "1", "1"}).Status, 0);
}

TEST(ReadPNGSizeTest, TheHeaderChunkMustDecode) {
  const base::Bytes good = actionTestPNG(3, 2);
  auto size = ReadPNGSize(good);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Width, 3u);
  EXPECT_EQ(size->Height, 2u);
  // A header chunk with a good check sum over the given fields.
  auto header = [](std::uint8_t depth, std::uint8_t colour, std::uint8_t interlace) {
    // Builds a signature and a header chunk and nothing more, so the two accepted cases below also
    // show that the reader needs no later chunk. Width 3 and height 2 are fixed; the arguments
    // vary the last fields.
    base::Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const base::Bytes chunk = presentation::testing::detail::pngChunk(
        "IHDR", base::Bytes{0, 0, 0, 3, 0, 0, 0, 2, depth, colour, 0, 0, interlace});
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
  };
  // Accepted forms from both ends: 16 bits per channel with alpha and interlacing, then a palette
  // picture of 1 bit per pixel.
  EXPECT_TRUE(ReadPNGSize(header(16, 6, 1)));
  EXPECT_TRUE(ReadPNGSize(header(1, 3, 0)));

  base::Bytes bad_signature = good;
  bad_signature[1] = 'X';
  base::Bytes other_chunk = good;
  // The signature takes bytes 0 to 7 and the chunk's length 8 to 11, so byte 12 is the first
  // letter of its type.
  other_chunk[12] = 'J';
  base::Bytes bad_check_sum = good;
  // The 13 data bytes fill 16 to 28 and the check sum starts at 29. One flipped bit there must be
  // enough to refuse the picture.
  bad_check_sum[29] ^= 1;
  base::Bytes changed_field = good;
  changed_field[24] = 16;  // the depth, after the check sum was made
  const struct {
    const char* Name;
    base::Bytes PNG;
  } refused[] = {
      {"cut in the header", base::Bytes(good.begin(), good.begin() + 24)},
      {"signature", bad_signature},
      {"zero width", actionTestPNG(0, 2)},
      {"first chunk not IHDR", other_chunk},
      {"too wide", actionTestPNG(0x80000000u, 2)},
      {"check sum", bad_check_sum},
      {"field changed after the check sum", changed_field},
      {"depth 3 for RGB", header(3, 2, 0)},
      {"depth 16 for a palette", header(16, 3, 0)},
      {"colour type 5", header(8, 5, 0)},
      {"interlace 2", header(8, 2, 2)},
      {"a JPEG", presentation::testing::JPEGHeader(3, 2)},
      {"empty", base::Bytes{}},
  };
  for (const auto& c : refused) {
    auto got = ReadPNGSize(c.PNG);
    // Must stop the test on failure, because error() is read next and exists only when the read
    // was refused.
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error().Message(), "the agent sent an invalid PNG") << c.Name;
  }
}

// Only one command at a time may use the desktop, and a client that dies while it waits must not
// leave the session open.
TEST_F(ActionProgramTest, KillingAWaitingClientClosesTheDesktopAndTheTurnIsOneAtATime) {
  shot(5);
  answer([](const proto::AIRequest&) { return std::nullopt; });
  {
    testing::Child waiting({"ask", "5", "1", "1", "ok?"}, env());
    // Two requests are the first shot's and the ask's. Waiting for the second makes sure the ask
    // holds the turn; without it the shot below could get there first.
    ASSERT_TRUE(
        agent().WaitUntil([](const FakeStillAgent& a) { return a.Requests().size() == 2; }));
    Exit busy = run({"shot"});
    EXPECT_EQ(busy.Status, 1);
    EXPECT_NE(busy.Err.find("this desktop already has a command in progress"), std::string::npos)
        << busy.Err;
    // SIGKILL cannot be caught, so the client has no chance to say goodbye and the session must be
    // closed without its help.
    waiting.Signal(SIGKILL);
    waiting.Wait();
  }
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == 1; }));
  Exit status = run({"status", "PC1"});
  EXPECT_EQ(status.Out, "disconnected\n") << status.Err;
}

TEST_F(ActionProgramTest, ASessionLostWhileAnActionWaitsAnswersDisconnected) {
  shot(5);
  FakeStillAgent* a = &agent();
  // The session ends once the request has arrived and no answer follows, so the loss falls exactly
  // while the click waits. The status "disconnected" is therefore the program's own, not one the
  // agent sent.
  answer([a](const proto::AIRequest&) {
    a->EndSession();
    return std::nullopt;
  });
  Exit e = run({"click", "5", "1", "1"});
  EXPECT_EQ(e.Status, 4) << e.Err;
  EXPECT_EQ(e.Out, "disconnected\n");
  EXPECT_NE(e.Err.find("Connection ended or consent was lost."), std::string::npos) << e.Err;
}

// Step numbers count from 1, like the "step" field of the printed lines.
proto::AIWorkflowEvent stepEvent(std::uint8_t step, proto::AIResult result) {
  proto::AIWorkflowEvent e;
  e.Kind = "step";
  e.Step = step;
  e.Result = std::move(result);
  return e;
}

// Parses one JSON value per output line. A line that does not parse fails the test and is left
// out, so later checks of the line count fail too.
std::vector<base::json::Value> batchLines(const std::string& out) {
  std::vector<base::json::Value> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) lines.push_back(*v);
  }
  return lines;
}

// No step names a frame, and the last click follows a shot inside the batch; both matter to the
// frames the client fills in.
constexpr std::string_view kFourSteps =
    R"([{"action":"click","x":1,"y":1},{"action":"wait"},{"action":"shot"},{"action":"click","x":2,"y":2}])";

TEST_F(ActionProgramTest, ABatchFillsFramesAndStopsAtTheFirstFailingStep) {
  shot(17);
  onWorkflow([](const proto::AIWorkflow& w, const auto& send) {
    // The handler gets every workflow message, not just the batch, so others are passed over.
    if (w.Operation != "do") return;
    send(stepEvent(1, plainAnswer("ok")));
    // The agent sends nothing for steps 3 and 4; their "skipped" lines come from the client's
    // side. The whole run exits with the code of the step that stopped it, here 2.
    send(stepEvent(2, plainAnswer("esc", "the person pressed Esc")));
  });
  Exit e = run({"do"}, std::string(kFourSteps));
  EXPECT_EQ(e.Status, 2) << e.Err;
  ASSERT_EQ(agent().Workflows().size(), 1u);
  const proto::AIWorkflow sent = agent().Workflows()[0];
  EXPECT_EQ(sent.Operation, "do");
  ASSERT_EQ(sent.Steps.size(), 4u);
  std::vector<std::uint64_t> frames;
  for (const auto& s : sent.Steps) frames.push_back(s.Frame);
  // Only the first click takes the latest frame, 17. Wait and shot name none, and the last click
  // comes after a shot whose frame does not exist yet when the batch is sent, so it stays 0.
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{17, 0, 0, 0}));

  auto lines = batchLines(e.Out);
  ASSERT_EQ(lines.size(), 4u) << e.Out;
  EXPECT_EQ(base::json::Dump(lines[0]),
            R"({"step":1,"action":"click","status":"ok","exit_code":0})");
  EXPECT_EQ(
      base::json::Dump(lines[1]),
      R"({"step":2,"action":"wait","status":"esc","exit_code":2,"error":"the person pressed Esc"})");
  for (int i : {2, 3}) {
    EXPECT_EQ(lines[i]["status"], "skipped");
    EXPECT_EQ(lines[i]["exit_code"], 0);
    EXPECT_EQ(lines[i]["error"], "The batch stopped.");
  }
}

// The agent is told with a shot-saved message that a picture in the middle of a batch is on disk,
// and by then the file must exist.
TEST_F(ActionProgramTest, AMiddleShotIsSavedBeforeTheAgentHearsOfIt) {
  shot(17);
  const fs::path shots = profile_.Work / "shots";
  std::atomic<bool> saved_first{false};
  onWorkflow([&](const proto::AIWorkflow& w, const auto& send) {
    if (w.Operation == "shot-saved") {
      // Looks at the folder at the moment the message arrives, so a client that announced frame 18
      // before saving it would leave the flag false.
      for (const auto& f : fs::directory_iterator(shots)) {
        if (f.path().filename().string().rfind("frame-18-", 0) == 0) saved_first = true;
      }
      return;
    }
    send(stepEvent(1, plainAnswer("ok")));
    send(stepEvent(2, pictureAnswer("ok", 18)));
    send(stepEvent(3, plainAnswer("ok")));
    send(stepEvent(4, pictureAnswer("ok", 19)));
  });
  Exit e = run(
      {"do", "--json"},
      R"([{"action":"click","x":1,"y":1},{"action":"shot"},{"action":"click","x":2,"y":2},{"action":"shot"}])");
  EXPECT_EQ(e.Status, 0) << e.Err;
  auto lines = batchLines(e.Out);
  ASSERT_EQ(lines.size(), 4u) << e.Out;
  EXPECT_EQ(lines[3]["picture"]["frame"], 19);
  ASSERT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Workflows().size() >= 2; }));
  const auto workflows = agent().Workflows();
  // One message is the batch and one is for step 2. The shot in step 4 has no step after it and is
  // not announced.
  ASSERT_EQ(workflows.size(), 2u) << "no shot-saved for the last step";
  EXPECT_EQ(workflows[1].Operation, "shot-saved");
  EXPECT_EQ(workflows[1].Step, 2);
  EXPECT_TRUE(workflows[1].Steps.empty());
  EXPECT_TRUE(saved_first);
  // The batch's last shot is the latest frame.
  answerWith(plainAnswer("ok"));
  EXPECT_EQ(run({"click", "19", "1", "1"}).Status, 0);
}

TEST_F(ActionProgramTest, ABatchThatGoesWrongClosesTheDesktopOrReportsItsLoss) {
  struct Case {
    std::string Name;
    std::function<void(const proto::AIWorkflow&, const FakeStillAgentOptions::Sender&)> Agent;
    int Code;
    std::string Status, Error;
    // Shots folder opened to the group before the batch.
    bool OpenFolder = false;
  };
  FakeStillAgent* a = &agent();
  std::vector<Case> cases = {
      {"out of order",
       [](const proto::AIWorkflow&, const auto& send) {
         send(stepEvent(1, plainAnswer("ok")));
         send(stepEvent(3, plainAnswer("ok")));
       },
       1, "error", "the agent returned an out-of-order batch result"},
      {"session lost",
       [a](const proto::AIWorkflow&, const auto& send) {
         send(stepEvent(1, plainAnswer("ok")));
         a->EndSession();
       },
       4, "disconnected", "Connection ended or consent was lost."},
      {"picture not saved",
       [](const proto::AIWorkflow&, const auto& send) {
         send(stepEvent(1, plainAnswer("ok")));
         // Step 2 of the batch is the wait, yet its result carries a picture. The client tries to
         // save it and meets the opened folder.
         send(stepEvent(2, pictureAnswer("ok", 30)));
       },
       1, "error", ErrPrivateDir.Message(), true},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The case before closed the desktop, so a new session is needed.
    if (ended > 0) {
      ASSERT_EQ(run({"connect", "PC1"}).Status, 0);
    }
    std::error_code ignored;
    // Closes the folder again before the shot, which has to save its picture. Errors are ignored
    // because the folder may not exist yet in the first round.
    fs::permissions(profile_.Work / "shots", fs::perms::group_all, fs::perm_options::remove,
                    ignored);
    shot(17);
    if (c.OpenFolder) {
      // Opened only after the shot, so that frame 17 is saved and the failure comes from the
      // batch's own picture.
      fs::permissions(profile_.Work / "shots", fs::perms::group_read, fs::perm_options::add);
    }
    onWorkflow(c.Agent);
    Exit e = run({"do"}, std::string(kFourSteps));
    EXPECT_EQ(e.Status, c.Code) << e.Err;
    auto lines = batchLines(e.Out);
    ASSERT_EQ(lines.size(), 4u) << e.Out;
    EXPECT_EQ(lines[0]["status"], "ok");
    EXPECT_EQ(lines[1]["status"], c.Status);
    EXPECT_EQ(lines[1]["error"], c.Error);
    EXPECT_EQ(lines[2]["status"], "skipped");
    ++ended;
    // The agent's count runs on across reconnects, so the expected number grows by one with each
    // case.
    EXPECT_TRUE(agent().WaitUntil([ended](const FakeStillAgent& f) { return f.Ended() == ended; }));
  }
}

TEST_F(ActionProgramTest, ABadBatchIsRefusedBeforeTheBroker) {
  // A shot takes a new picture and may not name a frame, which makes this batch invalid.
  Exit e = run({"do"}, R"([{"action":"shot","frame":3}])");
  EXPECT_EQ(e.Status, 1);
  EXPECT_NE(e.Err.find("proto: invalid AI workflow"), std::string::npos) << e.Err;
  EXPECT_TRUE(agent().Workflows().empty());

  // The broker checks again what another client may have sent.
  Request bad{.Operation = "do", .Target = "PC1"};
  bad.Workflow.Operation = "do";
  bad.Workflow.Steps.resize(1);
  bad.Workflow.Steps[0].Operation = "shot";
  bad.Workflow.Steps[0].Frame = 3;
  // Calls the broker directly with the same fault, past the check the program makes first.
  auto r = Call(base::Context::Background(), profile_, bad);
  // The call itself succeeds; the refusal comes inside the reply, as an error text and code 1 with
  // no step results.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Error, "proto: invalid AI workflow");
  EXPECT_EQ(r->Code, 1);
  EXPECT_TRUE(r->Steps.empty());
  EXPECT_TRUE(agent().Workflows().empty());
}

}  // namespace
}  // namespace quarn::remote_client_ai
