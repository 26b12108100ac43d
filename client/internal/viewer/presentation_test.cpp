#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/session_test_util.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/proto/ai_presentation.h"

namespace quarn::viewer {
namespace {

using namespace std::chrono_literals;

// A connection attached without a stand-in, so with the engine's own
// presentation sender.
class SessionPresentationTest : public testing::SessionTest {
 protected:
  std::string picture(const std::string& name, std::size_t size) {
    const std::string path = tmp_ / name;
    const base::Bytes png = presentation::testing::PNG(60, 40, size);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return path;
  }
  void answer(std::uint64_t id, const std::string& status) {
    proto::AIPresentationResult a;
    a.ID = id;
    a.Status = status;
    ASSERT_TRUE(control_->Send(a));
  }
};

TEST_F(SessionPresentationTest, APictureGoesOutOnTheControlChannelAndItsAnswersComeBack) {
  start();
  std::shared_ptr<presentation::Sender> sender = conn_->Presentation();
  ASSERT_NE(sender, nullptr);
  EXPECT_TRUE(sender->CanTranscode());
  const std::string path = picture("p.png", 40000);
  auto shown = std::async(std::launch::async,
                          [&] { return sender->Show(base::Context::Background(), path, {}); });
  std::vector<std::size_t> chunks;
  for (;;) {
    auto show = next<proto::AIPresentation>(*control_);
    ASSERT_TRUE(show);
    chunks.push_back(show->Data.size());
    ASSERT_NO_FATAL_FAILURE(answer(show->ID, "ready"));
    if (!show->More) break;
  }
  EXPECT_EQ(chunks, (std::vector<std::size_t>{16384, 16384, 7232}));
  ASSERT_NO_FATAL_FAILURE(answer(1, "shown"));
  presentation::Result r = shown.get();
  EXPECT_EQ(r.Status, "shown");
  EXPECT_EQ(r.Code, 0);

  // The session's end ends a picture still waiting.
  auto waiting = std::async(std::launch::async,
                            [&] { return sender->Show(base::Context::Background(), path, {}); });
  ASSERT_TRUE(next<proto::AIPresentation>(*control_));
  conn_->Close();
  r = waiting.get();
  EXPECT_EQ(r.Status, "disconnected");
  EXPECT_EQ(r.Code, 4);
}

// What the agent got of one played file: the "play" and the ADTS bytes of
// every "audio" in order.
struct PlayedFile {
  proto::AIPresentation Play;
  base::Bytes Sound;
  int Batches = 0;
};

TEST_F(SessionPresentationTest, FilesWithVorbisAndOpusSoundReachTheAgentAsAAC) {
  if (!presentation::testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ";
  const std::string ogg = tmp_ / "tone.ogg";
  const std::string mkv = tmp_ / "clip.mkv";
  ASSERT_TRUE(presentation::testing::MakeWithFFmpeg(tone + "-c:a libvorbis", ogg));
  ASSERT_TRUE(presentation::testing::MakeWithFFmpeg(
      "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 " + tone +
          "-pix_fmt yuv420p -c:v libx264 -g 5 -c:a libopus",
      mkv));
  // The agent here sends no video and answers no pings: the channels' read
  // limit must outlast both plays on a loaded machine.
  AttachOptions options;
  options.Limits.Read = 120s;
  start(std::move(options));
  std::shared_ptr<presentation::Sender> sender = conn_->Presentation();
  ASSERT_NE(sender, nullptr);

  std::vector<std::pair<std::string, base::Bytes>> sounds;
  for (const std::string& path : {ogg, mkv}) {
    SCOPED_TRACE(path);
    std::atomic<bool> finished{false};
    auto played = std::async(std::launch::async, [&] {
      PlayedFile out;
      for (;;) {
        auto m = control_->Receive(10s);
        if (!m) break;
        const auto* p = proto::MessageAs<proto::AIPresentation>(*m);
        if (p == nullptr) continue;
        if (p->Operation == "play") out.Play = *p;
        if (p->Operation == "play" || p->Operation == "packet") answer(p->ID, "ready");
        if (p->Operation == "audio") {
          const base::ByteView data = p->Data.View();
          out.Sound.insert(out.Sound.end(), data.begin(), data.end());
          ++out.Batches;
        }
        if (p->Operation == "end") {
          answer(p->ID, "end");
          break;
        }
      }
      finished = true;
      return out;
    });
    auto result = std::async(std::launch::async, [&] {
      presentation::Options o;
      o.Speed = 1;
      return sender->Play(base::Context::Background(), path, o);
    });
    // The playhead moves on the session's fake clock, at twice real time:
    // an answer still has half the packet deadline of real time.
    for (int i = 0; i < 10000 && !finished; ++i) {
      clock_.Advance(2ms);
      std::this_thread::sleep_for(1ms);
    }
    const PlayedFile got = played.get();
    const presentation::Result r = result.get();
    EXPECT_EQ(r.Status, "end");
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(got.Play.Audio, "aac");
    ASSERT_GT(got.Batches, 0);
    sounds.emplace_back(path, got.Sound);
  }
  // Checked once both have played.
  for (const auto& [path, sound] : sounds) {
    SCOPED_TRACE(path);
    const std::string aac = tmp_ / "sound.aac";
    presentation::testing::WriteAll(aac, sound);
    EXPECT_EQ(presentation::testing::Capture("ffmpeg -nostdin -v error -f aac -i '" + aac +
                                             "' -f null - 2>&1 && echo ok"),
              "ok\n");
    const std::string seconds = presentation::testing::Capture(
        "ffprobe -v error -f aac -count_packets -show_entries stream=nb_read_packets,sample_rate "
        "-of csv=p=0 '" +
        aac + "'");
    // Frames of 1024 samples: the count times the frame's length. Beyond
    // the 2 s come the encoder's priming frame and what the Vorbis and Opus
    // decoders give before and after the container's trim points (Opus's
    // pre-skip, Vorbis's last block), which raw packets do not carry.
    const auto comma = seconds.find(',');
    ASSERT_NE(comma, std::string::npos) << seconds;
    const double rate = std::stod(seconds.substr(0, comma));
    const double frames = std::stod(seconds.substr(comma + 1));
    const double frame = 1024 / rate;
    EXPECT_GE(frames * frame, 2.0) << seconds;
    EXPECT_LE(frames * frame, 2.0 + 3 * frame) << seconds;
  }
}

}  // namespace
}  // namespace quarn::viewer
