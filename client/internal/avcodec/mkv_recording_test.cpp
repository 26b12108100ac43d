// Recordings written by the Matroska writer from streams encoded here, read
// back by FFmpeg's ffprobe: codec, size, packets, keyframes and duration,
// and a seek to the middle through the Cues.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/internal/avcodec/streams_test_util.h"
#include "internal/mkv/mkv_writer.h"
#include "internal/testkit/ffprobe.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::avcodec {
namespace {

// An AV1 packet without its sequence header OBU (OBUs with size fields).
base::Bytes withoutSequenceHeader(const base::Bytes& packet) {
  // Walks the packet one OBU at a time and copies all but type 1, the sequence header. The type
  // sits in bits 3 to 6 of the header byte, so 0x0A gives 1; bit 2 announces an extension byte,
  // which p steps over. The size field must be present in every OBU, because the walk reads one
  // without testing its flag.
  base::Bytes out;
  std::size_t at = 0;
  while (at < packet.size()) {
    const std::uint8_t header = packet[at];
    std::size_t p = at + 1 + ((header & 0x04) != 0 ? 1 : 0);
    std::uint64_t size = 0;
    // The size is LEB128, seven bits a byte with the lowest first: 0xAC 0x02 gives 44 + (2 << 7) =
    // 300. It counts the payload only, so the OBU ends at p + size.
    for (int shift = 0; p < packet.size(); shift += 7) {
      const std::uint8_t b = packet[p++];
      size |= std::uint64_t{b & 0x7FU} << shift;
      if ((b & 0x80) == 0) break;
    }
    const std::size_t end = std::min<std::size_t>(packet.size(), p + size);
    if (((header >> 3) & 0x0F) != 1)
      out.insert(out.end(), packet.begin() + at, packet.begin() + end);
    at = end;
  }
  return out;
}

// Encodes ten frames per codec, writes them twice in a row as one recording and compares what
// ffprobe reports with the packets handed to the writer. A codec with no usable encoder is logged
// and passed over, so the others still run.
TEST(MKVRecording, FFprobeReadsWhatWasWritten) {
  if (!testkit::HaveFFprobe())
    GTEST_SKIP() << "ffprobe is not installed (scripts/setup adds ffmpeg)";
  struct Case {
    std::string Codec;
    proto::Codec Wire;
  };
  const std::vector<Case> cases = {
      {"h264", proto::Codec::kH264}, {"hevc", proto::Codec::kHEVC}, {"av1", proto::Codec::kAV1}};
  constexpr int kRun = 10;
  // Times begin at 5 s, not zero. The second run's keyframe falls at 5000000 + 10 * 33333 =
  // 5333330 microseconds, the figure that the seek below relies on.
  constexpr std::uint64_t kStart = 5000000;
  constexpr std::uint64_t kFrameMicros = 33333;
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Codec);
    auto spec = testing::Spec(c.Codec, kRun);
    spec.Width = 96;
    spec.Height = 64;
    auto encoded = testing::Encode(spec);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
    if (!encoded->Unavailable.empty()) {
      GTEST_LOG_(INFO) << c.Codec << " skipped: " << encoded->Unavailable;
      continue;
    }
    // Two runs of the same stream, each from a keyframe: two clusters with
    // cues. The second AV1 keyframe comes without its sequence header.
    std::vector<mkv::Packet> packets;
    for (int run = 0; run < 2; ++run) {
      for (int i = 0; i < kRun; ++i) {
        base::Bytes data = encoded->Packets[static_cast<std::size_t>(i)];
        if (run == 1 && i == 0 && c.Wire == proto::Codec::kAV1) {
          data = withoutSequenceHeader(data);
          // Proves that a header was really removed; otherwise the case would quietly repeat the
          // first run.
          ASSERT_LT(data.size(), encoded->Packets[0].size());
        }
        packets.push_back(mkv::Packet{.AtMicros = kStart + (run * kRun + i) * kFrameMicros,
                                      .Keyframe = i == 0,
                                      .Data = std::move(data)});
      }
    }
    const std::string path = (dir / (c.Codec + ".mkv")).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    mkv::FileSink sink(fd);
    mkv::Writer writer =
        mkv::NewWriter(sink, mkv::Video{.Codec = c.Wire, .Width = 96, .Height = 64, .FPS = 30});
    for (const auto& p : packets) {
      auto st = writer.Write(p);
      ASSERT_TRUE(st) << st.error().Message();
    }
    // One frame period after the last packet's time: 5666660 microseconds.
    const std::uint64_t end = kStart + 2 * kRun * kFrameMicros;
    ASSERT_TRUE(writer.Finalize(end));
    ASSERT_TRUE(sink.Close());

    auto stream = testkit::FFprobeValues(
        "-count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames:format=duration",
        path);
    EXPECT_EQ(stream["error"], "");
    EXPECT_EQ(stream["codec_name"], c.Codec);
    EXPECT_EQ(stream["width"], "96");
    EXPECT_EQ(stream["height"], "64");
    EXPECT_EQ(stream["nb_read_frames"], std::to_string(2 * kRun));
    // The expected duration counts from time zero, not from the first packet, and is cut to whole
    // milliseconds: 5666660 / 1000 = 5666, or 5.666 s.
    EXPECT_NEAR(std::atof(stream["duration"].c_str()), static_cast<double>(end / 1000) / 1000,
                0.0015);

    const auto flags =
        testkit::FFprobeLines("-select_streams v:0 -show_entries packet=flags -of csv=p=0", path);
    // Equal counts are asserted first because the loop pairs flags and packets by index.
    ASSERT_EQ(flags.size(), packets.size());
    for (std::size_t i = 0; i < flags.size(); ++i) {
      EXPECT_EQ(flags[i].starts_with("K"), packets[i].Keyframe) << i << " " << flags[i];
    }

    // A seek to the middle lands on the second run's keyframe.
    const auto seek = testkit::FFprobeLines(
        "-select_streams v:0 -read_intervals 5.45%+#1 -show_entries packet=pts_time,flags "
        "-of csv=p=0",
        path);
    // The interval starts at 5.45 s, between frames at 5.433 and 5.467 s, and asks for one packet.
    // Getting 5.333 with a K flag means that the reader went back to the second run's keyframe,
    // neither to the start of the file nor to a frame that cannot be decoded alone.
    ASSERT_EQ(seek.size(), 1U);
    EXPECT_EQ(seek[0].substr(0, 5), "5.333") << seek[0];
    EXPECT_NE(seek[0].find(",K"), std::string::npos) << seek[0];
  }
}

}  // namespace
}  // namespace quarn::avcodec
