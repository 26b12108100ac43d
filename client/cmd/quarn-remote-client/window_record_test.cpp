// The record button of a real session window against the fake agent: a
// click records the remote picture into an MP4 that FFmpeg reads, the
// running button is red and counts the seconds on its own, a start that
// fails says why, a recording that broke by itself is told once, and one
// that a disconnect stops is told with "Disconnected".
#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowRecordTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"RecordLoopTest.*", 4});
}

bool haveFFprobe() { return std::system("command -v ffprobe >/dev/null 2>&1") == 0; }

// What ffprobe says of the first video stream of `file`, frames counted.
std::string probe(const std::string& file) {
  const std::string command =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
      file + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) out += "(ffprobe failed)";
  return out;
}

// A rectangle of window pixels, ends excluded.
struct Box {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  int CentreX() const { return (X0 + X1) / 2; }
  int CentreY() const { return (Y0 + Y1) / 2; }
};

class RecordLoopTest : public testing::WindowLoopFixture {
 protected:
  RecordLoopTest() : WindowLoopFixture({"WindowRecordTest.LoopTestsInAHeadlessCompositor"}) {}

  void SetUp() override {
    WindowLoopFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Recordings go under the test's own home: $HOME/Videos/Quarn Zirare.
    const char* home = std::getenv("HOME");
    saved_home_ = home != nullptr ? home : "";
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) saved_config_ = config;
    home_ = dir_.Path() / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void TearDown() override {
    WindowLoopFixture::TearDown();
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    if (saved_config_) ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
  }

  fs::path folder() const { return home_ / "Videos" / "Quarn Zirare"; }

  // A session window showing the moving test picture; every drawn frame's
  // top band is kept in band_.
  void open(AgentVideo video = AgentVideo::kPlay) {
    startAgent({}, video);
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return loop_->OS() != nullptr; })) << log();
    loop_->OS()->SetAfterRender([this](toolkit::Window&, const toolkit::FrameInfo& f) {
      band_width_ = f.Width;
      band_height_ = std::min(f.Height, 200);
      band_.resize(static_cast<std::size_t>(band_width_) * band_height_ * 4);
      glReadPixels(0, f.Height - band_height_, band_width_, band_height_, GL_RGBA, GL_UNSIGNED_BYTE,
                   band_.data());
    });
  }

  // The pixel at window (x, y) of the last frame, if read.
  const std::uint8_t* pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= band_width_ || y >= band_height_) return nullptr;
    const std::size_t row = static_cast<std::size_t>(band_height_ - 1 - y);
    return &band_[(row * band_width_ + static_cast<std::size_t>(x)) * 4];
  }

  // Where the last frame's band shows the red of a running recording.
  std::optional<Box> red() const {
    std::optional<Box> box;
    for (int y = 0; y < band_height_; ++y) {
      for (int x = 0; x < band_width_; ++x) {
        const std::uint8_t* p = pixel(x, y);
        if (p[0] != kRecordingRed.R || p[1] != kRecordingRed.G || p[2] != kRecordingRed.B) continue;
        if (!box) box = Box{x, y, x + 1, y + 1};
        box->X0 = std::min(box->X0, x);
        box->Y0 = std::min(box->Y0, y);
        box->X1 = std::max(box->X1, x + 1);
        box->Y1 = std::max(box->Y1, y + 1);
      }
    }
    return box;
  }

  // Whether `box` holds white text pixels in the last frame.
  bool whiteIn(const Box& box) const {
    for (int y = box.Y0; y < box.Y1; ++y) {
      for (int x = box.X0; x < box.X1; ++x) {
        const std::uint8_t* p = pixel(x, y);
        if (p[0] >= 240 && p[1] >= 240 && p[2] >= 240) return true;
      }
    }
    return false;
  }

  // A digest of what `box` shows in the last frame.
  std::uint64_t digest(const Box& box) const {
    std::uint64_t h = 1469598103934665603ull;
    for (int y = box.Y0; y < box.Y1; ++y) {
      for (int x = box.X0; x < box.X1; ++x) {
        const std::uint8_t* p = pixel(x, y);
        for (int i = 0; i < 3; ++i) h = (h ^ p[i]) * 1099511628211ull;
      }
    }
    return h;
  }

  // Where the record button is: the red of a recording started and
  // stopped through the connection (the button keeps its width whether it
  // counts or says "Record").
  void findButton(Box& button) {
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value();
    })) << log();
    ASSERT_TRUE(loop_->Session().Connection()->StartRecording());
    ASSERT_TRUE(stepUntil([&] { return loop_->Actions().Recording().On && red().has_value(); }))
        << log();
    button = *red();
    (void)loop_->Session().Connection()->StopRecording();
    ASSERT_TRUE(stepUntil([&] { return !loop_->Actions().Recording().On && !red(); }));
    for (const auto& e : fs::directory_iterator(folder())) fs::remove(e.path());
  }

  // Steps the toolkit for at most `d` of real time without asking for
  // redraws: only the window's own wake-ups and its session draw. Calls
  // `drawn` after every step that drew a frame, and ends early once it
  // returns true. Returns the time it stepped.
  std::chrono::steady_clock::duration idle(std::chrono::milliseconds d,
                                           const std::function<bool()>& drawn) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + d;
    std::uint64_t frames = loop_->OS()->Frames();
    while (std::chrono::steady_clock::now() < end) {
      toolkit_->Step(
          std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
      if (loop_->OS()->Frames() != frames) {
        frames = loop_->OS()->Frames();
        if (drawn()) break;
      }
    }
    return std::chrono::steady_clock::now() - start;
  }

  fs::path home_;
  std::string saved_home_;
  std::optional<std::string> saved_config_;
  int band_width_ = 0;
  int band_height_ = 0;
  std::vector<std::uint8_t> band_;
};

TEST_F(RecordLoopTest, TheButtonRecordsAnMP4AndCountsTheSecondsOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(open());
  Box button;
  ASSERT_NO_FATAL_FAILURE(findButton(button));

  click(button.CentreX(), button.CentreY());
  ASSERT_TRUE(stepUntil([&] { return loop_->Actions().Recording().On; }))
      << loop_->Session().Status().Shown();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Recording the remote screen…");
  // The first file opens at the next keyframe.
  ASSERT_TRUE(stepUntil([&] { return loop_->Actions().Recording().Files == 1; })) << log();
  steps(3);
  const std::optional<Box> running = red();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->X0, button.X0);
  EXPECT_EQ(running->X1, button.X1);
  EXPECT_TRUE(whiteIn(*running)) << "no white label on the red button";
  screenshot("recording-button");

  // Without pictures or input the label still moves on each second.
  video_->Stop = true;
  steps(2);
  std::set<std::uint64_t> labels;
  int frames = 0;
  // Three labels take two to three seconds; a loaded machine may wake late.
  const auto idled = idle(std::chrono::milliseconds(10'000), [&] {
    ++frames;
    labels.insert(digest(*running));
    return labels.size() >= 3;
  });
  EXPECT_GE(labels.size(), 3u) << frames << " frames drawn";
  // About one frame a second, with room for a few more.
  const double seconds = std::chrono::duration<double>(idled).count();
  EXPECT_LE(frames, 4 + 10 * seconds) << "drawn without a reason, in " << seconds << " s";

  click(button.CentreX(), button.CentreY());
  ASSERT_TRUE(stepUntil([&] { return !loop_->Actions().Recording().On; }));
  const std::string file = loop_->Actions().Recording().Last;
  EXPECT_EQ(loop_->Session().Status().Shown(), "Recording saved: " + file);
  EXPECT_EQ(fs::path(file).parent_path(), folder());
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_FALSE(red().has_value()) << "the stopped button is still red";
  if (!haveFFprobe()) GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  const std::string probed = probe(file);
  EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
  EXPECT_NE(probed.find("width=640"), std::string::npos) << probed;
  EXPECT_NE(probed.find("height=360"), std::string::npos) << probed;
  EXPECT_EQ(probed.find("nb_read_frames=0"), std::string::npos) << probed;
}

TEST_F(RecordLoopTest, DisconnectingStopsTheRecordingAndTellsWhatItSaved) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value();
  })) << log();
  ASSERT_TRUE(loop_->Session().Connection()->StartRecording());
  ASSERT_TRUE(stepUntil([&] { return loop_->Actions().Recording().Files == 1; })) << log();
  loop_->Actions().Connect().Click();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() == nullptr; })) << log();
  const std::string shown = loop_->Session().Status().Shown();
  const std::string prefix = "Disconnected · Recording saved: ";
  ASSERT_TRUE(shown.starts_with(prefix)) << shown;
  const fs::path file = shown.substr(prefix.size());
  EXPECT_EQ(file.parent_path(), folder());
  EXPECT_TRUE(fs::exists(file)) << file;
  steps(2);
  EXPECT_FALSE(red().has_value()) << "the button outlived its session";
}

TEST_F(RecordLoopTest, AStartThatFailsSaysWhyAndTheButtonStaysRecord) {
  ASSERT_NO_FATAL_FAILURE(open());
  Box button;
  ASSERT_NO_FATAL_FAILURE(findButton(button));
  // The videos folder is a file: no recordings folder can be made in it.
  fs::remove_all(home_ / "Videos");
  std::ofstream(home_ / "Videos") << "not a folder";

  click(button.CentreX(), button.CentreY());
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Status().Shown().starts_with("Could not record: ");
  })) << loop_->Session().Status().Shown();
  // The error is the connection's own.
  const base::Status again = loop_->Session().Connection()->StartRecording();
  ASSERT_FALSE(again);
  EXPECT_EQ(loop_->Session().Status().Shown(),
            "Could not record: " + i18n::Known(again.error().Message()));
  steps(3);
  EXPECT_FALSE(loop_->Actions().Recording().On);
  EXPECT_FALSE(red().has_value()) << "a failed start turned the button red";
}

TEST_F(RecordLoopTest, ARecordingThatBrokeByItselfIsToldOnce) {
  // The test plays the pictures itself, so that a keyframe comes only
  // after the recordings folder is gone.
  ASSERT_NO_FATAL_FAILURE(open(AgentVideo::kNone));
  std::vector<std::shared_ptr<transport::testing::FakeAgentChannel>> channels;
  std::shared_ptr<transport::testing::FakeAgentChannel> video;
  while (!video && channels.size() < 3) {
    auto ch = agent_->Next();
    ASSERT_TRUE(ch) << ch.error().Message();
    channels.push_back(*ch);
    if ((*ch)->Role() == proto::ChannelRole::kVideo) video = *ch;
  }
  ASSERT_TRUE(video);
  std::uint64_t seq = 0;
  const auto send = [&](std::size_t packet) {
    proto::VideoFrame f;
    f.Generation = 1;
    f.Seq = f.SourceSeq = ++seq;
    f.TimestampUs = seq * 33'333;
    f.Keyframe = packet == 0;
    f.Data = base::Blob(video_->Packets[packet]);
    ASSERT_TRUE(video->Send(f));
  };
  ASSERT_TRUE(video->Send(video_->Config()));
  for (std::size_t i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(send(i));
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value();
  })) << log();

  ASSERT_TRUE(loop_->Session().Connection()->StartRecording());
  ASSERT_TRUE(stepUntil([&] { return loop_->Actions().Recording().On; }));
  fs::remove_all(folder());
  std::ofstream(folder()) << "not a folder";
  // A frame between keyframes asks for one; the keyframe opens the file.
  ASSERT_NO_FATAL_FAILURE(send(4));
  ASSERT_NO_FATAL_FAILURE(send(0));
  ASSERT_TRUE(stepUntil([&] { return !loop_->Actions().Recording().On; })) << log();
  steps(2);
  EXPECT_TRUE(loop_->Actions().Recording().Err.starts_with("Recording stopped: "))
      << loop_->Actions().Recording().Err;
  EXPECT_EQ(loop_->Session().Status().Shown(), loop_->Actions().Recording().Err);
  EXPECT_EQ(loop_->Actions().Recording().Files, 0);

  // Told once: a later text stays.
  loop_->Session().SetStatus(StatusLine::Text("Something else."));
  ASSERT_NO_FATAL_FAILURE(send(1));
  steps(5);
  EXPECT_EQ(loop_->Session().Status().Shown(), "Something else.");
}

}  // namespace
}  // namespace quarn::remote_client
