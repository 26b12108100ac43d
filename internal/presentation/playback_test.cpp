// File playback, sound lists, volume and the Musicbox against the scripted
// agent on a fake clock, with real files made by Debian's ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/presentation/fake_presentation_agent.h"
#include "internal/presentation/fake_transcoder.h"
#include "internal/presentation/media_files_internal.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::presentation {

// Lets a test hand playList its own Playlist object, such as a GatedPlaylist whose songs change
// while the list plays; the Playlist call used elsewhere in these tests takes a fixed set of
// paths.
struct PlaybackTestAccess {
  static Result PlayList(Sender& s, const base::Context& ctx,
                         std::shared_ptr<presentation::Playlist> source, const Options& o) {
    auto list = std::make_shared<SoundList>();
    list->Source = std::move(source);
    return s.playList(ctx, list, "", o);
  }
  // The returned function gives the hold up again; until it is called the Musicbox stays silent,
  // as the hold tests at the end of the file show.
  static std::function<void()> Hold(Sender& s) { return s.holdMusic(); }
};

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Media files made once for the program; a name is missing when ffmpeg
// could not make it.
struct PlaybackFiles {
  // The paths in Files point into this directory, so the two are kept in one object and live
  // equally long.
  testkit::TempDir Dir;
  std::map<std::string, std::string> Files;
};

// The first call makes the files and later calls return the same object, since a local static is
// initialised once even when threads race for it. The object is not deleted, so the reference
// stays valid to the end of the program.
const PlaybackFiles& playbackFiles() {
  static const PlaybackFiles* files = [] {
    auto* f = new PlaybackFiles;
    // Without ffmpeg even the plain text files are left out and the map stays empty; the fixture
    // skips its tests in that case.
    if (!testing::HaveFFmpeg()) return f;
    // Two seconds of 64x48 video at 10 frames a second, so frames lie 100000 µs apart, with mono
    // sound at 48000 Hz. Tests compare against these sizes and rates and against the 2 s length.
    // With "-g 5" added below, a keyframe comes at least every 5 frames, or 0.5 s, which gives
    // starts and seeks a near place to land.
    const std::string video =
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -pix_fmt yuv420p ";
    // One second of mono sound at 44100 Hz. The command test relies on the length: a seek to 0.5 s
    // is inside the file and one to 5 s is beyond it.
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 ";
    // The files differ in what the sender must do with them: AAC sound beside video, no sound,
    // sound that needs the transcoder (Opus, Vorbis), packets too large for one message, and plain
    // sound files.
    const std::map<std::string, std::string> made = {
        {"clip.mkv", video + "-c:v libx264 -g 5 -c:a aac"},
        {"silent.mp4", video + "-c:v libx264 -g 5 -bf 0 -an"},
        {"opus.mkv", video + "-c:v libx264 -g 5 -c:a libopus"},
        // Fragmented, with no length in its header.
        {"frag.mp4",
         video +
             "-c:v libx264 -g 5 -bf 0 -an -movflags frag_keyframe+empty_moov+default_base_moof"},
        // Lossless noise: every video packet is over 16 KiB, cut in chunks.
        {"noise.mkv",
         "-f lavfi -i "
         "nullsrc=size=192x144:rate=10:duration=1,geq=lum='random(1)*255':cb=128:cr=128 "
         "-pix_fmt yuv420p -c:v libx264 -qp 0 -g 5 -bf 0 -an"},
        {"a.mp3", tone + "-c:a libmp3lame"},
        {"b.flac", tone + "-c:a flac"},
        {"c.ogg", tone + "-c:a libvorbis"},
    };
    for (const auto& [name, args] : made) {
      // A name enters the map once its file exists, so a codec this ffmpeg lacks shows up as a
      // missing name and not as a path to nothing.
      if (testing::MakeWithFFmpeg(args, f->Dir / name)) f->Files[name] = (f->Dir / name).string();
    }
    // Its Duration element (ID 44 89, an 8-byte float) turned into a Void
    // element of the same size: a Matroska file that does not tell its
    // length.
    if (testing::MakeWithFFmpeg(video + "-c:v libx264 -g 5 -an", f->Dir / "nolength.mkv")) {
      base::Bytes data = testing::ReadAll(f->Dir / "nolength.mkv");
      // In a one-byte EBML size the top bit marks the length of the field and the other seven hold
      // the value, so 0x88 means 8 bytes. The search thus matches the ID together with its size,
      // which makes a chance hit on 44 89 alone less likely.
      const std::uint8_t duration[] = {0x44, 0x89, 0x88};
      auto at = std::search(data.begin(), data.end(), std::begin(duration), std::end(duration));
      if (at != data.end()) {
        // The sizes must agree or every later element would shift. Duration takes 2 bytes of ID, 1
        // of size and 8 of data, 11 in all; Void takes 1 byte of ID, 1 of size and 9 of data, also
        // 11. The old size byte and the float become part of the skipped data.
        at[0] = 0xEC;  // Void
        at[1] = 0x89;  // 9 bytes follow
        testing::WriteAll(f->Dir / "nolength.mkv", data);
        // Recorded after the patch, so a file in which no Duration was found stays out of the map
        // and the test that needs it fails on its path check.
        f->Files["nolength.mkv"] = (f->Dir / "nolength.mkv").string();
      }
    }
    // Turned a quarter by its track matrix (ffmpeg's 90 is counter-clockwise).
    if (f->Files.contains("silent.mp4") &&
        testing::MakeWithFFmpeg(
            "-i '" + f->Files["silent.mp4"] + "' -c copy -metadata:s:v rotate=90",
            f->Dir / "rotated.mp4")) {
      f->Files["rotated.mp4"] = (f->Dir / "rotated.mp4").string();
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(f->Dir / "x.txt") << "not a song";
    f->Files["x.txt"] = (f->Dir / "x.txt").string();
    // This one has the extension of a song but no MP3 data, so it gets past a check of the name
    // and fails when it is opened, unlike x.txt.
    std::ofstream(f->Dir / "broken.mp3") << "not an mp3 at all";
    f->Files["broken.mp3"] = (f->Dir / "broken.mp3").string();
    return f;
  }();
  return *files;
}

// Gives an empty path for a file that could not be made. Tests that lean on a special file check
// for that first, so they fail with a clear cause.
std::string mediaFile(const std::string& name) {
  const auto& files = playbackFiles().Files;
  auto it = files.find(name);
  return it == files.end() ? "" : it->second;
}

// A list whose Songs can stop the player between two files: the n-th call
// waits until the test lets it go.
class GatedPlaylist final : public presentation::Playlist {
 public:
  // Calls of Songs are counted from 1, so a gate of 2 stops the second call, and a gate of 0
  // matches no call and makes this a plain list that can be changed with Set.
  GatedPlaylist(std::vector<std::string> songs, int gate) : songs_(std::move(songs)), gate_(gate) {}
  bool Loop() override { return loop_; }
  std::vector<std::string> Songs() override {
    std::unique_lock lock(mu_);
    // Compared for equality, so one call is held and the ones after it pass, even if the gate is
    // still closed.
    if (++calls_ == gate_) {
      waiting_ = true;
      cv_.notify_all();
      // The wait gives up the mutex, which lets the test call Set and Open meanwhile. It has no
      // time limit: a test that closes the gate must open it, or the reading thread stays here.
      cv_.wait(lock, [&] { return open_; });
    }
    // Read after the wait, so the held call returns the songs given to Set while it was waiting,
    // not those from when it began.
    return songs_;
  }
  bool WaitGate() {
    std::unique_lock lock(mu_);
    // The limit is real time, not the fake clock. False means that no call reached the gate within
    // 10 s.
    return cv_.wait_for(lock, 10s, [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The next call waits until Open.
  void GateNext() {
    std::lock_guard lock(mu_);
    // Counts from the calls made so far: after 3 calls the gate becomes 4. Both flags are cleared
    // as well, since an open_ left over from an earlier gate would let the call through and an old
    // waiting_ would make WaitGate return too early.
    gate_ = calls_ + 1;
    waiting_ = false;
    open_ = false;
  }
  void Set(std::vector<std::string> songs, bool loop) {
    std::lock_guard lock(mu_);
    songs_ = std::move(songs);
    loop_ = loop;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> songs_;
  bool loop_ = false;
  int gate_;
  int calls_ = 0;
  bool waiting_ = false;
  bool open_ = false;
};

TEST(SoundListTest, AfterStepsWithinTheListOrWrapsAroundALoop) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  struct Case {
    std::vector<std::string> Paths;
    std::string Current;
    std::size_t Index;  // where the current file was
    int Step;
    bool Loop;
    // No value means that there is no file to go on with, and the list ends or stays where it is.
    std::optional<std::size_t> Want;
  } cases[] = {
      {abc, "a", 0, 1, false, 1},
      {abc, "c", 2, 1, false, std::nullopt},
      {abc, "c", 2, 1, true, 0},
      {abc, "a", 0, -1, false, std::nullopt},
      {abc, "a", 0, -1, true, 2},
      // Gone from the list: the file that took its place comes next.
      {{"a", "c"}, "b", 1, 1, false, 1},
      {{"a", "c"}, "b", 1, -1, false, 0},
      {{}, "a", 0, 1, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SoundList list;
    list.Source = std::make_shared<FixedPlaylist>(c.Paths, c.Loop);
    // Index decides once Current is no longer among the paths. With b gone from place 1 of {a, c},
    // a step of 1 gives place 1, now c, and a step of -1 gives place 0, which is a. While Current
    // is still listed, the step counts from it: c at 2 plus 1 is 3, which is past the end, or
    // place 0 in a loop.
    list.Index = c.Index;
    EXPECT_EQ(list.After(c.Paths, c.Current, c.Step), c.Want)
        << c.Current << " " << c.Step << (c.Loop ? " loop" : "");
  }
}

// Sender and agent run on one fake clock that moves when a test advances it, while their threads
// run in real time. A test therefore starts a playback, lets the threads come to rest with settle
// or until, and then reads what the agent received. Playbacks end when the agent answers "end" or
// "stopped", which the test often has to do itself.
class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest() {
    // GoogleTest builds and destroys the fixture of a skipped test too, so the constructor leaves
    // sender_ null here and the destructor checks for it.
    if (!testing::HaveFFmpeg()) return;
    sender_ = Sender::New(base::Context::Background(), agent_.Send(), [] {});
    // Clock and transcoder are put in place before the agent is attached and before any playback,
    // so no job starts on the real ones.
    sender_->SetClock(clock_);
    sender_->SetTranscoder(testing::FakeTranscoderOpener(script_));
    agent_.SetClock(clock_);
    agent_.Attach(sender_);
  }
  ~PlaybackTest() override {
    if (!sender_) return;
    // Close ends the session's work and waits for the Musicbox's thread. Dropping this reference
    // alone might not, because the agent's thread can hold another.
    sender_->Close();
    sender_.reset();
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no body meets the null sender_.
    if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // Made before the test, not inside the real-time waits for its steps.
    (void)playbackFiles();
  }

  // Play blocks until the playback is over, so it gets a thread of its own and the test keeps the
  // future. That future's destructor waits for the thread, so a test has to end the playback by an
  // answer or a stop. Path and options are copied into the lambda, as the caller's may be gone
  // before it runs.
  std::future<Result> play(const std::string& path, Options o = {}) {
    // Lets a test leave the speed out: Options{} has 0, which stands for normal speed here.
    if (o.Speed == 0) o.Speed = 1;
    return std::async(std::launch::async, [this, path, o] { return sender_->Play(ctx_, path, o); });
  }
  Result change(const std::string& op, Options o = {}) { return sender_->Change(ctx_, op, o); }
  // "play 1", "packet 1 preroll", "prime 1 @1000000" ...
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& m : agent_.Received()) {
      std::string line = m.Operation;
      // Messages without a generation, such as "stop" and "pause", stay bare words.
      if (m.Generation != 0) line += " " + std::to_string(m.Generation);
      if (m.Preroll) line += " preroll";
      // A start at 0 shows no position, so "prime 1" means from the beginning. Positions of
      // packets and sound are not shown at all.
      if (m.Operation == "prime" && m.AtMicros != 0) line += " @" + std::to_string(m.AtMicros);
      out.push_back(line);
    }
    return out;
  }
  // Matches by prefix, so "prime" finds "prime 1 @500000" and a bare "p" finds play, packet, prime
  // and pause alike.
  std::vector<std::string> opsOf(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& line : ops()) {
      if (line.starts_with(op)) out.push_back(line);
    }
    return out;
  }
  // Counts over all jobs and generations since the fixture was made. Tests that play more than
  // once therefore wait for 2, or compare with a count taken before.
  std::size_t count(const std::string& op) { return opsOf(op).size(); }
  // Waits (real time) until the agent's answers were taken and nothing
  // more arrives for a moment: the runners wait on the fake clock.
  void settle() {
    // No message count equals this start value, so the first round just records the count. Five
    // equal rounds must follow, which makes at least six rounds and 12 ms of real time; a new
    // message starts the count of rounds again.
    std::size_t seen = SIZE_MAX;
    for (int stable = 0; stable < 5;) {
      agent_.Flush();
      std::this_thread::sleep_for(2ms);
      const std::size_t now = agent_.Received().size();
      stable = now == seen ? stable + 1 : 0;
      seen = now;
    }
  }
  // Checks before it moves the clock, so a condition that already holds costs no fake time. A step
  // of 0ms keeps the clock still and waits for work that is due now, such as everything up to
  // "prime". With the usual 20ms, 2000 rounds cover 40 s of fake time before it gives up.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds step = 20ms) {
    for (int i = 0; i < 2000; ++i) {
      settle();
      if (done()) return true;
      clock_.Advance(step);
    }
    return false;
  }
  // Takes the ID from the first message with this operation, or 0 if there is none. With two plays
  // on record it still names the first, so tests that need a later job take the ID from a later
  // message.
  std::uint64_t jobOf(const std::string& op) {
    for (const auto& m : agent_.Received()) {
      if (m.Operation == op) return m.ID;
    }
    return 0;
  }

  // Declared first and so destroyed last, after the agent and the sender that were given it.
  base::FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
  // Shared with the opener given to the sender: a test writes failures and frames into it and
  // reads back the calls the sender made.
  std::shared_ptr<testing::TranscoderScript> script_ =
      std::make_shared<testing::TranscoderScript>();
  testing::FakePresentationAgent agent_;
  std::shared_ptr<Sender> sender_;
};

// Checks the start at 1 s in two halves: what goes out at once, up to "prime", and then the pace
// of the rest. The second half reads the file again with the same reader and compares each
// packet's due time with the time it left.
TEST_F(PlaybackTest, MatroskaFromOneSecondPrimesThenPacesEveryPacketByThePlayhead) {
  const std::string path = mediaFile("clip.mkv");
  ASSERT_FALSE(path.empty());
  Options o;
  o.From = 1000000;
  auto done = play(path, o);
  // The clock stands still here, which proves that the preroll needs no playhead and is sent
  // without waiting.
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  auto got = agent_.Received();
  const proto::AIPresentation& first = got.at(0);
  EXPECT_EQ(first.Operation, "play");
  EXPECT_EQ(first.Generation, 1u);
  EXPECT_EQ(first.Codec, static_cast<std::uint8_t>(proto::Codec::kH264));
  EXPECT_EQ(first.Width, 64);
  EXPECT_EQ(first.Height, 48);
  EXPECT_EQ(first.Audio, "aac");
  EXPECT_EQ(first.Rate, 48000u);
  EXPECT_EQ(first.Channels, 1);
  EXPECT_EQ(first.Volume, 100);
  EXPECT_FALSE(first.Muted);
  // The agent gets the title without its extension, while the result at the end carries the full
  // file name.
  EXPECT_EQ(first.Name, "clip");
  // Before "prime": the video before 1 s as preroll, sound only from 1 s.
  bool primed = false;
  for (std::size_t i = 1; i < got.size(); ++i) {
    const auto& m = got[i];
    if (m.Operation == "prime") {
      EXPECT_EQ(m.AtMicros, 1000000u);
      primed = true;
    } else if (m.Operation == "packet") {
      // Both conditions count: a video packet stamped 900000 is preroll before "prime", but would
      // be an ordinary packet after it.
      EXPECT_EQ(m.Preroll, !primed && m.AtMicros < 1000000) << i;
    } else if (m.Operation == "audio") {
      EXPECT_GE(m.AtMicros, 1000000u) << i;
    }
  }
  // The clock has not moved since "prime" was sent, so the time of the last message is also the
  // time the playhead started.
  const std::uint64_t primed_at = agent_.Times().back();

  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  // Every packet after "prime" left once the playhead had reached its
  // send time, never before.
  auto opened = openVideo(path);
  ASSERT_TRUE(opened);
  std::vector<mkv::Packet> packets;
  // Next can fail, which ends the loop, or succeed with nothing, which is the end of the file and
  // needs the break below.
  while (auto p = opened->Reader->Next()) {
    if (!*p) break;
    if (!(*p)->Audio) packets.push_back(std::move(**p));
  }
  got = agent_.Received();
  const auto times = agent_.Times();
  std::size_t video = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A large packet travels as several chunks, with More set while others follow. Taking the last
    // chunk alone counts each packet once, at the time it was complete.
    if (got[i].Operation != "packet" || got[i].More) continue;
    while (video < packets.size() && packets[video].AtMicros != got[i].AtMicros) ++video;
    // Both sequences come in file order, so the index just moves forward to the packet with the
    // same time stamp. Running off the end means that the agent got a packet the file does not
    // have, and the check also guards the access below.
    ASSERT_LT(video, packets.size());
    // Packets due before the start position have no time to wait for and may leave at once.
    if (got[i].Preroll || packets[video].SendAtMicros < 1000000) continue;
    // The playhead stands at 1000000 when primed and runs with the clock. A packet due at 1200000
    // must therefore leave no sooner than 200000 µs after "prime".
    EXPECT_GE(1000000 + (times[i] - primed_at), packets[video].SendAtMicros) << i;
  }
  EXPECT_EQ(got.back().Operation, "end");
  EXPECT_EQ(got.back().Generation, 1u);
  // From 1 s to the end of a 2 s file the playhead needs 1000000 µs, so "end" may not come when
  // the last packet has left but when the length is reached.
  EXPECT_GE(times.back() - primed_at, 1000000u);  // the duration reached
  // Sending "end" does not finish Play: it waits for the agent to report that it has played
  // everything.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  agent_.Answer(got.back().ID, "end");
  const Result r = done.get();
  EXPECT_EQ(r.Status, "end");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Name, "clip.mkv");
  // The agent ended the job itself, so it needs no stop.
  EXPECT_EQ(count("stop"), 0u);
}

// All three refusals come before the first message, so the agent does not learn of the play. The
// calls run on the test's own thread because a refused Play returns without any answer.
TEST_F(PlaybackTest, StartRefusals) {
  struct Case {
    std::string Path;
    std::uint8_t Speed;
    std::uint64_t From;
    std::string Error;
  } cases[] = {
      {mediaFile("clip.mkv"), 3, 0, "use playback speed 1, 2 or 4"},
      {mediaFile("clip.mkv"), 1, 2500000, "the start position is beyond the recording"},
      {mediaFile("broken.mp3"), 1, 0, ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.Speed = c.Speed;
    o.From = c.From;
    const Result r = sender_->Play(ctx_, c.Path, o);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    // An empty Error in the table means that the wording is left open; the broken file's message
    // comes from the decoder side.
    if (!c.Error.empty()) {
      EXPECT_EQ(r.Error, c.Error);
    }
  }
  EXPECT_TRUE(agent_.Received().empty());
}

TEST_F(PlaybackTest, SoundThatCannotPlayFailsASoundFileAndSilencesAVideo) {
  // One failure, two outcomes: the Ogg file has nothing but sound and is refused, while the Opus
  // video goes on without it and says so in its note.
  script_->OpenError = base::Error("no AAC encoder");
  const Result refused = sender_->Play(ctx_, mediaFile("c.ogg"), Options{.Speed = 1});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_THAT(refused.Error, ::testing::HasSubstr("no AAC encoder"));
  EXPECT_TRUE(agent_.Received().empty());

  auto done = play(mediaFile("opus.mkv"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  const proto::AIPresentation first = agent_.Received().at(0);
  // An empty audio codec tells the agent that this play has no sound, though the file itself has
  // some.
  EXPECT_EQ(first.Audio, "");
  EXPECT_EQ(first.Width, 64);
  const State s = sender_->State();
  EXPECT_FALSE(s.Sound);
  EXPECT_THAT(s.Note, ::testing::StartsWith("No sound: "));
  EXPECT_THAT(s.Note, ::testing::HasSubstr("no AAC encoder"));
  change("play-stop");
  const Result r = done.get();
  EXPECT_EQ(r.Status, "stopped");
  // The note stays with the job and reaches the caller in the final result, not just in the state
  // while it plays.
  EXPECT_EQ(r.Note, s.Note);
}

TEST_F(PlaybackTest, AFileOfUnknownLengthTakesAnyStartAndSeek) {
  const std::string path = mediaFile("nolength.mkv");
  ASSERT_FALSE(path.empty());
  auto opened = openVideo(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  // A duration of 0 stands for unknown here, so the sender has no length to measure a start or
  // seek against.
  ASSERT_EQ(opened->Info.DurationUS, 0u);
  Options far;
  far.Speed = 1;
  // 60 s into a file of 2 s. The same start in a file that tells its length is refused as beyond
  // the recording.
  far.From = 60000000;
  auto late = play(path, far);
  ASSERT_TRUE(until([&] { return count("end") == 1; }, 0ms));
  // The playhead goes where it was asked although no packet lies there, and "end" follows without
  // the clock moving.
  EXPECT_EQ(opsOf("prime").back(), "prime 1 @60000000");
  agent_.Answer(jobOf("play"), "end");
  EXPECT_EQ(late.get().Status, "end");

  auto done = play(path);
  // The first play's "prime" is still on record, so this one is the second.
  ASSERT_TRUE(until([&] { return count("prime") == 2; }, 0ms));
  far.From = 90000000;
  EXPECT_EQ(change("play-seek", far).Status, "seeking");
  ASSERT_TRUE(until([&] { return count("end") == 2; }, 0ms));
  // A seek opens a new generation within the same job, hence 2.
  EXPECT_EQ(opsOf("prime").back(), "prime 2 @90000000");
  // The last message is this play's "end" and carries its ID; jobOf would return the ID of the
  // first play.
  agent_.Answer(agent_.Received().back().ID, "end");
  EXPECT_EQ(done.get().Status, "end");
}

TEST_F(PlaybackTest, AtDoubleSpeedThePlayIsMutedAndNoSoundIsSent) {
  Options o;
  o.Speed = 2;
  auto done = play(mediaFile("clip.mkv"), o);
  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  EXPECT_TRUE(agent_.Received().at(0).Muted);
  EXPECT_EQ(count("audio"), 0u);
  agent_.Answer(jobOf("play"), "end");
  EXPECT_EQ(done.get().Status, "end");
}

TEST_F(PlaybackTest, EverySoundPacketIsTranscodedOnceAndTheRestFlushedAtTheEnd) {
  const std::string path = mediaFile("c.ogg");
  auto opened = openVideo(path);
  ASSERT_TRUE(opened);
  // Counted with the same reader the sender uses, so the expected number does not depend on how
  // this ffmpeg cuts the second of sound.
  std::size_t packets = 0;
  while (auto p = opened->Reader->Next()) {
    if (!*p) break;
    ++packets;
  }
  // Stands for sound an encoder keeps back until it is told to finish. Its last byte, 3, is looked
  // for in the final batch below.
  script_->FinishFrames = {TimedFrame{.At = 990000, .Data = {1, 2, 3}}};
  auto done = play(path);
  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  agent_.Answer(jobOf("play"), "end");
  EXPECT_EQ(done.get().Status, "end");
  const auto& calls = script_->Calls;
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("encode"); }),
            static_cast<std::ptrdiff_t>(packets));
  EXPECT_THAT(calls, ::testing::Contains("finish"));
  // The transcoder is closed after it was flushed, and nothing is asked of it afterwards.
  EXPECT_EQ(calls.back(), "close");
  // The flushed frame went out in the last batch, before "end".
  const auto got = agent_.Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2].Operation, "audio");
  const base::ByteView tail = got[got.size() - 2].Data.View();
  // A batch may hold other frames in front of the flushed one, so the check looks at its tail and
  // not at the whole.
  EXPECT_TRUE(tail.size() >= 3 && tail[tail.size() - 1] == 3);
}

// Three ways for a playback to fail. A paced send that breaks counts as a lost connection with
// code 4; a failed seek gives an error both to the command and to the playback; an agent that
// acknowledges nothing leads to an error after a while, with no send failing.
TEST_F(PlaybackTest, AFailedSendOrASilentAgentEndsPlayback) {
  struct Case {
    std::string Name;
    std::string Fails;    // the operation whose send fails
    std::string Command;  // sent once playing
    bool Acks;
    std::string Status;
    int Code;
    std::string Error;
  } cases[] = {
      {"paced sound", "audio", "", true, "disconnected", 4, "write: broken pipe"},
      {"seek", "seek", "play-seek", true, "error", 1, "write: broken pipe"},
      {"no acknowledgement", "", "", false, "error", 1,
       "The connection is too slow to keep showing video. Playback stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::AgentPolicy policy;
    policy.AckChunks = c.Acks;
    agent_.SetPolicy(policy);
    // This file's own "prime": the earlier cases' are still on record.
    const std::size_t primed = count("prime");
    auto done = play(mediaFile("clip.mkv"));
    ASSERT_TRUE(until([&] { return count("prime") > primed; }, 0ms));
    // The failure is set up once the file plays, so the start goes through and the error strikes
    // the operation under test.
    if (!c.Fails.empty()) {
      const std::string op = c.Fails;
      agent_.FailSends([op](const proto::AIPresentation& m) { return m.Operation == op; },
                       base::Error("write: broken pipe"));
    }
    if (!c.Command.empty()) {
      const Result answered = change(c.Command);
      EXPECT_EQ(answered.Error, c.Error);
    }
    // Up to 200 steps of 100 ms give the sender 20 s of fake time to notice. The limit makes a
    // playback that does not end a failed test and not a hanging one.
    for (int i = 0; i < 200 && done.wait_for(0s) != std::future_status::ready; ++i) {
      settle();
      clock_.Advance(100ms);
    }
    if (done.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "playback did not end";
      // Without this stop the get below would wait for a playback that nobody ends.
      change("play-stop");
    }
    const Result r = done.get();
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Name, "clip.mkv");
    // The play ended sends the agent its stop; once the agent has answered
    // nothing plays any more, and a stop has nothing to stop.
    EXPECT_TRUE(until([&] { return sender_->State().Mode.empty(); }));
    EXPECT_EQ(change("play-stop").Error, "there is no active play on this computer");
    // A null predicate switches the failures off for the next case; the error that goes with it is
    // not used then.
    agent_.FailSends(nullptr, base::Error("unused"));
  }
}

TEST_F(PlaybackTest, CommandsOnASoundFile) {
  auto done = play(mediaFile("c.ogg"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // The sound due at the start has gone once the playhead waits for the
  // next packet; a quiet moment alone does not show it on a loaded machine.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The commands up to the next comparison are refused or change nothing, so this count must still
  // hold after them.
  const std::size_t before = agent_.Received().size();

  Options speed;
  speed.Speed = 3;
  Result r = change("play-speed", speed);
  EXPECT_EQ(r.Error, "use playback speed 1, 2 or 4");
  EXPECT_EQ(sender_->State().Speed, 1);
  // Resuming a file that is not paused succeeds and sends nothing.
  r = change("play-resume");
  EXPECT_EQ(r.Status, "playing");
  r = change("play-next");
  EXPECT_EQ(r.Error, "only a playlist has a next and a previous file");
  Options beyond;
  // 5 s in a sound file of 1 s.
  beyond.From = 5000000;
  r = change("play-seek", beyond);
  EXPECT_EQ(r.Error, "the seek position is beyond the recording");
  settle();
  EXPECT_EQ(agent_.Received().size(), before);  // none of them sent anything

  speed.Speed = 2;
  r = change("play-speed", speed);
  EXPECT_EQ(r.Status, "playing");
  EXPECT_EQ(r.Detail, "speed 2");
  settle();
  auto got = agent_.Received();
  ASSERT_GT(got.size(), before);
  // The first message after the quiet part belongs to the speed change. It mutes the agent, since
  // above speed 1 no sound is sent.
  EXPECT_EQ(got[before].Operation, "sound");
  EXPECT_TRUE(got[before].Muted);
  EXPECT_EQ(sender_->State().Speed, 2);

  EXPECT_EQ(change("play-pause").Status, "paused");
  // A speed change while paused keeps the agent paused: no "prime".
  const std::size_t primes = count("prime");
  EXPECT_EQ(change("play-speed", speed).Detail, "speed 2");
  settle();
  EXPECT_EQ(count("prime"), primes);
  EXPECT_EQ(change("play-resume").Status, "playing");
  // "pause" must appear as a bare line: it carries no generation.
  EXPECT_THAT(opsOf("p"), ::testing::IsSupersetOf({"pause"}));

  Options seek;
  seek.From = 500000;
  r = change("play-seek", seek);
  EXPECT_EQ(r.Status, "seeking");
  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  got = agent_.Received();
  std::size_t at = 0;
  while (got[at].Operation != "seek") ++at;
  EXPECT_EQ(got[at].Generation, 2u);
  // The playhead starts where the seek asked, wherever the reader landed.
  EXPECT_EQ(opsOf("prime").back(), "prime 2 @500000");
  // From the seek on nothing of generation 1 may leave, or the agent would mix sound from before
  // and after the jump. Messages without a generation are passed over.
  for (std::size_t i = at; i < got.size(); ++i) {
    if (got[i].Generation != 0) {
      EXPECT_EQ(got[i].Generation, 2u) << got[i].Operation;
    }
  }
  // The transcoder is kept for the seek but told to drop what it holds from the old position.
  EXPECT_THAT(script_->Calls, ::testing::Contains("reset"));
  agent_.Answer(jobOf("play"), "end");
  EXPECT_EQ(done.get().Status, "end");
}

TEST_F(PlaybackTest, NothingMoreLeavesAfterStopWhileTheAgentHasNotAnsweredIt) {
  testing::AgentPolicy policy;
  // The agent keeps silent on the stop, which stretches the short time between the stop and its
  // answer so that the test can look into it.
  policy.AnswerStop = false;
  agent_.SetPolicy(policy);
  auto done = play(mediaFile("c.ogg"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the pacing waits for the next packet
  // The stop command waits for the agent's answer, so it runs on its own thread while the test
  // moves the clock.
  auto stopped = std::async(std::launch::async, [&] { return change("play-stop"); });
  ASSERT_TRUE(until([&] { return count("stop") == 1; }, 0ms));
  // The pacing timer armed before the stop fires; the runner sends nothing.
  for (int i = 0; i < 50; ++i) {
    // Fifty steps of 20 ms make 1 s, the whole length of the file, so each remaining packet would
    // have come due.
    clock_.Advance(20ms);
    settle();
  }
  const auto got = ops();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "stop");
  // One answer ends the job, and both waiting calls, the stop and the play, return with it.
  agent_.Answer(jobOf("play"), "stopped");
  EXPECT_EQ(stopped.get().Status, "stopped");
  EXPECT_EQ(done.get().Status, "stopped");
}

TEST_F(PlaybackTest, PausingAVideoWithoutSoundOnlyStopsItsPackets) {
  auto done = play(mediaFile("silent.mp4"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  EXPECT_EQ(change("play-pause").Status, "paused");
  settle();
  const std::size_t paused = agent_.Received().size();
  // More than the 2 s of the file: if the playhead still ran, packets and "end" would have gone
  // out.
  clock_.Advance(5s);
  settle();
  EXPECT_EQ(agent_.Received().size(), paused);
  // With no sound on the agent's side there is nothing to silence, so holding back the packets is
  // the whole pause.
  EXPECT_EQ(count("pause"), 0u);
  EXPECT_TRUE(sender_->State().Paused);
  const Result stopped = change("play-stop");
  EXPECT_EQ(stopped.Status, "stopped");
  EXPECT_EQ(done.get().Status, "stopped");
}

TEST_F(PlaybackTest, AFlightThatIsNotOpenHoldsThePlayheadAndPrimesAgainWhenItOpens) {
  testing::AgentPolicy slow;
  // Without acknowledgements the sender must assume that its packet is still on the way, and it
  // holds the next one back.
  slow.AckChunks = false;
  agent_.SetPolicy(slow);
  auto done = play(mediaFile("clip.mkv"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // Unacknowledged, the first packet fills the window of one.
  ASSERT_TRUE(until([&] { return count("packet") >= 1; }));
  settle();
  // Also the index of the first message that comes after the hold, used below.
  const std::size_t held = agent_.Received().size();
  clock_.Advance(1s);
  settle();
  EXPECT_EQ(agent_.Received().size(), held);  // nothing paced past the hold
  const std::uint64_t position = sender_->State().Position;
  EXPECT_LT(position, 200000u);  // the next packet's send time, not 1 s
  agent_.Answer(jobOf("play"), "ready");
  settle();
  ASSERT_EQ(count("prime"), 2u);
  EXPECT_EQ(agent_.Received().at(held).Operation, "prime");
  // The playhead goes on from where it was held and not from where the clock would have taken it:
  // the agent gets the same position the state showed.
  EXPECT_EQ(agent_.Received().at(held).AtMicros, position);
  change("play-stop");
  done.get();
}

TEST_F(PlaybackTest, ASeekDropsTheRestOfAHalfSentVideoPacket) {
  const std::string path = mediaFile("noise.mkv");
  ASSERT_FALSE(path.empty());
  testing::AgentPolicy slow;
  slow.AckChunks = false;
  agent_.SetPolicy(slow);
  auto done = play(path);
  // A window of one chunk, unacknowledged: the first packet stops after its
  // first chunk.
  ASSERT_TRUE(until([&] { return count("packet") >= 1; }));
  ASSERT_EQ(count("packet"), 1u);
  // More shows that the packet is unfinished: the seek below comes between its chunks.
  ASSERT_TRUE(agent_.Received().back().More);
  Options seek;
  seek.From = 500000;
  EXPECT_EQ(change("play-seek", seek).Status, "seeking");
  // The default policy acknowledges again, so the play can run to its end after the seek.
  agent_.SetPolicy({});
  agent_.Answer(jobOf("play"), "ready");  // the chunk that was in flight
  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  const auto got = agent_.Received();
  std::size_t at = 0;
  while (got[at].Operation != "seek") ++at;
  EXPECT_EQ(got[at].Generation, 2u);
  // A leftover chunk of the first packet would show up here with generation 1.
  for (std::size_t i = at; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Generation, 2u) << i << " " << got[i].Operation;
  }
  EXPECT_EQ(opsOf("prime").back(), "prime 2 @500000");
  agent_.Answer(jobOf("play"), "end");
  EXPECT_EQ(done.get().Status, "end");
}

TEST_F(PlaybackTest, APlayCarriesTheVideosRotation) {
  const std::string path = mediaFile("rotated.mp4");
  ASSERT_FALSE(path.empty());
  auto done = play(path);
  ASSERT_TRUE(until([&] { return count("play") == 1; }, 0ms));
  const proto::AIPresentation first = agent_.Received().at(0);
  // A quarter turn counter-clockwise is 360 - 90 = 270 degrees clockwise. Width and height stay
  // those of the coded picture, as the agent does the turning.
  EXPECT_EQ(first.Rotation, 270);
  EXPECT_EQ(first.Width, 64);
  EXPECT_EQ(first.Height, 48);
  EXPECT_EQ(first.Audio, "");
  change("play-stop");
  EXPECT_EQ(done.get().Status, "stopped");
}

TEST_F(PlaybackTest, PresentPlaysOneVideoAndASoundFileBesideItAlone) {
  auto video = std::async(std::launch::async, [&] {
    return sender_->Present(ctx_, {mediaFile("silent.mp4")}, Options{.Speed = 1});
  });
  ASSERT_TRUE(until([&] { return count("play") == 1; }, 0ms));
  EXPECT_EQ(agent_.Received().at(0).Width, 64);
  change("play-stop");
  EXPECT_EQ(video.get().Status, "stopped");

  auto sound = std::async(std::launch::async, [&] {
    // Given a video and a sound file, Present plays the sound file by itself; the video is not
    // started beside it.
    return sender_->Present(ctx_, {mediaFile("silent.mp4"), mediaFile("a.mp3")},
                            Options{.Speed = 1});
  });
  ASSERT_TRUE(until([&] { return count("play") == 2; }, 0ms));
  const auto second = agent_.Received();
  // Searched from the end, because the first play's message is still on record.
  auto it = std::find_if(second.rbegin(), second.rend(),
                         [](const auto& m) { return m.Operation == "play"; });
  EXPECT_EQ(it->Name, "a");
  // A width of 0 says that the play has no picture.
  EXPECT_EQ(it->Width, 0);
  change("play-stop");
  EXPECT_EQ(sound.get().Status, "stopped");
}

TEST_F(PlaybackTest, AListPublishesItsPlaceAndStaysAtItsEnds) {
  auto done = std::async(std::launch::async, [&] {
    return sender_->Playlist(ctx_, {mediaFile("a.mp3"), mediaFile("b.flac"), mediaFile("c.ogg")},
                             Options{.Speed = 1});
  });
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  State s = sender_->State();
  // Places are counted from 1 for display, while SoundList counts from 0.
  EXPECT_EQ(s.Slide, 1);
  EXPECT_EQ(s.Slides, 3);
  EXPECT_EQ(s.Name, "a.mp3");
  const std::size_t before = count("play");
  // Stepping back at the first file is no error: the answer is "playing" and the file is not
  // started anew.
  EXPECT_EQ(change("play-prev").Status, "playing");
  settle();
  EXPECT_EQ(count("play"), before);  // the first file plays on

  Options last;
  // A song is named by its path, which lets the list jump over b.flac.
  last.Song = mediaFile("c.ogg");
  EXPECT_EQ(change("play-song", last).Status, "playing");
  ASSERT_TRUE(until([&] { return count("play") == 2; }, 0ms));
  // The job's place is written just after its play goes out.
  ASSERT_TRUE(until([&] { return sender_->State().Slide == 3; }, 0ms));
  EXPECT_EQ(sender_->State().Name, "c.ogg");
  EXPECT_EQ(change("play-next").Status, "playing");
  settle();
  EXPECT_EQ(count("play"), 2u);
  // A file no longer in the list: the list ends there, never with "jump".
  Options gone;
  gone.Song = "/nowhere/else.mp3";
  EXPECT_EQ(change("play-song", gone).Status, "playing");
  const Result r = done.get();
  EXPECT_EQ(r.Status, "end");
  EXPECT_EQ(r.Code, 0);
}

TEST_F(PlaybackTest, AListWhoseFilesAllFailEndsWithTheLastFailureAfterOneTryEach) {
  const std::string dir = playbackFiles().Dir.Path().string();
  const Result r = sender_->Playlist(
      ctx_, {mediaFile("broken.mp3"), dir + "/gone.ogg", dir + "/gone.flac"}, Options{.Speed = 1});
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Code, 1);
  // Each failure replaces the one before it, so the caller hears about the last file tried.
  EXPECT_THAT(r.Error, ::testing::HasSubstr("gone.flac"));
  EXPECT_TRUE(agent_.Received().empty());
}

TEST_F(PlaybackTest, AListIsReadAgainAfterEveryFile) {
  // The list is read once to start and again after the first file; the gate of 2 stops that second
  // read, when a.mp3 is over and the next file is not yet chosen.
  auto list = std::make_shared<GatedPlaylist>(
      std::vector<std::string>{mediaFile("a.mp3"), mediaFile("b.flac")}, 2);
  auto done = std::async(std::launch::async, [&] {
    return PlaybackTestAccess::PlayList(*sender_, ctx_, list, Options{.Speed = 1});
  });
  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  agent_.Answer(jobOf("play"), "end");
  ASSERT_TRUE(list->WaitGate());
  // a.mp3 keeps place 0, so the step goes to place 1, which now holds c.ogg and not b.flac.
  list->Set({mediaFile("a.mp3"), mediaFile("c.ogg")}, false);
  list->Open();
  ASSERT_TRUE(until([&] { return count("play") == 2; }, 0ms));
  // Each file of a list is a play of its own and begins at generation 1, unlike the songs of the
  // Musicbox, which count on within one job.
  EXPECT_THAT(opsOf("play"), ElementsAre("play 1", "play 1"));
  const auto got = agent_.Received();
  EXPECT_EQ(
      std::find_if(got.rbegin(), got.rend(), [](const auto& m) { return m.Operation == "play"; })
          ->Name,
      "c");
  // Written just after the play went out.
  EXPECT_TRUE(until([&] { return sender_->State().Slides == 2; }, 0ms));
  EXPECT_EQ(change("play-stop").Status, "stopped");
  EXPECT_EQ(done.get().Status, "stopped");
}

TEST_F(PlaybackTest, StopBetweenTwoFilesOfAListStartsNoOther) {
  auto list = std::make_shared<GatedPlaylist>(
      std::vector<std::string>{mediaFile("a.mp3"), mediaFile("b.flac")}, 2);
  auto done = std::async(std::launch::async, [&] {
    return PlaybackTestAccess::PlayList(*sender_, ctx_, list, Options{.Speed = 1});
  });
  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  agent_.Answer(jobOf("play"), "end");
  ASSERT_TRUE(list->WaitGate());
  // Between two files there is nothing to pause; the command is answered but leaves no pause
  // behind.
  EXPECT_EQ(change("play-pause").Status, "playing");
  // Answered while the list's thread still waits at the gate, so the stop must be remembered until
  // that thread goes on.
  EXPECT_EQ(change("play-stop").Status, "stopped");
  list->Open();
  EXPECT_EQ(done.get().Status, "stopped");
  settle();
  EXPECT_EQ(count("play"), 1u);
}

TEST_F(PlaybackTest, SetSoundStoresAtMostAHundredAndTellsTheMusicAndThePlayingFile) {
  ASSERT_EQ(sender_
                ->StartMusic(ctx_,
                             std::make_shared<FixedPlaylist>(
                                 std::vector<std::string>{mediaFile("a.mp3")}, true),
                             "", {})
                .Status,
            "playing");
  auto done = play(mediaFile("clip.mkv"));
  // One "prime" comes from the music and one from the file, so both jobs are live when the volume
  // changes.
  ASSERT_TRUE(until([&] { return count("prime") >= 2; }, 0ms));
  EXPECT_TRUE(sender_->SetSound(150, false));
  // Sound of both jobs may still go out meanwhile: only the "sound" count.
  std::vector<proto::AIPresentation> sounds;
  for (const auto& m : agent_.Received()) {
    if (m.Operation == "sound") sounds.push_back(m);
  }
  ASSERT_EQ(sounds.size(), 2u);
  // The music is told first, then the file, each under its own job.
  EXPECT_EQ(sounds[0].ID, jobOf("music"));
  EXPECT_EQ(sounds[1].ID, jobOf("play"));
  // 150 was asked for and 100 is sent.
  for (const auto& m : sounds) EXPECT_EQ(m.Volume, 100);
  agent_.FailSends([](const proto::AIPresentation& m) { return m.Operation == "sound"; },
                   base::Error("write: broken pipe"));
  auto failed = sender_->SetSound(50, true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("broken pipe"));
  const std::string joined = failed.error().Message();
  // The text is found at two different places, so the second send was tried although the first had
  // failed, and both errors were joined.
  EXPECT_NE(joined.find("broken pipe"), joined.rfind("broken pipe"));  // both sends
  agent_.FailSends(nullptr, base::Error("unused"));
  change("play-stop");
  done.get();
}

// StartMusic returns as soon as the music has begun, and the sender plays on by itself. These
// tests therefore start it on their own thread and follow it through MusicState and the agent's
// messages.
class MusicboxTest : public PlaybackTest {
 protected:
  Result start(std::vector<std::string> songs, const std::string& song = "", bool loop = false) {
    list_ = std::make_shared<GatedPlaylist>(std::move(songs), 0);
    // The argument is evaluated before Set takes the mutex, so reading the songs and storing them
    // again does not lock twice.
    list_->Set(list_->Songs(), loop);
    return sender_->StartMusic(ctx_, list_, song, {});
  }
  // The messages of the Musicbox's job, as in ops().
  std::vector<std::string> musicOps() {
    std::vector<std::string> out;
    const auto got = agent_.Received();
    // Taken after got, and messages are only added, so it has at least as many entries and index i
    // is valid in both.
    const auto lines = ops();
    // The job of the first Musicbox of a test; a second one has another ID and does not appear
    // here.
    const std::uint64_t id = jobOf("music");
    for (std::size_t i = 0; i < got.size(); ++i) {
      // How many sound batches go out depends on the timing, so they are left out to keep the
      // expected lists exact.
      if (got[i].ID == id && got[i].Operation != "audio") out.push_back(lines[i]);
    }
    return out;
  }
  void waitMusicEnd() {
    ASSERT_TRUE(until([&] { return sender_->MusicState().Mode.empty(); }, 100ms));
  }

  std::shared_ptr<GatedPlaylist> list_;
};

TEST_F(MusicboxTest, NothingToPlayOrNothingPlaying) {
  EXPECT_EQ(start({}).Error, "The Musicbox is empty: add songs first.");
  for (const char* op : {"music-next", "music-stop", "music-pause"}) {
    const Result r = change(op);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, "no music plays on this computer");
  }
  EXPECT_TRUE(agent_.Received().empty());
}

TEST_F(MusicboxTest, PlaysEachSongOnItsClockAndSkipsWhatCannotPlay) {
  const Result r = start({mediaFile("x.txt"), mediaFile("a.mp3")});
  EXPECT_EQ(r.Status, "playing");
  EXPECT_EQ(r.Code, 0);
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  const auto got = agent_.Received();
  EXPECT_EQ(got.at(0).Operation, "music");
  EXPECT_EQ(got.at(0).Name, "Musicbox");
  const proto::AIPresentation& track = got.at(1);
  EXPECT_EQ(track.Operation, "track");
  // The skipped text file used up no generation: numbers are given to songs that start.
  EXPECT_EQ(track.Generation, 1u);
  EXPECT_EQ(track.Name, "a");
  // MP3 is sent as it is, while the Ogg song of a later test goes out as AAC from the transcoder.
  EXPECT_EQ(track.Audio, "mp3");
  EXPECT_EQ(track.Rate, 44100u);
  EXPECT_EQ(track.Channels, 1);
  EXPECT_EQ(track.Volume, 100);
  EXPECT_FALSE(track.Muted);
  EXPECT_EQ(got.at(2).AtMicros, 0u);  // "prime" without a start time
  State s = sender_->MusicState();
  EXPECT_EQ(s.Mode, "music");
  EXPECT_EQ(s.Note, "Song skipped: x.txt: not an MP3, OGG or FLAC file");
  EXPECT_EQ(s.Name, "a.mp3");
  EXPECT_EQ(s.Song, mediaFile("a.mp3"));
  EXPECT_TRUE(s.Sound);

  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  // Each batch left on the song clock: at most 400 ms ahead of its time.
  const auto times = agent_.Times();
  const auto all = agent_.Received();
  // Entry 2 is "prime", after "music" and "track", and marks the start of the song clock.
  const std::uint64_t primed = times.at(2);
  std::size_t batches = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].Operation != "audio") continue;
    ++batches;
    EXPECT_EQ(all[i].Generation, 1u);
    // A batch stamped 900000 may leave 500000 µs after "prime" at the earliest. The lead covers
    // delays on the way, and the limit keeps a pause or skip from having to undo much.
    EXPECT_LE(all[i].AtMicros, times[i] - primed + 400000) << i;
  }
  EXPECT_GT(batches, 5u);
  waitMusicEnd();
  EXPECT_EQ(sender_->MusicState().Last.Status, "end");
  EXPECT_THAT(musicOps(), ElementsAre("music", "track 1", "prime 1", "end 1", "stop"));
}

TEST_F(MusicboxTest, PlayMusicTakesTheSoundFilesOfItsPathsInPlaceOfTheMusicThatPlays) {
  Options none;
  EXPECT_EQ(sender_->PlayMusic(ctx_, none).Error,
            "Choose MP3, OGG or FLAC files, or a folder with some.");
  Options missing;
  // One path that does not exist refuses the whole request, though the other could play.
  missing.Music = {mediaFile("a.mp3"), mediaFile("a.mp3") + ".gone"};
  EXPECT_EQ(sender_->PlayMusic(ctx_, missing).Code, kCodeError);
  Options silent;
  silent.Music = {mediaFile("x.txt")};
  EXPECT_EQ(sender_->PlayMusic(ctx_, silent).Error, "The music has no MP3, OGG or FLAC files.");
  EXPECT_TRUE(agent_.Received().empty());

  Options first;
  first.Music = {mediaFile("a.mp3")};
  EXPECT_EQ(sender_->PlayMusic(ctx_, first).Status, "playing");
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // Kept because the second list gets a new job and the order of both is compared by ID.
  const std::uint64_t before = jobOf("music");
  // The folder's songs, and a second list that stops the first.
  Options second;
  second.Music = {fs::path(mediaFile("a.mp3")).parent_path().string()};
  second.MusicLoop = true;
  EXPECT_EQ(sender_->PlayMusic(ctx_, second).Status, "playing");
  ASSERT_TRUE(until([&] { return count("prime") == 2; }, 0ms));
  std::vector<std::string> jobs;
  for (const auto& m : agent_.Received()) {
    if (m.Operation == "music" || (m.Operation == "stop" && m.ID == before)) {
      jobs.push_back(m.Operation + " " + std::to_string(m.ID));
    }
  }
  // The old music is stopped before the new one is announced, so the agent does not have two at
  // once; the new job takes the next ID.
  EXPECT_THAT(jobs, ElementsAre("music " + std::to_string(before), "stop " + std::to_string(before),
                                "music " + std::to_string(before + 1)));
  EXPECT_EQ(sender_->MusicState().Name, "a.mp3");
  EXPECT_EQ(change("music-stop").Status, "stopped");
}

TEST_F(MusicboxTest, EndsWhenNoSongCanPlay) {
  EXPECT_EQ(start({mediaFile("x.txt"), mediaFile("broken.mp3")}).Status, "playing");
  waitMusicEnd();
  EXPECT_EQ(sender_->MusicState().Last.Status, "end");
  // No "track" was sent: a song is announced once it could be opened.
  EXPECT_THAT(musicOps(), ElementsAre("music", "stop"));
}

TEST_F(MusicboxTest, ChangesWhilePlayingAndPaused) {
  start({mediaFile("a.mp3"), mediaFile("b.flac")});
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  Result r = change("music-x");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "unknown music change music-x");
  EXPECT_EQ(change("music-update").Status, "playing");

  // The playhead stands at 300000 when the pause comes, and the resume primes the same generation
  // at that position.
  clock_.Advance(300ms);
  EXPECT_EQ(change("music-pause").Status, "paused");
  EXPECT_EQ(change("music-update").Status, "paused");
  EXPECT_EQ(change("music-x").Status, "error");
  EXPECT_TRUE(sender_->MusicState().Paused);
  settle();
  const std::size_t paused = agent_.Received().size();
  clock_.Advance(5s);
  settle();
  EXPECT_EQ(agent_.Received().size(), paused);
  EXPECT_EQ(change("music-resume").Status, "playing");
  EXPECT_THAT(musicOps(), ElementsAre("music", "track 1", "prime 1", "pause", "prime 1 @300000"));

  r = change("music-stop");
  EXPECT_EQ(r.Status, "stopped");
  // The time the stop took differs from run to run, so just the form is checked.
  EXPECT_TRUE(std::regex_match(r.Detail, std::regex(R"(off in \d+ ms)"))) << r.Detail;
  EXPECT_EQ(sender_->MusicState().Last.Status, "stopped");
}

TEST_F(MusicboxTest, StartingAgainOrWithASongSwitchesWithinTheList) {
  start({mediaFile("a.mp3"), mediaFile("b.flac"), mediaFile("c.ogg")});
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  EXPECT_EQ(change("music-pause").Status, "paused");
  // Starting the list that already plays, without naming a song, leaves things as they are, the
  // pause included.
  EXPECT_EQ(sender_->StartMusic(ctx_, list_, "", {}).Status, "playing");
  EXPECT_TRUE(sender_->MusicState().Paused);
  // A song of the list: it plays, and the pause is over.
  const Result r = sender_->StartMusic(ctx_, list_, mediaFile("c.ogg"), {});
  EXPECT_EQ(r.Status, "playing");
  settle();
  EXPECT_FALSE(sender_->MusicState().Paused);
  EXPECT_EQ(sender_->MusicState().Name, "c.ogg");
  // The last song: no next without loop, the first with it.
  EXPECT_EQ(change("music-next").Status, "playing");
  EXPECT_EQ(sender_->MusicState().Name, "c.ogg");
  // The running Musicbox sees the change without a restart, because it reads the list anew when it
  // steps.
  list_->Set(list_->Songs(), true);
  change("music-next");
  EXPECT_EQ(sender_->MusicState().Name, "a.mp3");
  // The current song again: a new generation, the old one ended first.
  Options again;
  again.Song = mediaFile("a.mp3");
  change("music-play", again);
  // Generation 1 is a.mp3, 2 is c.ogg, 3 the wrap to a.mp3 and 4 the same song again. The step at
  // the last song without a loop leaves no trace, and the jump out of the pause needs no prime of
  // the old song.
  EXPECT_THAT(musicOps(),
              ElementsAre("music", "track 1", "prime 1", "pause", "end 1", "track 2", "prime 2",
                          "end 2", "track 3", "prime 3", "end 3", "track 4", "prime 4"));
  auto got = agent_.Received();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.Audio == "aac"; }),
            1);  // the Ogg song, transcoded
}

TEST_F(MusicboxTest, AStartWithASongNotInTheListBeginsAtTheFirst) {
  start({mediaFile("b.flac"), mediaFile("a.mp3")}, "/elsewhere/z.mp3");
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  EXPECT_EQ(sender_->MusicState().Name, "b.flac");
}

TEST_F(MusicboxTest, NextAfterTheSongWasRemovedPlaysTheOneInItsPlace) {
  start({mediaFile("a.mp3"), mediaFile("b.flac"), mediaFile("c.ogg")}, mediaFile("b.flac"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // b.flac stood at place 1, and in the shorter list that place belongs to c.ogg. Stepping a place
  // further would pass over it.
  list_->Set({mediaFile("a.mp3"), mediaFile("c.ogg")}, false);
  change("music-next");
  EXPECT_EQ(sender_->MusicState().Name, "c.ogg");
}

TEST_F(MusicboxTest, ARemovedSongPlaysToItsEndThenTheOneInItsPlace) {
  start({mediaFile("a.mp3"), mediaFile("b.flac"), mediaFile("c.ogg")});
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // The removal does not cut off the song. When it ends, its old place 0 holds b.flac, which is
  // played next.
  list_->Set({mediaFile("b.flac"), mediaFile("c.ogg")}, false);
  ASSERT_TRUE(until([&] { return count("track") == 2; }));
  EXPECT_EQ(count("end"), 1u);  // the removed song ended first
  EXPECT_EQ(sender_->MusicState().Name, "b.flac");
}

TEST_F(MusicboxTest, ARemovedLastSongEndsTheMusicboxOrWrapsAroundALoop) {
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop" : "no loop");
    start({mediaFile("a.mp3"), mediaFile("b.flac")}, mediaFile("b.flac"), loop);
    // Waits for the name and not for a count of "prime", as the first round's messages are still
    // on record.
    ASSERT_TRUE(until([&] { return sender_->MusicState().Name == "b.flac"; }, 0ms));
    // The removed song stood at place 1 and the list now ends at place 0. Nothing took its place,
    // so the music ends, or begins again at place 0 in a loop.
    list_->Set({mediaFile("a.mp3")}, loop);
    if (loop) {
      ASSERT_TRUE(until([&] { return sender_->MusicState().Name == "a.mp3"; }));
      EXPECT_EQ(change("music-stop").Status, "stopped");
    } else {
      waitMusicEnd();
      EXPECT_EQ(sender_->MusicState().Last.Status, "end");
    }
  }
}

TEST_F(MusicboxTest, PrevAfterTheSongWasRemovedStepsBackFromItsPlace) {
  // From where the removed song stood: the one before it, or, at the head
  // of a list that does not loop, no song at all and the Musicbox ends.
  start({mediaFile("a.mp3"), mediaFile("b.flac"), mediaFile("c.ogg")}, mediaFile("b.flac"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // Place 1 minus one gives place 0, so a.mp3 plays; the song now at place 1 is not looked at.
  list_->Set({mediaFile("a.mp3"), mediaFile("c.ogg")}, false);
  EXPECT_EQ(change("music-prev").Status, "playing");
  EXPECT_EQ(sender_->MusicState().Name, "a.mp3");

  // Now a.mp3 is gone from place 0, and a step back from there leaves the list.
  list_->Set({mediaFile("c.ogg")}, false);
  change("music-prev");
  waitMusicEnd();
  EXPECT_EQ(sender_->MusicState().Name, "");
}

TEST_F(MusicboxTest, PrevGoesBackPastAnUnplayableSong) {
  start({mediaFile("a.mp3"), mediaFile("x.txt"), mediaFile("b.flac")}, mediaFile("b.flac"));
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  change("music-prev");
  const State s = sender_->MusicState();
  // The search goes on in the direction of the step. Turning round at the unplayable song would
  // lead back to b.flac.
  EXPECT_EQ(s.Name, "a.mp3");
  EXPECT_EQ(s.Note, "Song skipped: x.txt: not an MP3, OGG or FLAC file");
}

TEST_F(MusicboxTest, NoneStartsOnceTheSessionHasEnded) {
  auto [session, end_session] = base::WithCancel(base::Context::Background());
  // A sender of its own, bound to a session that can be cancelled; the one of the fixture stays
  // untouched.
  auto ended = Sender::New(session, agent_.Send(), {});
  end_session();
  const Result r = ended->StartMusic(
      ctx_, std::make_shared<FixedPlaylist>(std::vector<std::string>{mediaFile("a.mp3")}, false),
      "", {});
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_TRUE(agent_.Received().empty());
  // The refused start leaves no half-begun Musicbox behind, so the change below finds none.
  EXPECT_EQ(ended->MusicState().Mode, "");
  EXPECT_EQ(ended->Change(ctx_, "music-next", {}).Error, "no music plays on this computer");
}

TEST_F(MusicboxTest, AMusicboxThatCannotStartEndsAsDisconnected) {
  agent_.FailSends([](const proto::AIPresentation& m) { return m.Operation == "music"; },
                   base::Error("write: broken pipe"));
  const Result r = start({mediaFile("a.mp3")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Error, "write: broken pipe");
  // The failed start is also kept as the last outcome, with the code for a lost connection, while
  // the caller gets code 1.
  EXPECT_EQ(sender_->MusicState().Last.Status, "disconnected");
  EXPECT_EQ(sender_->MusicState().Last.Code, 4);
}

TEST_F(MusicboxTest, ItsThreadClosesTheOpenSongWhenItEnds) {
  start({mediaFile("c.ogg")});
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  EXPECT_EQ(change("music-stop").Status, "stopped");
  // The session's end waits for the thread. Letting the Sender go would not
  // show it: the agent's answering thread may hold the last reference.
  sender_->Close();
  ASSERT_FALSE(script_->Calls.empty());
  EXPECT_EQ(script_->Calls.back(), "close");
}

TEST_F(MusicboxTest, TheSessionsEndWaitsForTheMusicboxsThreadInTheMiddleOfAChange) {
  start({mediaFile("c.ogg")});
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // The thread stops inside a change, reading the list, and goes on only
  // once the session's end has ended its job.
  list_->GateNext();
  // This call waits for the Musicbox's thread, which is about to stop at the gate, so it needs a
  // thread of its own.
  auto changed = std::async(std::launch::async, [&] { return change("music-update"); });
  ASSERT_TRUE(list_->WaitGate());
  // Close blocks the test's thread until the Musicbox's thread is done, and that one waits at the
  // gate, so a third thread has to open it. It does so after the job is marked as ended, or after
  // about 10 s so that a failure cannot hang the test.
  auto release = std::async(std::launch::async, [&] {
    for (auto waited = 0ms; waited < 10s; waited += 1ms) {
      if (sender_->MusicState().Last.Status == "disconnected") break;
      std::this_thread::sleep_for(1ms);
    }
    list_->Open();
  });
  sender_->Close();
  ASSERT_FALSE(script_->Calls.empty());
  // Even a thread caught in the middle of a change closes its song before Close returns.
  EXPECT_EQ(script_->Calls.back(), "close");
  changed.get();  // answered by the job's end or by the thread
  release.get();
}

TEST_F(MusicboxTest, APacketTheTranscoderRefusesIsDroppedAndTheSongGoesOn) {
  int encoded = 0;
  script_->Encode = [&encoded](std::span<const std::uint8_t> data, std::uint64_t at,
                               std::vector<TimedFrame>& out) -> base::Status {
    // Fails the third packet alone; the others pass through unchanged as frames.
    if (++encoded == 3) return base::Fail(base::Error("bad packet"));
    out.push_back(TimedFrame{.At = at, .Data = base::Bytes(data.begin(), data.end())});
    return base::Ok();
  };
  start({mediaFile("c.ogg")});
  ASSERT_TRUE(until([&] { return count("end") == 1; }));
  // Packets after the refused one were still offered to the transcoder.
  EXPECT_GT(encoded, 3);
  EXPECT_GT(count("audio"), 0u);
  // A dropped packet is not reported as a skipped song.
  EXPECT_EQ(sender_->MusicState().Note, "");
}

TEST_F(MusicboxTest, ANewMusicboxStartsWhileTheOldOneStops) {
  testing::AgentPolicy slow;
  // Keeps the first Musicbox in its stopping state for as long as the test needs.
  slow.AnswerStop = false;
  agent_.SetPolicy(slow);
  start({mediaFile("a.mp3")});
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  // Remembered now, so that the late answer goes to the old job by its ID.
  const std::uint64_t old = jobOf("music");
  auto stopping = std::async(std::launch::async, [&] { return change("music-stop"); });
  ASSERT_TRUE(until([&] { return count("stop") == 1; }, 0ms));
  EXPECT_EQ(start({mediaFile("b.flac")}).Status, "playing");
  ASSERT_TRUE(until([&] { return count("prime") == 2; }, 0ms));
  agent_.Answer(old, "stopped");
  EXPECT_EQ(stopping.get().Status, "stopped");
  // Makes sure the answer has been taken before the state is read; otherwise the check could pass
  // too early.
  agent_.Flush();
  const State s = sender_->MusicState();
  EXPECT_EQ(s.Mode, "music");  // the new one
  EXPECT_EQ(s.Name, "b.flac");
  // The old job's end must not be written over the new one's state, so no last outcome shows up
  // here.
  EXPECT_EQ(s.Last.Status, "");
}

TEST_F(MusicboxTest, AFailedSendEndsTheMusicboxAndAFileWithSoundStillPlays) {
  // A shared atomic, because the test turns the failure off while the sender's threads may be
  // asking the predicate.
  auto failing = std::make_shared<std::atomic<bool>>(true);
  agent_.FailSends(
      [failing](const proto::AIPresentation& m) { return *failing && m.Operation == "audio"; },
      base::Error("write: broken pipe"));
  start({mediaFile("c.ogg")});
  ASSERT_TRUE(until([&] { return sender_->MusicState().Mode.empty(); }));
  const State s = sender_->MusicState();
  EXPECT_EQ(s.Last.Status, "disconnected");
  EXPECT_EQ(s.Last.Code, kCodeDisconnected);
  EXPECT_EQ(s.Last.Error, "write: broken pipe");
  EXPECT_EQ(count("stop"), 1u) << "the agent is told to stop its Musicbox";

  // Nothing waits on the ended Musicbox to hold it.
  *failing = false;
  // The ended Musicbox has left its own messages on record, so the waits below ask for more than
  // these counts.
  const std::size_t primes = count("prime"), ends = count("end");
  auto done = std::async(std::launch::async, [&] {
    return sender_->Play(ctx_, mediaFile("a.mp3"), Options{.Speed = 1});
  });
  ASSERT_TRUE(until([&] { return count("prime") > primes; }));
  ASSERT_TRUE(until([&] { return count("end") > ends; }));
  agent_.Answer(jobOf("play"), "end");
  EXPECT_EQ(done.get().Status, "end");
}

TEST_F(MusicboxTest, AFileWithSoundHoldsTheMusicUntilItsJobEnds) {
  // Looped, so that the song of 1 s cannot run out while the file plays.
  start({mediaFile("a.mp3")}, "", true);
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  clock_.Advance(200ms);
  settle();
  auto file = play(mediaFile("b.flac"));
  ASSERT_TRUE(until([&] { return count("play") == 1; }, 0ms));
  auto got = agent_.Received();
  const std::uint64_t music = jobOf("music");
  std::size_t pause = 0, played = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].Operation == "pause" && got[i].ID == music) pause = i;
    if (got[i].Operation == "play") played = i;
  }
  // Entry 0 is "music", so a pause index above 0 means that one was found. It must come before
  // "play", or both would sound for a moment.
  EXPECT_GT(pause, 0u);
  EXPECT_LT(pause, played);
  EXPECT_EQ(sender_->MusicState().Note, "The music waits while a video or sound file plays.");
  EXPECT_EQ(change("play-stop").Status, "stopped");
  file.get();
  settle();
  // The music had played 200 ms when it was held and goes on from there; the time the file took
  // does not count.
  EXPECT_EQ(musicOps().back(), "prime 1 @200000");
  EXPECT_EQ(sender_->MusicState().Note, "");
}

TEST_F(MusicboxTest, TheNewestHoldWinsAndAPauseOutlastsIt) {
  start({mediaFile("a.mp3")}, "", true);
  ASSERT_TRUE(until([&] { return count("prime") == 1; }, 0ms));
  auto older = PlaybackTestAccess::Hold(*sender_);
  auto newer = PlaybackTestAccess::Hold(*sender_);
  // A newer hold has taken over, so giving up the older one changes nothing.
  older();
  settle();
  EXPECT_THAT(musicOps(), ElementsAre("music", "track 1", "prime 1", "pause"));
  newer();
  settle();
  // The clock did not move during the holds, so the song resumes at 0 and the line shows no
  // position.
  EXPECT_THAT(musicOps(), ElementsAre("music", "track 1", "prime 1", "pause", "prime 1"));

  clock_.Advance(100ms);
  auto hold = PlaybackTestAccess::Hold(*sender_);
  // The pause is given while the music is already held, so the two reasons for silence overlap.
  EXPECT_EQ(change("music-pause").Status, "paused");
  hold();
  settle();
  EXPECT_EQ(musicOps().back(), "pause");  // still silent
  // With the hold gone and the pause lifted, nothing keeps the song silent, and it goes on at 100
  // ms.
  EXPECT_EQ(change("music-resume").Status, "playing");
  EXPECT_EQ(musicOps().back(), "prime 1 @100000");
}

}  // namespace
}  // namespace quarn::presentation
