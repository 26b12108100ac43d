// The MP4 reader on files made by Debian's ffmpeg: progressive files and
// their fragmented remuxes, every sound kind the reader takes from them,
// and their video carried through the recording writer and back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/mkv/mp4_writer.h"
#include "internal/mkv/sink.h"
#include "internal/mkv/source.h"
#include "internal/presentation/mp4_reader_internal.h"
#include "internal/presentation/mp4_test_util.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::presentation {
namespace {

namespace fs = std::filesystem;

// Two seconds of a test picture (25 frames a second) and a 440 Hz tone.
const char* const kFixtureInputs =
    "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
    "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -pix_fmt yuv420p ";

// One input file to make: `Name` gives the file name and the key in MP4FixtureFiles, with "_frag"
// added for the fragmented remux, and the last two members are what the reader must report for it.
struct MP4Fixture {
  const char* Name;
  const char* Args;  // behind the inputs
  proto::Codec Video;
  const char* Sound;  // codec of the sound track
};

// Only the first entry asks for B-frames (-bf 2), so there decode and presentation order can
// differ; the libx264 and libx265 ones after it switch them off.
const MP4Fixture kMP4Fixtures[] = {
    {"h264_aac", "-c:v libx264 -bf 2 -g 12 -c:a aac", proto::Codec::kH264, "aac"},
    {"hevc_ac3", "-c:v libx265 -tag:v hvc1 -x265-params log-level=none:bframes=0 -c:a ac3",
     proto::Codec::kHEVC, "ac3"},
    {"av1_opus", "-c:v libaom-av1 -cpu-used 8 -c:a libopus -strict experimental",
     proto::Codec::kAV1, "opus"},
    {"h264_mp3", "-c:v libx264 -bf 0 -c:a libmp3lame", proto::Codec::kH264, "mp3"},
    {"h264_flac", "-c:v libx264 -bf 0 -c:a flac -strict experimental", proto::Codec::kH264, "flac"},
};

// Made once for the whole program; empty paths when ffmpeg is missing or
// failed.
struct MP4FixtureFiles {
  testkit::TempDir Dir;
  std::map<std::string, fs::path> Files;
};

// The lambda runs on the first call only, as the initialiser of a function-local static, so the
// slow encodes happen once however many tests ask. The object is not deleted, which keeps the
// returned reference valid until the program ends.
const MP4FixtureFiles& mp4Fixtures() {
  static const MP4FixtureFiles* files = [] {
    auto* f = new MP4FixtureFiles;
    if (!testing::HaveFFmpeg()) return f;
    for (const auto& fx : kMP4Fixtures) {
      const fs::path plain = f->Dir / (std::string(fx.Name) + ".mp4");
      const fs::path frag = f->Dir / (std::string(fx.Name) + "_frag.mp4");
      // The second command reads the file made by the first, so it must run after it. It copies
      // the streams without encoding again, which is why the tests can demand identical packets
      // from both. When either fails neither is stored, so a plain entry has its fragmented
      // partner.
      if (!testing::MakeWithFFmpeg(std::string(kFixtureInputs) + fx.Args, plain) ||
          !testing::MakeWithFFmpeg(
              "-i '" + plain.string() +
                  "' -c copy -movflags frag_keyframe+empty_moov+default_base_moof+delay_moov "
                  "-strict experimental",
              frag)) {
        continue;
      }
      f->Files[fx.Name] = plain;
      f->Files[std::string(fx.Name) + "_frag"] = frag;
    }
    const fs::path mpeg4 = f->Dir / "mpeg4.mp4";
    if (testing::MakeWithFFmpeg(std::string(kFixtureInputs) + "-c:v mpeg4 -an", mpeg4)) {
      f->Files["mpeg4"] = mpeg4;
    }
    return f;
  }();
  return *files;
}

fs::path mp4Fixture(const std::string& name) {
  auto it = mp4Fixtures().Files.find(name);
  return it == mp4Fixtures().Files.end() ? fs::path() : it->second;
}

// `Src` must stay declared before `R`: members are initialised in declaration order, and openMP4
// reads `Src` while `R` is set up. The reader goes on reading packets from the source, so this
// object has to outlive its use.
struct MP4FileOpened {
  explicit MP4FileOpened(const fs::path& p)
      : Src(testing::ReadAll(p)), R(openMP4(Src, Src.Size())) {}
  explicit MP4FileOpened(base::Bytes b) : Src(std::move(b)), R(openMP4(Src, Src.Size())) {}
  mkv::MemorySource Src;
  base::Result<std::unique_ptr<MP4Reader>> R;
};

// Counts the video packets with ffprobe, as a figure independent of the reader under test. No
// output gives 0, which cannot match a file with packets.
std::size_t mp4ProbedFrames(const fs::path& p) {
  const std::string out = testing::Capture(
      "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets "
      "-of csv=p=0 '" +
      p.string() + "'");
  return out.empty() ? 0 : std::stoul(out);
}

// Compares two packet lists field by field. The ASSERT leaves only this helper, so on different
// lengths no elements are compared and the calling test goes on.
void mp4SamePackets(const std::vector<mkv::Packet>& a, const std::vector<mkv::Packet>& b,
                    const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].AtMicros, b[i].AtMicros) << what << " " << i;
    EXPECT_EQ(a[i].SendAtMicros, b[i].SendAtMicros) << what << " " << i;
    EXPECT_EQ(a[i].Keyframe, b[i].Keyframe) << what << " " << i;
    EXPECT_EQ(a[i].Audio, b[i].Audio) << what << " " << i;
    // Compared as a bool, so a mismatch does not print whole payloads.
    EXPECT_TRUE(a[i].Data == b[i].Data) << what << " " << i;
  }
}

// Reads each fixture in both forms and demands the same packets from them. The plain file is held
// against the known input and ffprobe's count first, so the comparison then vouches for the
// fragmented one.
TEST(MP4FilesTest, ProgressiveAndFragmentedFilesOfFFmpeg) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  for (const auto& fx : kMP4Fixtures) {
    const fs::path plain = mp4Fixture(fx.Name);
    ASSERT_FALSE(plain.empty()) << fx.Name << ": ffmpeg could not make it";
    MP4FileOpened p(plain), f(mp4Fixture(std::string(fx.Name) + "_frag"));
    ASSERT_TRUE(p.R) << fx.Name << ": " << p.R.error().Message();
    ASSERT_TRUE(f.R) << fx.Name << " fragmented: " << f.R.error().Message();
    const VideoInfo& info = (*p.R)->Info;
    EXPECT_EQ(info.Video.Codec, fx.Video) << fx.Name;
    EXPECT_EQ(info.Video.Width, 160) << fx.Name;
    EXPECT_EQ(info.Video.Height, 120) << fx.Name;
    EXPECT_EQ(info.Rotation, 0) << fx.Name;
    EXPECT_GT(info.DurationUS, 1900000u) << fx.Name;
    ASSERT_TRUE(info.Sound) << fx.Name << ": "
                            << (info.SoundErr ? info.SoundErr->Message() : "no sound");
    EXPECT_EQ(info.Sound->Codec, fx.Sound) << fx.Name;
    ASSERT_TRUE((*f.R)->Info.Sound) << fx.Name;
    EXPECT_EQ((*f.R)->Info.Sound->Codec, fx.Sound) << fx.Name;

    auto video = testing::DrainPackets(**p.R);
    EXPECT_EQ(video.size(), mp4ProbedFrames(plain)) << fx.Name;
    ASSERT_FALSE(video.empty());
    // The reader counts presentation times from the earliest one, so the first picture lands on 0
    // even when B-frames delay it in the file.
    EXPECT_EQ(video[0].AtMicros, 0u) << fx.Name;
    EXPECT_TRUE(video[0].Keyframe) << fx.Name;
    mp4SamePackets(video, testing::DrainPackets(**f.R), std::string(fx.Name) + " video");
    auto sound = testing::DrainPackets(*info.SoundReader);
    // A loose floor: two seconds of 1024-sample AAC frames at 44100 Hz, for one, make about 86
    // packets.
    EXPECT_GT(sound.size(), 10u) << fx.Name;
    mp4SamePackets(sound, testing::DrainPackets(*(*f.R)->Info.SoundReader),
                   std::string(fx.Name) + " sound");
  }
}

TEST(MP4FilesTest, SoundOfFFmpegFiles) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  MP4FileOpened aac(mp4Fixture("h264_aac"));
  ASSERT_TRUE(aac.R) << aac.R.error().Message();
  const SoundTrack& a = *(*aac.R)->Info.Sound;
  EXPECT_EQ(a.Rate, 44100u);
  EXPECT_EQ(a.Channels, 2);  // as the entry says; the configuration says mono
  EXPECT_EQ(a.AAC.Object, 2);
  EXPECT_EQ(a.AAC.RateIndex, 4);
  EXPECT_EQ(a.AAC.Channels, 1);

  MP4FileOpened opus(mp4Fixture("av1_opus"));
  ASSERT_TRUE(opus.R) << opus.R.error().Message();
  const SoundTrack& o = *(*opus.R)->Info.Sound;
  // Opus in MP4 runs on a 48 kHz clock, whatever the 44100 Hz of the input.
  EXPECT_EQ(o.Rate, 48000u);
  // Eight bytes of magic and eleven of fixed fields.
  ASSERT_GE(o.Config.size(), 19u);
  EXPECT_EQ(std::string(o.Config.begin(), o.Config.begin() + 8), "OpusHead");

  MP4FileOpened flac(mp4Fixture("h264_flac"));
  ASSERT_TRUE(flac.R) << flac.R.error().Message();
  const SoundTrack& f = *(*flac.R)->Info.Sound;
  // The 4-byte marker, a 4-byte block header and the 34-byte STREAMINFO block.
  ASSERT_GE(f.Config.size(), 42u);
  EXPECT_EQ(std::string(f.Config.begin(), f.Config.begin() + 4), "fLaC");
}

TEST(MP4FilesTest, MPEG4PartTwoVideoIsRefused) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  ASSERT_FALSE(mp4Fixture("mpeg4").empty());
  MP4FileOpened f(mp4Fixture("mpeg4"));
  ASSERT_FALSE(f.R);
  EXPECT_EQ(f.R.error().Message(), ErrMP4Video.Message());
}

TEST(MP4FilesTest, RotationOfAnFFmpegFile) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  const fs::path rotated = mp4Fixtures().Dir / "rotated.mp4";
  ASSERT_TRUE(testing::MakeWithFFmpeg(
      "-i '" + mp4Fixture("h264_mp3").string() + "' -c copy -metadata:s:v rotate=90", rotated));
  // ffmpeg's "rotate" turns counter-clockwise: its 90 is the matrix
  // (0, -1, 1, 0), a quarter turn the other way.
  base::Bytes bytes = testing::ReadAll(rotated);
  EXPECT_EQ(MP4FileOpened(bytes).R.value()->Info.Rotation, 270);

  auto tkhd = mkv::testing::Find(bytes, "moov/trak/tkhd");
  ASSERT_TRUE(tkhd);
  // `Body` points into `bytes`, so the difference is the payload's index there; it holds while
  // `bytes` is only overwritten in place.
  const auto body = static_cast<std::size_t>(tkhd->Body.data() - bytes.data());
  ASSERT_EQ(bytes[body], 0);  // version 0: the matrix at byte 40
  // Matrix entries in 16.16 fixed point: 0x00010000 is 1 and 0xFFFF0000 is -1.
  struct {
    std::uint32_t A, B, C, D;
    std::uint16_t Want;
  } cases[] = {
      {0, 0x00010000, 0xFFFF0000, 0, 90},
      {0xFFFF0000, 0, 0, 0xFFFF0000, 180},
      {0, 0xFFFF0000, 0x00010000, 0, 270},
  };
  for (const auto& c : cases) {
    // The word at m + 8 belongs to the matrix's third column and stays as it is. Each case sets
    // the same four words, so nothing remains of the case before.
    const std::size_t m = body + 40;
    testing::SetU32(bytes, m, c.A);
    testing::SetU32(bytes, m + 4, c.B);
    testing::SetU32(bytes, m + 12, c.C);
    testing::SetU32(bytes, m + 16, c.D);
    MP4FileOpened f(bytes);
    ASSERT_TRUE(f.R);
    EXPECT_EQ((*f.R)->Info.Rotation, c.Want);
  }
}

// The parameter-set units of an Annex-B keyframe, behind their start codes.
base::Bytes mp4ParameterSets(proto::Codec codec, const base::Bytes& data) {
  base::Bytes out;
  std::size_t i = 0;
  // Only the four-byte start code counts; `data` is expected to begin with one.
  auto starts = [&](std::size_t at) {
    return at + 4 <= data.size() && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 &&
           data[at + 3] == 1;
  };
  while (i < data.size()) {
    std::size_t end = i + 4;
    while (end < data.size() && !starts(end)) ++end;
    // The unit type sits in the byte behind the start code, in the low five bits for H.264 (0x67
    // gives 7) and in bits 1 to 6 for HEVC (0x40 gives 32).
    const unsigned type =
        codec == proto::Codec::kH264 ? (data[i + 4] & 0x1F) : ((data[i + 4] >> 1) & 0x3F);
    const bool param =
        codec == proto::Codec::kH264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
    if (param) out.insert(out.end(), data.begin() + i, data.begin() + end);
    i = end;
  }
  return out;
}

TEST(MP4FilesTest, FFmpegVideoThroughTheRecordingWriterAndBack) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  struct {
    const char* Fixture;
    const char* Format;
  } cases[] = {{"h264_mp3", "h264"}, {"hevc_ac3", "hevc"}, {"av1_opus", "obu"}};
  for (const auto& c : cases) {
    MP4FileOpened in(mp4Fixture(c.Fixture));
    ASSERT_TRUE(in.R) << c.Fixture;
    const mkv::Video video = (*in.R)->Info.Video;
    auto written = testing::DrainPackets(**in.R);

    mkv::BufferSink sink;
    auto w = mkv::NewMP4Writer(sink, video);
    ASSERT_TRUE(w) << c.Fixture;
    for (const auto& p : written) ASSERT_TRUE(w->Write(p)) << c.Fixture;
    ASSERT_TRUE(w->Finalize(0));
    MP4FileOpened back(sink.Data());
    ASSERT_TRUE(back.R) << c.Fixture << ": " << back.R.error().Message();
    auto read = testing::DrainPackets(**back.R);
    ASSERT_EQ(read.size(), written.size()) << c.Fixture;

    base::Bytes stream;
    for (std::size_t i = 0; i < read.size(); ++i) {
      base::Bytes want = written[i].Data;
      if (video.Codec != proto::Codec::kAV1 && written[i].Keyframe) {
        // A keyframe is expected to come back with a second copy of its parameter sets in front,
        // besides those already inside the written packet.
        const base::Bytes params = mp4ParameterSets(video.Codec, written[i].Data);
        want.insert(want.begin(), params.begin(), params.end());
      }
      EXPECT_TRUE(read[i].Data == want) << c.Fixture << " " << i;
      EXPECT_EQ(read[i].Keyframe, written[i].Keyframe) << c.Fixture << " " << i;
      // The expected time goes through a 90 kHz clock and rounds down both ways: 40000
      // microseconds are 3600 ticks and come back as 40000.
      const std::uint64_t ticks = (written[i].AtMicros - written[0].AtMicros) * 9 / 100;
      EXPECT_EQ(read[i].AtMicros, ticks * 100 / 9) << c.Fixture << " " << i;
      // The low-overhead OBU stream marks each temporal unit.
      if (video.Codec == proto::Codec::kAV1) stream.insert(stream.end(), {0x12, 0x00});
      stream.insert(stream.end(), read[i].Data.begin(), read[i].Data.end());
    }
    const fs::path raw = mp4Fixtures().Dir / (std::string(c.Fixture) + ".raw");
    testing::WriteAll(raw, stream);
    // At this log level ffmpeg prints only errors, and these are folded into the output, so an
    // exact "status 0" means both a zero exit and a decode without complaint.
    const std::string errors =
        testing::Capture(std::string("ffmpeg -nostdin -v error -f ") + c.Format + " -i '" +
                         raw.string() + "' -f null - 2>&1; echo status $?");
    EXPECT_EQ(errors, "status 0\n") << c.Fixture;
  }
}

TEST(MP4FilesTest, CutAndDamagedFFmpegFilesGiveOnlyTheReadersTexts) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  // Plain and fragmented names, so that damage reaches both ways in which readTrack collects
  // samples.
  for (const char* name : {"h264_aac", "h264_aac_frag", "av1_opus_frag"}) {
    ASSERT_FALSE(mp4Fixture(name).empty()) << name;
    EXPECT_EQ(testing::CheckMP4Damage(testing::ReadAll(mp4Fixture(name)), 1000), "") << name;
  }
}

}  // namespace
}  // namespace quarn::presentation
