/*
 * Checks recordings by feeding real H.264 packets to the recorder and then reading back its files,
 * its state and the messages it sent to the agent. RecorderTest drives a SessionRecorder directly:
 * the Send callback keeps a list of messages, a fake clock decides file names and file ends, and
 * the test plays the video reader by handing over a configuration and then frames.
 * ConnectionRecordingTest takes the whole way through a session with the fake agent. Frame counts,
 * durations and packet times come from ffprobe, and those checks are left out where it is not
 * installed. The recorder's callbacks point into the fixture, so the fixture's clock and message
 * list must outlive the recorder.
 */
#include "client/internal/viewer/recording.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/avcodec/streams_test_util.h"
#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/recording_internal.h"
#include "client/internal/viewer/session_test_util.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/proto/input_messages.h"
#include "internal/testkit/ffprobe.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null `value` removes the variable. The old value is copied into a string first, because the
  // pointer from getenv may no longer be valid once the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
    // The C library keeps the time zone it last read from TZ, so a change of the variable must be
    // followed by tzset to reach local times reliably.
    if (name_ == "TZ") ::tzset();
  }
  // Puts the old value back, or removes the variable when there was none. Objects for the same
  // name must be nested, since each one restores what it found.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    if (name_ == "TZ") ::tzset();
  }
  // A copy would restore the variable a second time, at a moment that no longer fits.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// ffprobe's key=value lines for the first video stream; lines that are not
// key=value (errors) are gathered under "error".
std::map<std::string, std::string> probe(const fs::path& path) {
  // With -count_frames ffprobe reads the stream through and reports nb_read_frames, while
  // nb_frames is the number the container states. Comparing both shows whether the file's tables
  // agree with its content.
  return testkit::FFprobeValues(
      "-count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_frames,nb_read_frames,duration",
      path.string());
}

// Presentation times of the first video stream's packets, as ffprobe prints
// them.
std::vector<std::string> packetTimes(const fs::path& path) {
  std::vector<std::string> out = testkit::FFprobeLines(
      "-select_streams v:0 -show_entries packet=pts_time -of csv=p=0", path.string());
  // Blank lines are dropped so that the list has one entry for each packet and can be compared as
  // a whole.
  std::erase(out, std::string());
  return out;
}

// A folder that does not exist gives an empty list, as the error code overload then yields the end
// iterator. Names are sorted because directory order is unspecified.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Trimming comes after the removal of refused characters: "../../etc/passwd" first loses its
// slashes, then the full stops now at its start, and "etcpasswd" is left. A byte that is not valid
// UTF-8 becomes U+FFFD.
TEST(RecordingName, KeepsWhatFileSystemsTake) {
  const std::string plain70(70, 'a');
  // 63 bytes and a two-byte character make 65, so a cut at 64 would split the character. It has to
  // go as a whole, which leaves 63 bytes.
  const std::string two_byte_at_cut = std::string(63, 'b') + "\xc3\xa9" + "tail";
  // 62 bytes, a space and a full stop make exactly 64. The cut therefore leaves a space and a full
  // stop at the end, and the name must be trimmed again after it, down to 62.
  const std::string dots_at_cut = std::string(62, 'c') + " ." + "rest";
  const struct {
    std::string In;
    std::string Want;
  } cases[] = {
      {"  my:pc.  ", "mypc"},
      {"", "Quarn Zirare"},
      {"<>:\"/\\|?*", "Quarn Zirare"},
      {" . .. ", "Quarn Zirare"},
      {"../../etc/passwd", "etcpasswd"},
      {"tab\there\x7f\x01", "tabhere"},
      {"Büro-PC", "Büro-PC"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {plain70, std::string(64, 'a')},
      {two_byte_at_cut, std::string(63, 'b')},
      {dots_at_cut, std::string(62, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordingName(c.In), c.Want) << c.In;
}

// An entry that is $HOME itself counts as no videos folder, with or without quotes or a final
// slash, and so does a relative path. Both fall back to home/Videos.
TEST(RecordingsFolder, VideosFolderFromUserDirs) {
  testkit::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path config = home / ".config";
  ASSERT_TRUE(base::files::MakeDirs(config));
  // 71680 characters without a line feed are more than the look-up takes as one line. The good
  // entry behind it is then not used, and the fallback applies.
  const std::string long_line(70 * 1024, 'x');
  const struct {
    std::string Name;
    std::optional<std::string> File;  // user-dirs.dirs; none: no file
    fs::path Want;
  } cases[] = {
      {"no file", std::nullopt, home / "Videos"},
      {"no videos line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Videos"},
      {"home quoted", "XDG_VIDEOS_DIR=\"$HOME\"\n", home / "Videos"},
      {"home plain", "XDG_VIDEOS_DIR=$HOME\n", home / "Videos"},
      {"home with slash", "XDG_VIDEOS_DIR=\"$HOME/\"\n", home / "Videos"},
      {"under home", "# comment\nXDG_VIDEOS_DIR=\"$HOME/Films\"\n", home / "Films"},
      {"absolute, cleaned", "  XDG_VIDEOS_DIR=\"/media//films/./x/../\"  \r\n", "/media/films"},
      {"relative", "XDG_VIDEOS_DIR=\"Films\"\n", home / "Videos"},
      {"first line decides", "XDG_VIDEOS_DIR=\"$HOME/First\"\nXDG_VIDEOS_DIR=\"$HOME/Second\"\n",
       home / "First"},
      {"first line decides, even unusable",
       "XDG_VIDEOS_DIR=\"Films\"\nXDG_VIDEOS_DIR=\"$HOME/Second\"\n", home / "Videos"},
      {"no line feed at the end", "XDG_VIDEOS_DIR=\"$HOME/Films\"", home / "Films"},
      {"too long a line before", long_line + "\nXDG_VIDEOS_DIR=\"$HOME/Films\"\n", home / "Videos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts without the file. Removing one that is not there is no error.
    fs::remove(config / "user-dirs.dirs");
    if (c.File) {
      std::ofstream(config / "user-dirs.dirs", std::ios::binary) << *c.File;
    }
    // An empty configuration folder is not absolute, so the look-up goes to home/.config.
    EXPECT_EQ(internal::videosFolder(home, ""), c.Want);
  }

  // The configuration folder: XDG_CONFIG_HOME only when absolute.
  const fs::path other = tmp / "other";
  ASSERT_TRUE(base::files::MakeDirs(other));
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the look-up reads it.
  std::ofstream(other / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Elsewhere\"\n";
  // $HOME inside the file stands for the `home` argument, wherever the file itself lies: the
  // result is home/Elsewhere, not a path under `other`.
  EXPECT_EQ(internal::videosFolder(home, other.string()), home / "Elsewhere");
  std::ofstream(config / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Films\"\n";
  EXPECT_EQ(internal::videosFolder(home, "relative/config"), home / "Films");
}

TEST(RecordingsFolder, FromTheEnvironment) {
  testkit::TempDir tmp;
  {
    ScopedEnv home("HOME", tmp.Path().c_str());
    // Without this, a configuration folder set for the user who runs the tests would decide the
    // result.
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    auto folder = RecordingsFolder();
    ASSERT_TRUE(folder) << folder.error().Message();
    EXPECT_EQ(*folder, tmp / "Videos" / "Quarn Zirare");
  }
  // The inner block has restored HOME by now, so this object saves the real value and puts it back
  // at the end of the test.
  ScopedEnv home("HOME", nullptr);
  auto folder = RecordingsFolder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "$HOME is not defined");
}

// What the recorder sent to the agent.
struct Sent {
  // Both fields stay empty for a message of another type. It still takes an entry, so the size of
  // the list counts everything that was sent.
  std::optional<bool> Recording;  // Recording{On}
  std::optional<proto::KeyframeReq> Keyframe;
};

// A recorder over a temporary folder, with the agent's side recorded,
// encoded H.264 frames of 64 x 48 and file names in UTC.
class RecorderTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here also keeps the test body from running, so tests may rely on
  // `recorder_` and `packets_` being there.
  void SetUp() override {
    auto enc = avcodec::testing::Encode(avcodec::testing::Spec("h264", 8));
    ASSERT_TRUE(enc) << enc.error().Message();
    if (!enc->Unavailable.empty()) GTEST_SKIP() << enc->Unavailable;
    packets_ = enc->Packets;
    recorder_ = std::make_unique<SessionRecorder>(options());
  }

  // Tests that need another Translate or Send start from these options and build their own
  // recorder. The callbacks hold `this`.
  SessionRecorder::Options options() {
    SessionRecorder::Options o;
    o.Send = [this](const proto::Message& m) -> base::Status {
      // Sends come from the thread that feeds frames as well as from the one in Begin or End, so
      // the list needs a lock.
      std::lock_guard lock(mu_);
      Sent s;
      if (const auto* r = proto::MessageAs<proto::Recording>(&m)) s.Recording = r->On;
      if (const auto* k = proto::MessageAs<proto::KeyframeReq>(&m)) s.Keyframe = *k;
      // Noted before the error is returned: a send that fails counts in the list too.
      sent_.push_back(s);
      if (send_error_) return base::Fail(*send_error_);
      return base::Ok();
    };
    o.Invalidate = [this] { ++invalidated_; };
    o.Now = [this] { return clock_.Wall(); };
    return o;
  }

  std::vector<Sent> sent() {
    // Returns a copy taken under the lock, so callers can walk through it while other threads go
    // on sending.
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<bool> recordingMessages() {
    std::vector<bool> out;
    for (const Sent& s : sent()) {
      if (s.Recording) out.push_back(*s.Recording);
    }
    return out;
  }
  std::vector<proto::KeyframeReq> keyframeRequests() {
    std::vector<proto::KeyframeReq> out;
    for (const Sent& s : sent()) {
      if (s.Keyframe) out.push_back(*s.Keyframe);
    }
    return out;
  }

  static proto::VideoConfig config(std::uint64_t generation = 1) {
    proto::VideoConfig c = testing::SmallVideoConfig(generation);
    // A fixed bit rate, so that the change to 500 in the geometry test is certain to be a change.
    c.BitrateKbps = 2000;
    return c;
  }

  // Packet `packet` of the encoded stream (0 is the keyframe) as frame
  // `seq`, 1/30 s apart.
  proto::VideoFrame frame(std::uint64_t seq, std::size_t packet, std::uint64_t generation = 1) {
    proto::VideoFrame f;
    f.Generation = generation;
    f.Seq = seq;
    // Frame 1 gets 1033333 and frame 2 gets 1066666. The time follows the sequence number, not the
    // packet, so packets may be fed in another order or repeated with times still rising.
    f.TimestampUs = 1000000 + seq * 33333;
    // Only packet 0 can open a file; a frame made from another packet is a delta frame.
    f.Keyframe = packet == 0;
    f.Data = base::Blob(packets_.at(packet));
    return f;
  }

  // Feeds frames as the video reader would; every call must succeed.
  void feed(std::uint64_t first_seq, std::vector<std::size_t> packets,
            std::uint64_t generation = 1) {
    // A failed assertion leaves only this helper; the test that called it goes on.
    for (std::size_t i = 0; i < packets.size(); ++i) {
      auto st = recorder_->RecordFrame(frame(first_seq + i, packets[i], generation));
      ASSERT_TRUE(st) << st.error().Message();
    }
  }

  // The first file of a second has no number, the next one gets "(2)". The time is that of the
  // fake clock when the file is opened, so advancing the clock after the first keyframe does not
  // change the name.
  std::string fileName(int n = 1) const {
    return n == 1 ? "agent-host 2026-01-01 00-00-00.mp4"
                  : "agent-host 2026-01-01 00-00-00 (" + std::to_string(n) + ").mp4";
  }

  // Declared before the recorder, and so destroyed after it: file names are in UTC for as long as
  // a file can be opened.
  ScopedEnv tz_{"TZ", "UTC"};
  testkit::TempDir tmp_;
  // Built from `tmp_`, which must therefore be declared above it.
  const fs::path dir_ = tmp_ / "Videos" / "Quarn Zirare";
  base::FakeClock clock_;  // 2026-01-01 00:00:00 UTC
  std::vector<base::Bytes> packets_;
  // Guards `sent_` and `send_error_` where the Send callback uses them.
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::optional<base::Error> send_error_;
  std::atomic<int> invalidated_{0};
  // Declared last so that it is destroyed first: finishing an open file still needs the clock and
  // the message list.
  std::unique_ptr<SessionRecorder> recorder_;
};

TEST_F(RecorderTest, BeginTellsTheAgentOnceAndEndTellsItToStop) {
  ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
  EXPECT_EQ(recordingMessages(), std::vector<bool>{true});
  auto mode = base::files::Mode(dir_);
  ASSERT_TRUE(mode);
  // The mask leaves the permission bits and drops the others that the mode may carry.
  EXPECT_EQ(*mode & 0777, 0700u);
  mode = base::files::Mode(dir_.parent_path());
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0777, 0700u) << "a parent made for the recording is private too";
  RecordingState st = recorder_->Current();
  EXPECT_TRUE(st.On);
  EXPECT_EQ(st.Since, clock_.Wall());
  EXPECT_EQ(st.Files, 0);

  auto again = recorder_->Begin(dir_, "agent-host");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already recording");
  EXPECT_EQ(sent().size(), 1u) << "a refused start sends nothing";

  st = recorder_->End();
  EXPECT_FALSE(st.On);
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(recordingMessages(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(filesIn(dir_).empty()) << "no keyframe came, so no file";

  recorder_->End();
  EXPECT_EQ(sent().size(), 2u) << "ending twice tells the agent once";
}

TEST_F(RecorderTest, BeginWhoseSendFailsStartsNothing) {
  send_error_ = base::Error("use of closed network connection");
  auto st = recorder_->Begin(dir_, "agent-host");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "use of closed network connection");
  // Begin turns the recording on only after its send went through, so a failed send needs no
  // undoing.
  EXPECT_FALSE(recorder_->Current().On);
  ASSERT_TRUE(recorder_->RecordConfig(config()));
  feed(1, {0, 1});
  EXPECT_TRUE(filesIn(dir_).empty());
  recorder_->End();
  // The one entry is the failed send of Begin, which the fake agent notes before it answers with
  // the error.
  EXPECT_EQ(sent().size(), 1u) << "the agent was never told, so no off message";
}

TEST_F(RecorderTest, StartedMidGenerationWaitsForOneKeyframe) {
  ASSERT_TRUE(recorder_->RecordConfig(config()));
  feed(1, {0, 1});  // before the recording: not written
  ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
  // Four delta frames of the current generation: none can start a file, and only the first of them
  // causes a request.
  feed(3, {2, 3, 4, 5});
  feed(7, {6}, 2);  // another generation than the configuration's: ignored
  EXPECT_TRUE(filesIn(dir_).empty());
  auto asked = keyframeRequests();
  ASSERT_EQ(asked.size(), 1u) << "one request however many frames come";
  EXPECT_EQ(asked[0].Generation, 1u);
  EXPECT_TRUE(asked[0].ForceKeyframe);
  EXPECT_EQ(asked[0].Stream, 0);
  EXPECT_EQ(asked[0].AckSeq, 0u);

  // The keyframe opens the file and three more frames follow, so four are expected although eleven
  // were fed in this generation or another.
  feed(8, {0, 1, 2, 3});
  ASSERT_EQ(filesIn(dir_), std::vector<std::string>{fileName()});
  auto mode = base::files::Mode(dir_ / fileName());
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0777, 0600u);
  EXPECT_EQ(recorder_->Current().Last, (dir_ / fileName()).string());
  EXPECT_EQ(recorder_->Current().Files, 1);

  // The four frames span three intervals. The fourth interval, the last frame's own duration,
  // comes from the clock at End, which gives 4/30 s in all.
  clock_.Advance(33333us);  // the last frame lasts until the end
  RecordingState st = recorder_->End();
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(keyframeRequests().size(), 1u);
  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  auto probed = probe(dir_ / fileName());
  EXPECT_EQ(probed["error"], "");
  EXPECT_EQ(probed["codec_name"], "h264");
  EXPECT_EQ(probed["nb_read_frames"], "4");
  EXPECT_NEAR(std::atof(probed["duration"].c_str()), 4 / 30.0, 0.002);
}

TEST_F(RecorderTest, FilesOfTheSameSecondAreNumbered) {
  ASSERT_TRUE(recorder_->RecordConfig(config()));
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
    feed(static_cast<std::uint64_t>(n) * 10, {0, 1});
    EXPECT_EQ(recorder_->End().Last, (dir_ / fileName(n)).string());
  }
  // The numbered name sorts first: after the seconds it goes on with a space, which is smaller
  // than the full stop of the plain name.
  EXPECT_EQ(filesIn(dir_), (std::vector<std::string>{fileName(2), fileName(1)}));

  // Up to (99); after that the recording stops with the "exists" error.
  for (int n = 3; n <= 99; ++n) {
    // Files 1 and 2 exist already, so with these every name the recorder may try is taken.
    ASSERT_TRUE(base::files::CreateExclusive(dir_ / fileName(n), "", 0600));
  }
  ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
  // Reset so that the count below covers only the recording that stops by itself.
  invalidated_ = 0;
  feed(30, {0});
  RecordingState st = recorder_->Current();
  EXPECT_FALSE(st.On);
  // The error names the last file tried, so the recorder has gone through all numbers before
  // giving up.
  EXPECT_EQ(st.Err, "Recording stopped: open " + (dir_ / fileName(99)).string() + ": file exists");
  EXPECT_EQ(invalidated_, 1);
  // The third "off" is there before End is called: RecordFrame itself sent it after the failure.
  EXPECT_EQ(recordingMessages(), (std::vector<bool>{true, false, true, false, true, false}))
      << "the stopped recording told the agent";
  EXPECT_EQ(recorder_->End().Err, st.Err) << "the failure stays";
  EXPECT_EQ(recordingMessages().size(), 6u) << "and the agent is not told again";
}

TEST_F(RecorderTest, OnlyAGeometryChangeStartsANewFile) {
  const struct {
    std::string Name;
    std::function<void(proto::VideoConfig&)> Change;
    int Files;
  } cases[] = {
      {"bit rate", [](proto::VideoConfig& c) { c.BitrateKbps = 500; }, 1},
      {"frame rate", [](proto::VideoConfig& c) { c.FPS = 60; }, 1},
      {"visible rectangle",
       [](proto::VideoConfig& c) {
         // The rectangle covers columns 8 to 55 of the 64 coded ones. The coded size stays the
         // same, so this case shows that the visible part alone counts as geometry.
         c.VisibleX = 8;
         c.VisibleWidth = 48;
       },
       2},
      {"size",
       [](proto::VideoConfig& c) {
         c.Width = 96;
         c.VisibleWidth = 96;
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    recorder_ = std::make_unique<SessionRecorder>(options());
    // The clock stands still between cases. With the old files left in place, the next file would
    // be numbered and fileName() would find the wrong one.
    fs::remove_all(dir_);
    ASSERT_TRUE(recorder_->RecordConfig(config(1)));
    ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
    feed(1, {0, 1, 2});
    // The message list is not cleared between cases, so requests are counted from here.
    const std::size_t asked = keyframeRequests().size();

    proto::VideoConfig next = config(2);
    c.Change(next);
    ASSERT_TRUE(recorder_->RecordConfig(next));
    // The new stream resumes (or opens) at its first keyframe; frames
    // before it are skipped with one request.
    feed(4, {3, 4}, 2);
    EXPECT_EQ(keyframeRequests().size(), asked + 1);
    feed(6, {0, 1}, 2);

    RecordingState st = recorder_->End();
    EXPECT_EQ(st.Err, "");
    EXPECT_EQ(st.Files, c.Files);
    EXPECT_EQ(filesIn(dir_).size(), static_cast<std::size_t>(c.Files));
    if (testkit::HaveFFprobe()) {
      // In one file the three old frames and the two new ones make 5. With two files the first
      // holds only its own 3.
      EXPECT_EQ(probe(dir_ / fileName())["nb_read_frames"], c.Files == 1 ? "5" : "3");
    }
  }
}

TEST_F(RecorderTest, PictureTooWideForMP4StopsWithoutAFile) {
  const struct {
    std::string Name;
    std::function<std::string(const std::string&)> Translate;
    std::string Err;
  } cases[] = {
      {"English", nullptr, "Recording stopped: mp4: invalid video format"},
      {"translated",
       [](const std::string& s) {
         // The template is looked up with {error} still in it and filled afterwards, so the reason
         // itself stays in English.
         return s == "Recording stopped: {error}" ? "Aufnahme beendet: {error}" : s;
       },
       "Aufnahme beendet: mp4: invalid video format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto o = options();
    o.Translate = c.Translate;
    recorder_ = std::make_unique<SessionRecorder>(o);
    sent_.clear();
    invalidated_ = 0;
    proto::VideoConfig wide = config();
    wide.Width = 8194;
    wide.VisibleWidth = 8194;
    // The configuration is taken without complaint. The width is refused only when a file is to be
    // opened for it.
    ASSERT_TRUE(recorder_->RecordConfig(wide));
    ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
    // A delta frame opens no file, so the recording is still on after it.
    feed(1, {1});  // waits for a keyframe
    EXPECT_TRUE(recorder_->Current().On);
    // The keyframe makes the recorder open a file, and this is where the recording fails.
    feed(2, {0});
    RecordingState st = recorder_->Current();
    EXPECT_FALSE(st.On);
    EXPECT_EQ(st.Err, c.Err);
    EXPECT_EQ(st.Files, 0);
    EXPECT_EQ(invalidated_, 1);
    EXPECT_EQ(recordingMessages(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(filesIn(dir_).empty());
    EXPECT_EQ(recorder_->End().Err, c.Err);
  }
}

TEST_F(RecorderTest, RefusedFirstFrameLeavesNoFile) {
  ASSERT_TRUE(recorder_->RecordConfig(config()));
  ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
  proto::VideoFrame empty = frame(1, 0);
  empty.Data = base::Blob();
  // The call succeeds although the recording fails, because the result is only about sends to the
  // agent. An error here would reach the video reader.
  ASSERT_TRUE(recorder_->RecordFrame(empty));
  // The message is about the packet, not the format: the configuration was accepted and the empty
  // keyframe was refused afterwards.
  EXPECT_EQ(recorder_->Current().Err, "Recording stopped: mp4: invalid packet");
  EXPECT_EQ(recordingMessages(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(filesIn(dir_).empty()) << "a file without a picture is no recording";
}

TEST_F(RecorderTest, LateTimestampsAndTheIdleEndKeepTheFileWhole) {
  ASSERT_TRUE(recorder_->RecordConfig(config()));
  ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
  // The third time lies 13333 microseconds before the second. All four frames must still be in the
  // file.
  const std::uint64_t at[] = {1000000, 1033333, 1020000, 1066666};
  for (std::size_t i = 0; i < 4; ++i) {
    proto::VideoFrame f = frame(i + 1, i);
    f.TimestampUs = at[i];
    ASSERT_TRUE(recorder_->RecordFrame(f));
  }
  EXPECT_TRUE(recorder_->Current().On) << "a late frame is written at the last time";
  // The video reader ends a second later: the file lasts until then.
  clock_.Advance(1s);
  // Stop finishes the file at the clock's present time and leaves the message to the agent to the
  // End that follows.
  recorder_->Stop();
  EXPECT_EQ(recordingMessages(), std::vector<bool>{true}) << "stopping sends nothing";
  RecordingState st = recorder_->End();
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(recordingMessages(), (std::vector<bool>{true, false}));
  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  auto probed = probe(dir_ / fileName());
  EXPECT_EQ(probed["error"], "");
  EXPECT_EQ(probed["nb_read_frames"], "4");
  // The last frame lies 66666 microseconds after the first and lasts the one second the clock was
  // advanced: 1.066666 s.
  EXPECT_NEAR(std::atof(probed["duration"].c_str()), 1.066666, 0.002);
}

TEST_F(RecorderTest, FolderThatCannotBeMadeStartsNothing) {
  // A file where a parent folder belongs: no folder can be made there, even
  // with root's rights.
  ASSERT_TRUE(base::files::CreateExclusive(tmp_ / "Videos", "", 0600));
  auto st = recorder_->Begin(dir_, "agent-host");
  ASSERT_FALSE(st);
  // The error names the parent that is in the way, not the folder asked for, since the parents are
  // made first.
  EXPECT_EQ(st.error().Message(), "mkdir " + (tmp_ / "Videos").string() + ": not a directory");
  EXPECT_TRUE(sent().empty()) << "the agent is not told of a recording that never began";
  EXPECT_FALSE(recorder_->Current().On);
}

// Limits the size of the files this process writes, so that writing past
// `bytes` fails with "file too large" as on a full disk.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, including test output that goes to a file. Keep only
  // the call that is to fail within the object's life.
  explicit FileSizeLimit(rlim_t bytes) {
    // By default this signal ends the process. Once it is ignored, the write returns an error
    // instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without special rights.
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit goes back first: while it applies, the signal must stay ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(RecorderTest, OutputErrorsStopTheRecordingAndTellTheAgent) {
  // Another width is a geometry change, so this configuration makes the recorder finish the open
  // file within RecordConfig.
  proto::VideoConfig wider = config(2);
  wider.Width = 96;
  wider.VisibleWidth = 96;
  const struct {
    std::string Name;
    // Runs while the file cannot grow.
    std::function<void()> Fail;
    // A failure while frames or a configuration come in gets the translated sentence and one
    // redraw. One inside End goes straight back to the caller, so there is neither a sentence
    // around it nor a redraw.
    std::string Err;
    int Invalidated;
  } cases[] = {
      {"a frame cannot be written", [&] { feed(3, {2}); },
       "Aufnahme beendet: write: file too large", 1},
      {"the file cannot be finished at a geometry change",
       [&] { ASSERT_TRUE(recorder_->RecordConfig(wider)); },
       "Aufnahme beendet: write: file too large", 1},
      // As the end's own failure it is shown as it came.
      {"the file cannot be finished at the end", [&] { recorder_->End(); }, "write: file too large",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto o = options();
    o.Translate = [](const std::string& s) {
      return s == "Recording stopped: {error}" ? "Aufnahme beendet: {error}" : s;
    };
    recorder_ = std::make_unique<SessionRecorder>(o);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    invalidated_ = 0;
    fs::remove_all(dir_);
    ASSERT_TRUE(recorder_->RecordConfig(config()));
    ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
    feed(1, {0, 1});
    // The limit is set to exactly this size, so the file can be neither extended by a frame nor
    // completed with the data that ends it.
    const auto size = fs::file_size(dir_ / fileName());
    {
      FileSizeLimit limit(size);
      ASSERT_TRUE(limit.Ok());
      c.Fail();
    }
    // Read after the limit is lifted, so these checks see what the failure left behind.
    RecordingState st = recorder_->Current();
    EXPECT_FALSE(st.On);
    EXPECT_EQ(st.Err, c.Err);
    EXPECT_EQ(invalidated_, c.Invalidated);
    EXPECT_EQ(recordingMessages(), (std::vector<bool>{true, false}));
    EXPECT_EQ(recorder_->End().Err, c.Err) << "the first failure stays";
    EXPECT_EQ(recordingMessages().size(), 2u) << "the agent is told once";
    // Unlike a file whose first frame was refused, this one already holds two frames.
    EXPECT_EQ(filesIn(dir_).size(), 1u) << "the file written so far is kept";
  }
}

// Stops every send of a Recording message until the test lets it through.
class SendGate {
 public:
  // Passes are counted, so an Open that comes before the send is not lost. The wait has no time
  // limit: each Recording message needs its own Open, or the sender hangs. Waiting releases the
  // lock, which lets Arrived and Open in.
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return passes_ > 0; });
    --passes_;
  }
  // Whether `n` sends have reached the gate.
  bool Arrived(int n) {
    // `n` counts all arrivals since the gate was made: 1 is the send of Begin, 2 that of End.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    ++passes_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int passes_ = 0;
};

TEST_F(RecorderTest, FramesFlowWhileBeginOrEndWaitsOnTheAgent) {
  SendGate gate;
  auto o = options();
  // `send` is a copy of the fixture's callback taken before the assignment, so the new callback
  // calls the old one and not itself.
  o.Send = [&gate, send = o.Send](const proto::Message& m) {
    // Only Recording messages are held. A keyframe request sent while frames are fed goes through
    // at once.
    if (proto::MessageAs<proto::Recording>(&m) != nullptr) gate.Pass();
    return send(m);
  };
  recorder_ = std::make_unique<SessionRecorder>(o);
  ASSERT_TRUE(recorder_->RecordConfig(config()));
  // The video reader's frames while the window's task waits on a send:
  // handled at once, whatever the send does.
  const auto frames_meanwhile = [&](std::uint64_t first_seq) {
    // Fed on a thread of its own, so that a frame stuck behind the send shows as a timeout here
    // and not as a test that never ends.
    auto fed = std::async(std::launch::async, [&] { feed(first_seq, {0, 1}); });
    const bool prompt = fed.wait_for(10s) == std::future_status::ready;
    // Opened even when the frames were late: the futures of std::async wait for their threads when
    // destroyed, and those threads could be held up by the send.
    gate.Open();
    EXPECT_TRUE(prompt) << "a frame waited for the send";
  };

  auto begun = std::async(std::launch::async, [&] { return recorder_->Begin(dir_, "agent-host"); });
  // From here on Begin is known to be inside its send, so the frames really arrive while it waits.
  ASSERT_TRUE(gate.Arrived(1));
  frames_meanwhile(1);
  ASSERT_TRUE(begun.get());
  EXPECT_TRUE(filesIn(dir_).empty()) << "frames before the start are not recorded";

  // Packet 2 is a delta frame and is skipped with the one request. Packets 0 and 1 are the two
  // frames in the file.
  feed(3, {2, 0, 1});
  auto ended = std::async(std::launch::async, [&] { return recorder_->End(); });
  ASSERT_TRUE(gate.Arrived(2));
  EXPECT_FALSE(recorder_->Current().On) << "the file is finished before the agent is told";
  // The recording is already off, so this keyframe opens no second file and the count of files
  // stays at 1.
  frames_meanwhile(6);
  RecordingState st = ended.get();
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(st.Files, 1);
  EXPECT_EQ(recordingMessages(), (std::vector<bool>{true, false}));
  EXPECT_EQ(keyframeRequests().size(), 1u);
  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  EXPECT_EQ(probe(dir_ / fileName())["nb_read_frames"], "2");
}

TEST_F(RecorderTest, NoFrameRateRecordsOnAThirtyFrameGrid) {
  proto::VideoConfig c = config();
  c.FPS = 0;
  ASSERT_TRUE(recorder_->RecordConfig(c));
  ASSERT_TRUE(recorder_->Begin(dir_, "agent-host"));
  // Frames that arrive a little off the grid are put on the nearest frame.
  const std::uint64_t at[] = {1000000, 1034000, 1065000};
  for (std::size_t i = 0; i < 3; ++i) {
    proto::VideoFrame f = frame(i + 1, i);
    f.TimestampUs = at[i];
    ASSERT_TRUE(recorder_->RecordFrame(f));
  }
  ASSERT_EQ(recorder_->End().Err, "");
  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  EXPECT_EQ(packetTimes(dir_ / fileName()),
            (std::vector<std::string>{"0.000000", "0.033333", "0.066667"}));
}

// A session with the fake agent over TLS on loopback, recorded through the
// connection into $HOME/Videos/Quarn Zirare.
class ConnectionRecordingTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    auto enc = avcodec::testing::Encode(avcodec::testing::Spec("h264", 8));
    ASSERT_TRUE(enc) << enc.error().Message();
    if (!enc->Unavailable.empty()) GTEST_SKIP() << enc->Unavailable;
    packets_ = enc->Packets;
    // Comes after the skip, so without an encoder no session is started.
    start();
  }

  // The connection ends before the environment it records into is restored.
  void TearDown() override {
    // The connection belongs to the base class, whose members outlive those of this class. Without
    // closing it here, the variables below would be restored while it still runs. It is null when
    // the set-up was skipped.
    if (conn_) conn_->Close();
    conn_.reset();
  }

  proto::VideoFrame frame(std::uint64_t seq, std::size_t packet) {
    proto::VideoFrame f;
    f.Generation = 1;
    f.Seq = seq;
    f.SourceSeq = seq;
    f.TimestampUs = seq * 33333;
    f.Keyframe = packet == 0;
    f.Data = base::Blob(packets_.at(packet));
    return f;
  }

  // Control messages up to and including the next Recording message.
  std::vector<proto::MessagePtr> untilRecording() {
    // Messages before the Recording one are kept, so a caller can count the keyframe requests
    // among them.
    std::vector<proto::MessagePtr> got;
    for (;;) {
      // The five seconds are for each message, not for the whole wait.
      auto m = control_->Receive(5s);
      if (!m) {
        ADD_FAILURE() << "no Recording message: " << m.error().Message();
        return got;
      }
      got.push_back(std::move(*m));
      if (proto::MessageAs<proto::Recording>(got.back()) != nullptr) return got;
    }
  }

  ScopedEnv tz_{"TZ", "UTC"};
  // Uses the temporary folder of the base class, which is made before this member. The variable is
  // in place before SetUp starts the session.
  ScopedEnv home_{"HOME", tmp_.Path().c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
  std::vector<base::Bytes> packets_;
};

TEST_F(ConnectionRecordingTest, RecordsTheAgentsFramesIntoAFileFFprobeReads) {
  proto::VideoConfig c = testing::SmallVideoConfig();
  ASSERT_TRUE(video_->Send(c));
  ASSERT_TRUE(video_->Send(frame(1, 0)));
  ASSERT_TRUE(video_->Send(frame(2, 1)));
  // Both frames have to be in before the recording starts. A keyframe that came later would open
  // the file at once, and no request would follow.
  roundTrip(*video_);

  ASSERT_TRUE(conn_->StartRecording());
  auto start = untilRecording();
  ASSERT_FALSE(start.empty());
  EXPECT_TRUE(proto::MessageAs<proto::Recording>(start.back())->On);
  EXPECT_TRUE(conn_->Recording().On);

  // Mid-generation: two frames are skipped with one request, then the
  // stream from its keyframe on is recorded.
  ASSERT_TRUE(video_->Send(frame(3, 2)));
  ASSERT_TRUE(video_->Send(frame(4, 3)));
  // Frames 5 to 12 carry packets 0 to 7, so the file begins with the keyframe and holds all eight.
  for (std::uint64_t seq = 5; seq < 5 + 8; ++seq) {
    ASSERT_TRUE(video_->Send(frame(seq, static_cast<std::size_t>(seq - 5))));
  }
  roundTrip(*video_);
  // Gives the last frame its duration: seven intervals between the frames and this one make 8/30
  // s. It has to come after the frames are in.
  clock_.Advance(33333us);
  RecordingState st = conn_->StopRecording();
  EXPECT_FALSE(st.On);
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(st.Files, 1);
  const fs::path file = tmp_ / "Videos" / "Quarn Zirare" / "agent-host 2026-01-01 00-00-00.mp4";
  EXPECT_EQ(st.Last, file.string());

  auto stop = untilRecording();
  ASSERT_FALSE(stop.empty());
  EXPECT_FALSE(proto::MessageAs<proto::Recording>(stop.back())->On);
  int requests = 0;
  for (const auto& m : stop) {
    // Only a forced request that acknowledges no frame counts as the recorder's; others may be
    // among the messages.
    const auto* k = proto::MessageAs<proto::KeyframeReq>(m);
    if (k != nullptr && k->ForceKeyframe && k->AckSeq == 0) ++requests;
  }
  EXPECT_EQ(requests, 1) << "the recorder asked for one keyframe";
  // Recording must leave the connection itself without an error.
  EXPECT_FALSE(conn_->Err());

  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  auto probed = probe(file);
  EXPECT_EQ(probed["error"], "");
  EXPECT_EQ(probed["codec_name"], "h264");
  EXPECT_EQ(probed["width"], "64");
  EXPECT_EQ(probed["height"], "48");
  EXPECT_EQ(probed["nb_frames"], "8");
  EXPECT_EQ(probed["nb_read_frames"], "8");
  EXPECT_NEAR(std::atof(probed["duration"].c_str()), 8 / 30.0, 0.002);
}

TEST_F(ConnectionRecordingTest, TheEndOfTheSessionFinishesTheFile) {
  proto::VideoConfig c = testing::SmallVideoConfig();
  // Started before there is a configuration. The first frame is then the keyframe, nothing is
  // skipped, and all three frames are in the file.
  ASSERT_TRUE(conn_->StartRecording());
  auto again = conn_->StartRecording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already recording");
  ASSERT_TRUE(video_->Send(c));
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(video_->Send(frame(seq, static_cast<std::size_t>(seq - 1))));
  }
  roundTrip(*video_);
  // The agent goes away: the video reader ends and the file is complete
  // without StopRecording.
  video_->Close();
  control_->Close();
  // The state is read only after the connection has ended, when the file has been finished.
  ASSERT_TRUE(conn_->Done().WaitFor(10s));
  RecordingState st = conn_->Recording();
  EXPECT_FALSE(st.On);
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(st.Files, 1);
  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  auto probed = probe(st.Last);
  EXPECT_EQ(probed["error"], "");
  EXPECT_EQ(probed["nb_read_frames"], "3");
}

}  // namespace
}  // namespace quarn::viewer
