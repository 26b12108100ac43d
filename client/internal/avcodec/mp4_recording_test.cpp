// Recordings written by the MP4 writer from streams encoded here, read back by
// FFmpeg's ffprobe: the file must say the codec, size, frame count and
// duration, and every frame must decode.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "client/internal/avcodec/streams_test_util.h"
#include "internal/mkv/mp4_writer.h"
#include "internal/testkit/ffprobe.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::avcodec {
namespace {

// Encodes ten frames per codec, writes them as MP4 and compares ffprobe's findings with the input.
// Unlike the Matroska test it has a single run, with one keyframe at the start. A codec without a
// usable encoder is logged and skipped.
TEST(MP4Recording, FFprobeReadsWhatWasWritten) {
  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  struct Case {
    std::string Codec;
    proto::Codec Wire;
    std::string Probed;
  };
  const std::vector<Case> cases = {
      {"h264", proto::Codec::kH264, "h264"},
      {"hevc", proto::Codec::kHEVC, "hevc"},
      {"av1", proto::Codec::kAV1, "av1"},
  };
  constexpr int kFrames = 10;
  constexpr std::uint64_t kFrameMicros = 33333;
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Codec);
    auto spec = testing::Spec(c.Codec, kFrames);
    spec.Width = 96;
    spec.Height = 64;
    auto encoded = testing::Encode(spec);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
    if (!encoded->Unavailable.empty()) {
      GTEST_LOG_(INFO) << c.Codec << " skipped: " << encoded->Unavailable;
      continue;
    }
    const std::string path = (dir / (c.Codec + ".mp4")).string();
    // O_EXCL makes the open fail if the path exists, so the probe cannot read an older file; the
    // codec in the name keeps the cases apart.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    mkv::FileSink sink(fd);
    auto writer =
        mkv::NewMP4Writer(sink, mkv::Video{.Codec = c.Wire, .Width = 96, .Height = 64, .FPS = 30});
    // Creating this writer can fail, so the result is checked before it is dereferenced.
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < kFrames; ++i) {
      auto st = writer->Write(mkv::Packet{.AtMicros = 5000000 + i * kFrameMicros,
                                          .Keyframe = i == 0,
                                          .Data = encoded->Packets[static_cast<std::size_t>(i)]});
      ASSERT_TRUE(st) << i << ": " << st.error().Message();
    }
    // The end lies one frame period after the last packet, at 5333330 microseconds, which gives
    // the last frame a length too.
    ASSERT_TRUE(writer->Finalize(5000000 + kFrames * kFrameMicros));
    ASSERT_TRUE(sink.Close());

    auto probed = testkit::FFprobeValues(
        "-count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_frames,nb_read_frames,duration",
        path);
    EXPECT_EQ(probed["error"], "");
    EXPECT_EQ(probed["codec_name"], c.Probed);
    EXPECT_EQ(probed["width"], "96");
    EXPECT_EQ(probed["height"], "64");
    EXPECT_EQ(probed["nb_frames"], std::to_string(kFrames));
    // nb_frames is the count the file declares, while nb_read_frames comes from decoding under
    // -count_frames; a frame that is listed but does not decode would separate them.
    EXPECT_EQ(probed["nb_read_frames"], std::to_string(kFrames));
    // The 5 s starting offset must not count here: ten periods of 33333 microseconds make 0.33333
    // s, against 10 / 30.
    EXPECT_NEAR(std::atof(probed["duration"].c_str()), kFrames / 30.0, 0.002);
  }
}

}  // namespace
}  // namespace quarn::avcodec
