/*
 * Checks how a Reader opens a recording, picks its tracks, seeks by cues and hands out packets, on
 * two kinds of input. One fixture has ffmpeg encode short clips and compares the reader with
 * ffprobe and ffmpeg's decoder. The other tests lay out small files with MatroskaBuilder, often by
 * changing one part of mkvPlainFile, so exact times and errors are known. Both kinds turn packets
 * into short strings with mkvDrain and feed cut or bit-flipped files to mkvReadDamaged. A Reader
 * carries a position: Open leaves it at the earliest cue, Next moves it on and Seek sets it anew,
 * even after the end.
 */
#include "internal/mkv/matroska_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/mkv/codec_config.h"
#include "internal/mkv/codec_config_internal.h"
#include "internal/mkv/matroska_test_util.h"
#include "internal/mkv/mkv_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::mkv {
namespace {

using ::testing::ElementsAre;
using namespace testing;  // the folder's own test builders

// Output of a shell command and whether it succeeded.
std::pair<std::string, bool> runCommand(const std::string& command) {
  std::string out;
  // Error output is folded into the result, since decodes() takes any text at all as a failure.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", false};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // pclose waits for the command and returns its status, so a nonzero exit gives false along with
  // whatever was printed.
  return {out, ::pclose(pipe) == 0};
}

bool mkvHaveFFmpeg() {
  return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0;
}

// A file that can't be opened gives empty bytes, not an error.
base::Bytes mkvReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "v<at>k" / "v<at>" / "s<at>:<size>" for every packet to the end.
std::vector<std::string> mkvDrain(PacketReader& r, std::vector<Packet>* packets = nullptr) {
  std::vector<std::string> out;
  // The bound turns a reader that never reports its end into a test failure instead of a hang.
  for (int i = 0; i < 100000; ++i) {
    auto p = r.Next();
    if (!p) {
      // The error becomes the last entry, so a comparison with the expected list fails and shows
      // the message.
      out.push_back("error " + p.error().Message());
      return out;
    }
    // A result that holds an empty optional is the regular end, as opposed to an error.
    if (!*p) return out;
    EXPECT_EQ((*p)->SendAtMicros, (*p)->AtMicros);
    if ((*p)->Audio) {
      EXPECT_TRUE((*p)->Keyframe);
      out.push_back("s" + std::to_string((*p)->AtMicros) + ":" + std::to_string((*p)->Data.size()));
    } else {
      out.push_back("v" + std::to_string((*p)->AtMicros) + ((*p)->Keyframe ? "k" : ""));
    }
    // Moving must come last, because the lines above still read the packet's time and size.
    if (packets != nullptr) packets->push_back(std::move(**p));
  }
  ADD_FAILURE() << "no end";
  return out;
}

// --- Files made by ffmpeg --------------------------------------------------

class MatroskaFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (!mkvHaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  }
  std::filesystem::path make(const std::string& name, const std::string& codecs) {
    const auto path = dir_ / name;
    // Two seconds at 25 frames a second make 50 pictures, and -g 10 puts a keyframe at least every
    // 10 of them, so there are several places to seek to.
    const auto [out, ok] = runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=2 "
        "-f lavfi -i sine=sample_rate=48000:duration=2 -g 10 -pix_fmt yuv420p -shortest " +
        codecs + " '" + path.string() + "'");
    EXPECT_TRUE(ok) << out;
    return path;
  }
  // ffprobe's times (microseconds) of the file's sound packets.
  static std::vector<std::uint64_t> soundTimes(const std::filesystem::path& path) {
    const auto [out, ok] = runCommand(
        "ffprobe -v error -select_streams a -show_entries packet=pts_time "
        "-of csv=p=0 '" +
        path.string() + "'");
    std::vector<std::uint64_t> times;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Times below zero are left out: they have no unsigned value, and converting a negative
      // double to one is undefined.
      if (line.empty() || line[0] == '-') continue;
      // Adding 0.5 rounds to the nearest microsecond. A plain cast would turn a product such as
      // 20999.9999 into 20999 instead of 21000.
      times.push_back(static_cast<std::uint64_t>(std::stod(line) * 1e6 + 0.5));
    }
    return times;
  }
  // Whether ffmpeg decodes the stream without a word.
  void decodes(const base::Bytes& stream, const std::string& format) {
    const auto path = dir_ / ("stream." + format);
    // The stream is a temporary that closes at the end of this statement, so the data is on disk
    // before ffmpeg opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    const auto [out, ok] = runCommand("ffmpeg -nostdin -v error -f " + format + " -i '" +
                                      path.string() + "' -f null -");
    // At this log level ffmpeg prints only errors and may still exit with 0 after some of them, so
    // silence is required too.
    EXPECT_TRUE(ok && out.empty()) << format << ": " << out;
  }

  testkit::TempDir dir_;
};

TEST_F(MatroskaFilesTest, FilesOfEachCodecReadAsDecodableWirePackets) {
  struct Case {
    std::string Name;
    std::string Codecs;
    proto::Codec Codec;
    std::string Format;  // of the wire stream for ffmpeg
    std::string SoundID;
  };
  const std::vector<Case> cases = {
      {"h264.mkv", "-c:v libx264 -c:a aac", proto::Codec::kH264, "h264", "A_AAC"},
      {"hevc.mkv", "-c:v libx265 -x265-params log-level=error -c:a libopus", proto::Codec::kHEVC,
       "hevc", "A_OPUS"},
      {"av1.webm", "-c:v libaom-av1 -cpu-used 8 -c:a libopus", proto::Codec::kAV1, "obu", "A_OPUS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto path = make(c.Name, c.Codecs);
    auto file = File::Open(path);
    ASSERT_TRUE(file);
    // The reader works on the open file by reference. The file is declared first and is therefore
    // destroyed after the reader.
    auto r = Reader::Open(**file, (*file)->Stat()->Size);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Video.Codec, c.Codec);
    EXPECT_EQ((*r)->Video.Width, 64);
    EXPECT_EQ((*r)->Video.Height, 48);
    ASSERT_TRUE((*r)->Audio);
    EXPECT_EQ((*r)->Audio->CodecID, c.SoundID);
    EXPECT_EQ((*r)->Audio->Rate, 48000u);
    const auto [duration, ok] = runCommand(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path.string() + "'");
    EXPECT_EQ((*r)->DurationUS, static_cast<std::uint64_t>(std::stod(duration) * 1e6 + 0.5));

    std::vector<Packet> packets;
    // The strings aren't needed here. An early error would still show, as too few pictures in the
    // count below.
    mkvDrain(**r, &packets);
    base::Bytes stream;
    std::vector<std::uint64_t> sound;
    std::size_t video = 0;
    for (const Packet& p : packets) {
      if (p.Audio) {
        sound.push_back(p.AtMicros);
        continue;
      }
      if (video++ == 0) {
        EXPECT_TRUE(p.Keyframe);
      }
      if (p.Keyframe && c.Codec == proto::Codec::kH264) {
        // The parameter sets lead every keyframe, in Annex-B form.
        ASSERT_GE(p.Data.size(), 5u);
        // After the four-byte start code comes the NAL unit's header: the low five bits of 0x67
        // are 7, the type of a sequence parameter set.
        EXPECT_EQ(base::Bytes(p.Data.begin(), p.Data.begin() + 5), (base::Bytes{0, 0, 0, 1, 0x67}));
      }
      // An OBU stream file separates temporal units with delimiters, which
      // the wire form leaves out.
      if (c.Codec == proto::Codec::kAV1) stream.insert(stream.end(), {0x12, 0x00});
      stream.insert(stream.end(), p.Data.begin(), p.Data.end());
    }
    // 25 frames a second for 2 seconds.
    EXPECT_EQ(video, 50u);
    // ffprobe moves Opus back by its codec delay; AAC's times are the file's.
    const auto probed = soundTimes(path);
    if (c.SoundID == "A_AAC") {
      EXPECT_EQ(sound, probed);
    } else {
      // soundTimes drops the packets that the shift moves below zero, so only the counts are
      // compared, with one packet of leeway.
      EXPECT_NEAR(static_cast<double>(sound.size()), static_cast<double>(probed.size()), 1);
    }
    decodes(stream, c.Format);
  }
}

TEST_F(MatroskaFilesTest, SeeksLandOnACueAndReadOnFromIt) {
  const auto path = make("seek.mkv", "-c:v libx264 -c:a aac");
  const base::Bytes bytes = mkvReadFile(path);
  MemorySource src(bytes);
  auto r = Reader::Open(src, bytes.size());
  ASSERT_TRUE(r) << r.error().Message();
  const auto all = mkvDrain(**r);
  // A time inside the file, its start, and the largest value there is, which must land on the last
  // cue rather than overflow.
  for (std::uint64_t target : {std::uint64_t{1200000}, std::uint64_t{0}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(target);
    auto at = (*r)->Seek(target);
    ASSERT_TRUE(at);
    if (target != ~std::uint64_t{0}) {
      // Seek answers with the last cue at or before the target. For target 0 there may be none,
      // and then the first cue counts, which may lie up to 21000 microseconds in.
      EXPECT_LE(*at, std::max<std::uint64_t>(target, 21000));
    }
    const auto rest = mkvDrain(**r);
    ASSERT_FALSE(rest.empty());
    // The packets from the cue's Cluster on are the file's own, to its end.
    ASSERT_LE(rest.size(), all.size());
    // The size check above keeps the start of the compared tail from falling before the beginning
    // of the full list.
    EXPECT_TRUE(
        std::equal(rest.begin(), rest.end(), all.end() - static_cast<std::ptrdiff_t>(rest.size())));
    const auto first_video =
        std::find_if(rest.begin(), rest.end(), [](const std::string& s) { return s[0] == 'v'; });
    ASSERT_NE(first_video, rest.end());
    // Sound may come first in the Cluster, but the first picture after a seek must be a keyframe
    // at the very time Seek returned.
    EXPECT_EQ(*first_video, "v" + std::to_string(*at) + "k");
  }
}

// Every error a damaged file may give: the reader's, the configuration's,
// or a short read.
bool mkvDamageError(const base::Error& e) {
  return base::Is(e, ErrInvalidRecording) || base::Is(e, ErrInvalidConfig) ||
         base::Is(e, ErrMissingAV1Sequence) || base::Is(e, base::ErrUnexpectedEOF);
}

// Opens, seeks and reads to the end, or fails with one of those errors.
void mkvReadDamaged(const base::Bytes& bytes) {
  MemorySource src(bytes);
  auto r = Reader::Open(src, bytes.size());
  if (!r) {
    EXPECT_TRUE(mkvDamageError(r.error())) << r.error().Message();
    return;
  }
  for (std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1500000}}) {
    auto at = (*r)->Seek(target);
    if (!at) {
      EXPECT_TRUE(mkvDamageError(at.error())) << at.error().Message();
      // A failed seek doesn't end the check: the next target is tried on the same reader.
      continue;
    }
    // Damage may yield any number of packets, so running into this bound is no failure. It only
    // limits the time spent on one file.
    for (int i = 0; i < 5000; ++i) {
      auto p = (*r)->Next();
      if (!p) {
        EXPECT_TRUE(mkvDamageError(p.error())) << p.error().Message();
        break;
      }
      if (!*p) break;
    }
  }
}

TEST_F(MatroskaFilesTest, DamagedFilesNeverCrash) {
  const base::Bytes file = mkvReadFile(make("damaged.mkv", "-c:v libx264 -c:a aac"));
  // Every length through the headers, then a stride through the Clusters.
  std::size_t first_cluster = 0;
  // Looks for the four bytes of a Cluster's identifier. Writing the test as i + 4 <= size avoids
  // the wrap-around that size - 4 would have on a very short file. If nothing is found,
  // first_cluster stays 0.
  for (std::size_t i = 0; i + 4 <= file.size(); ++i) {
    if (file[i] == 0x1F && file[i + 1] == 0x43 && file[i + 2] == 0xB6 && file[i + 3] == 0x75) {
      first_cluster = i;
      break;
    }
  }
  // The step is 1 until 64 bytes into the first Cluster, then 61. With the Cluster at 1000, the
  // lengths run 0, 1, 2 up to 1064 and go on with 1125 and 1186.
  for (std::size_t n = 0; n <= file.size(); n += n < first_cluster + 64 ? 1 : 61) {
    mkvReadDamaged(base::Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 rng(9);
  for (int i = 0; i < 500; ++i) {
    // Each round starts from the intact file, so exactly one bit is wrong at a time.
    base::Bytes flipped = file;
    flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
    mkvReadDamaged(flipped);
  }
}

// --- Files of our own ------------------------------------------------------

constexpr std::uint64_t kMkvVideoTrack = 1;
constexpr std::uint64_t kMkvSoundTrack = 2;

base::Bytes mkvH264Record() { return *makeConfig(proto::Codec::kH264, H264Keyframe()); }
base::Bytes mkvVideoSample() {
  const base::Bytes idr = H264IDR();
  // A sample is the picture's NAL unit behind a four-byte big-endian length. Only the lowest
  // length byte is filled in, so H264IDR() must stay below 256 bytes.
  return Join({{0, 0, 0, static_cast<std::uint8_t>(idr.size())}, idr});
}
TrackSpec mkvVideoTrack(std::uint64_t number = kMkvVideoTrack) {
  return {1, number, "V_MPEG4/ISO/AVC", mkvH264Record(), 64, 48};
}
// The leading 2 is the track type, for which TrackEntry writes rate and channels instead of a
// picture size. Tests pass a rate of 0 or 256 channels to get tracks the reader must pass over.
TrackSpec mkvSoundTrack(std::uint64_t number = kMkvSoundTrack, double rate = 48000,
                        std::uint64_t channels = 2) {
  return {2, number, "A_OPUS", {1, 2, 3}, 0, 0, rate, channels};
}
base::Bytes mkvTracks(std::initializer_list<TrackSpec> entries) {
  std::vector<base::Bytes> parts;
  for (const auto& t : entries) parts.push_back(TrackEntry(t));
  return Element(0x1654AE6B, Join(parts));
}
// An unset value leaves its element out, which differs from passing 0: Uint writes 0 as an element
// without data, while Float always writes 8 bytes.
base::Bytes mkvInfo(std::optional<std::uint64_t> scale, std::optional<double> duration) {
  std::vector<base::Bytes> parts;
  if (scale) parts.push_back(Uint(0x2AD7B1, *scale));
  if (duration) parts.push_back(Float(0x4489, *duration));
  return Element(0x1549A966, Join(parts));
}
// Flag 0x80 marks the block as a keyframe.
base::Bytes mkvKey(std::int16_t relative) {
  return SimpleBlock(kMkvVideoTrack, relative, 0x80, mkvVideoSample());
}
// The payload is the same as in mkvKey, so only the missing flag tells the two apart. The tests
// rely on the reader going by the flag and not by the picture data.
base::Bytes mkvDelta(std::int16_t relative) {
  return SimpleBlock(kMkvVideoTrack, relative, 0, mkvVideoSample());
}
// mkvDrain prints the size of sound packets, so different sizes tell them apart.
base::Bytes mkvSound(std::int16_t relative, std::size_t size = 3) {
  return SimpleBlock(kMkvSoundTrack, relative, 0x80, base::Bytes(size, 0x55));
}

// n Void elements of no data.
base::Bytes voids(std::size_t n) {
  base::Bytes out;
  out.reserve(2 * n);
  // Each Void takes two bytes, its identifier and a size field of 0x80, which stands for length 0.
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), {0xEC, 0x80});
  return out;
}

// Three Clusters at 0, 1 s and 2 s (1 ms ticks), a cue on each.
MatroskaBuilder mkvPlainFile() {
  MatroskaBuilder b;
  // Tests replace parts by index: Head[0] must stay the Info and Head[1] the Tracks.
  b.Head = {mkvInfo(1000000, 3000.0), mkvTracks({mkvVideoTrack(), mkvSoundTrack()})};
  b.Clusters = {Cluster(0, {mkvKey(0), mkvSound(10), mkvDelta(40)}),
                Cluster(1000, {mkvKey(0), mkvSound(5), mkvDelta(40)}),
                Cluster(2000, {mkvKey(0), mkvDelta(40)})};
  // Each point gives a time in ticks and the index of a Cluster, from which Build works out the
  // position.
  b.Points = {{0, 0}, {1000, 1}, {2000, 2}};
  return b;
}

// Gives "opened" on success, so that a table of cases can hold both outcomes in one column.
std::string mkvOpenError(const base::Bytes& file) {
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  return r ? "opened" : r.error().Message();
}

TEST(MatroskaReaderTest, ReadsSeeksAndKeepsTheEnd) {
  const base::Bytes file = mkvPlainFile().Build();
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->DurationUS, 3000000u);
  EXPECT_EQ((*r)->Video.VisibleWidth, 64);
  EXPECT_THAT(mkvDrain(**r), ElementsAre("v0k", "s10000:3", "v40000", "v1000000k", "s1005000:3",
                                         "v1040000", "v2000000k", "v2040000"));
  // The end is lasting: further calls report it again and don't fail.
  for (int i = 0; i < 2; ++i) EXPECT_EQ((*r)->Next().value(), std::nullopt);
  struct Case {
    std::uint64_t Target;
    std::uint64_t Cue;
  };
  // Shows the edges of the search: 999999 is one microsecond short of the second cue and falls
  // back to 0, while 2000000 matches its cue exactly.
  for (const Case& c : {Case{1200000, 1000000}, Case{999999, 0}, Case{2000000, 2000000},
                        Case{~std::uint64_t{0}, 2000000}}) {
    auto at = (*r)->Seek(c.Target);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, c.Cue) << c.Target;
    auto next = (*r)->Next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->AtMicros, c.Cue) << c.Target;
  }
  // Before the first cue: the first cue.
  MatroskaBuilder later = mkvPlainFile();
  later.Points = {{1000, 1}, {2000, 2}};
  const base::Bytes later_file = later.Build();
  MemorySource later_src(later_file);
  auto lr = Reader::Open(later_src, later_file.size());
  ASSERT_TRUE(lr);
  EXPECT_EQ((*lr)->Seek(0).value(), 1000000u);
}

TEST(MatroskaReaderTest, CuesAreSortedByTimeKeepingTheFileOrderOfEqualTimes) {
  MatroskaBuilder b = mkvPlainFile();
  // Sorted by time, the points lead to Clusters 1, 0, 2 and 2. An unstable sort could swap the two
  // at tick 1000, and the seek below would then land in Cluster 0.
  b.Points = {{2000, 2}, {1000, 0}, {0, 1}, {1000, 2}};
  const base::Bytes file = b.Build();
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r) << r.error().Message();
  // Opened at the cue of time 0, which points at the second Cluster.
  EXPECT_EQ((*r)->Next().value()->AtMicros, 1000000u);
  // Of the two cues at 1 s the later one in the file is the last.
  EXPECT_EQ((*r)->Seek(1500000).value(), 1000000u);
  // Seek returned the cue's own time, 1 s, although the Cluster it points at starts at 2 s.
  EXPECT_EQ((*r)->Next().value()->AtMicros, 2000000u);
}

TEST(MatroskaReaderTest, StructuresItRefuses) {
  const std::string refused = "mkv: invalid or unsupported recording";
  struct Case {
    std::string Name;
    std::function<void(MatroskaBuilder&)> Edit;
    std::string Want;
  };
  // For the header sizes: DocType is 2 bytes of identifier, 1 of size and 8 of text, and the
  // Void's head is 1 and 2 bytes. So 11 + 3 + 1010 gives 1024, the largest size accepted, and one
  // more byte is refused.
  const std::vector<Case> cases = {
      {"plain", [](MatroskaBuilder&) {}, "opened"},
      // DocType takes 11 bytes, the Void's head 3.
      {"EBML header of 1025 bytes", [](MatroskaBuilder& b) { b.HeaderPadding = 1011; }, refused},
      {"EBML header of 1024 bytes", [](MatroskaBuilder& b) { b.HeaderPadding = 1010; }, "opened"},
      {"DocType Matroska", [](MatroskaBuilder& b) { b.DocType = "Matroska"; }, refused},
      {"DocType webm with a blank", [](MatroskaBuilder& b) { b.DocType = "webm "; }, refused},
      {"DocType webm", [](MatroskaBuilder& b) { b.DocType = "webm"; }, "opened"},
      {"no Cues", [](MatroskaBuilder& b) { b.WithCues = false; }, refused},
      {"every cue skipped",
       [](MatroskaBuilder& b) {
         // With both points skipped no cue is left, and Open refuses the file just as it does one
         // without Cues.
         b.Points = {{0, std::nullopt, 0}, {5, 1, 0, 9}};  // position 0; another track
       },
       refused},
      {"no Cluster",
       [](MatroskaBuilder& b) {
         b.Clusters.clear();
         // The point needs a raw position, because Build looks Cluster indexes up with a checked
         // access that would throw now that the list is empty. Position 1 avoids 0, which is
         // skipped for another reason.
         b.Points = {{0, std::nullopt, 1}};
       },
       refused},
      {"a Cluster of unknown size at the end",
       [](MatroskaBuilder& b) { b.Tail = {UnknownSize(0x1F43B675, Uint(0xE7, 3000))}; }, refused},
      {"Segment of unknown size", [](MatroskaBuilder& b) { b.SegmentUnknown = true; }, "opened"},
      // Millions of empty elements would take minutes to walk.
      {"a Segment of a million empty elements",
       [](MatroskaBuilder& b) { b.Tail = {voids(std::size_t{1} << 20)}; }, refused},
      {"a Segment of a thousand empty elements", [](MatroskaBuilder& b) { b.Tail = {voids(1000)}; },
       "opened"},
      {"TimecodeScale 0", [](MatroskaBuilder& b) { b.Head[0] = mkvInfo(0, 3000.0); }, refused},
      {"TimecodeScale above a second",
       [](MatroskaBuilder& b) { b.Head[0] = mkvInfo(1000000001, 3000.0); }, refused},
      {"TimecodeScale of a second",
       [](MatroskaBuilder& b) { b.Head[0] = mkvInfo(1000000000, 3.0); }, "opened"},
      {"no video track", [](MatroskaBuilder& b) { b.Head[1] = mkvTracks({mkvSoundTrack()}); },
       refused},
      {"video of 8193 pixels",
       [](MatroskaBuilder& b) {
         TrackSpec wide = mkvVideoTrack();
         wide.Width = 8193;
         b.Head[1] = mkvTracks({wide});
       },
       refused},
      {"VP9 video",
       [](MatroskaBuilder& b) {
         TrackSpec vp9 = mkvVideoTrack();
         // Codec errors keep their own message, so this case and the next expect a different text
         // from the structural ones.
         vp9.CodecID = "V_VP9";
         b.Head[1] = mkvTracks({vp9});
       },
       "mkv: invalid codec configuration"},
      {"a broken avcC",
       [](MatroskaBuilder& b) {
         TrackSpec broken = mkvVideoTrack();
         // Six bytes reach only as far as the record's count of sequence parameter sets, and the
         // sets themselves are cut off.
         broken.Private.resize(6);
         b.Head[1] = mkvTracks({broken});
       },
       "mkv: invalid codec configuration"},
  };
  for (const Case& c : cases) {
    // Every case edits a fresh copy, so no change carries over to the next.
    MatroskaBuilder b = mkvPlainFile();
    c.Edit(b);
    EXPECT_EQ(mkvOpenError(b.Build()), c.Want) << c.Name;
  }
}

TEST(MatroskaReaderTest, TimesAndDurations) {
  struct Case {
    std::optional<std::uint64_t> Scale;
    std::optional<double> Duration;
    std::uint64_t DurationUS;
    std::uint64_t SecondCluster;  // time of the second Cluster's keyframe
  };
  // Without a scale a tick is 1 ms. With 500000 ns a tick is half that: 4000 ticks last 2 s, and
  // the Cluster at tick 1000 starts at 0.5 s. A missing, zero or negative Duration reads as 0.
  for (const Case& c : {Case{std::nullopt, 2500.0, 2500000, 1000000},  // 1 ms ticks
                        Case{1000000, std::nullopt, 0, 1000000}, Case{1000000, 0.0, 0, 1000000},
                        Case{1000000, -5.0, 0, 1000000}, Case{500000, 4000.0, 2000000, 500000}}) {
    MatroskaBuilder b = mkvPlainFile();
    b.Head[0] = mkvInfo(c.Scale, c.Duration);
    const base::Bytes file = b.Build();
    MemorySource src(file);
    auto r = Reader::Open(src, file.size());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->DurationUS, c.DurationUS);
    // The target works only if cue times are scaled like Cluster times, since both are stored in
    // ticks.
    ASSERT_TRUE((*r)->Seek(c.SecondCluster));
    EXPECT_EQ((*r)->Next().value()->AtMicros, c.SecondCluster);
  }
}

TEST(MatroskaReaderTest, CuesBeforeTracksAndRepeatedInfo) {
  // A cue naming another track is skipped only once the video track is
  // known.
  for (const bool cues_first : {false, true}) {
    MatroskaBuilder b = mkvPlainFile();
    b.CuesFirst = cues_first;
    // The single cue names track 9, which isn't the video track. Read before the Tracks it is kept
    // and the file opens; read after them it is dropped and no cue remains.
    b.Points = {{0, 0, 0, 9}};
    EXPECT_EQ(mkvOpenError(b.Build()),
              cues_first ? "opened" : "mkv: invalid or unsupported recording")
        << cues_first;
  }
  // Of several Info elements the last value wins.
  MatroskaBuilder b = mkvPlainFile();
  b.Head.push_back(mkvInfo(500000, 4000.0));
  const base::Bytes file = b.Build();
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->DurationUS, 2000000u);
  // With the last scale the cues lie at 0, 0.5 and 1 s. Under the first scale they would lie at 0,
  // 1 and 2 s, and the answer would be 0.
  EXPECT_EQ((*r)->Seek(600000).value(), 500000u);
  EXPECT_EQ((*r)->Next().value()->AtMicros, 500000u);
}

TEST(MatroskaReaderTest, ClusterTimesAtTheirLimits) {
  MatroskaBuilder b = mkvPlainFile();
  // The largest Cluster time a block may add to, plus the largest relative
  // time: far beyond 64 bits of microseconds, so the time saturates.
  b.Clusters[0] = Cluster(0x7FFFFFFFFFFF8000, {mkvKey(32767)});
  // In the Cluster before this one, 0x7FFFFFFFFFFF8000 plus 32767 is exactly the largest signed
  // 64-bit value. One tick more could overflow with some relative time, so it is refused even
  // though this block adds 0.
  b.Clusters[1] = Cluster(0x7FFFFFFFFFFF8001, {mkvKey(0)});
  const base::Bytes file = b.Build();
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r) << r.error().Message();
  auto p = (*r)->Next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->AtMicros, ~std::uint64_t{0});
  p = (*r)->Next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "mkv: invalid or unsupported recording");
  // The refused Cluster costs one error, and reading goes on with the third.
  EXPECT_EQ((*r)->Next().value()->AtMicros, 2000000u);
}

TEST(MatroskaReaderTest, BlockErrorsComeFromNext) {
  struct Case {
    std::string Name;
    base::Bytes Block;
  };
  // In 0x82 the bit 0x80 means keyframe and 0x02 Xiph lacing, which is accepted for sound only. A
  // relative time of -1 in a Cluster at 0 would give a time below zero.
  const std::vector<Case> cases = {
      {"laced video", SimpleBlock(kMkvVideoTrack, 0, 0x82, Join({{1, 2}, mkvVideoSample()}))},
      {"before the Cluster's start", SimpleBlock(kMkvVideoTrack, -1, 0x80, mkvVideoSample())},
      {"no payload", SimpleBlock(kMkvVideoTrack, 0, 0x80, {})},
      {"a million empty elements before the next block", voids(std::size_t{1} << 20)},
  };
  for (const Case& c : cases) {
    MatroskaBuilder b = mkvPlainFile();
    b.Clusters[0] = Cluster(0, {c.Block, mkvKey(40)});
    const base::Bytes file = b.Build();
    MemorySource src(file);
    auto r = Reader::Open(src, file.size());
    // Open must succeed although the first block is bad, because blocks are looked at only by
    // Next.
    ASSERT_TRUE(r) << c.Name;
    auto p = (*r)->Next();
    ASSERT_FALSE(p) << c.Name;
    EXPECT_EQ(p.error().Message(), "mkv: invalid or unsupported recording") << c.Name;
    // The position is behind the block: the next call goes on.
    EXPECT_EQ((*r)->Next().value()->AtMicros, 40000u) << c.Name;
  }
}

TEST(MatroskaReaderTest, TracksBlocksAndGroups) {
  MatroskaBuilder b;
  TrackSpec second_video = mkvVideoTrack(3);
  TrackSpec second_sound = mkvSoundTrack(4);
  // Tracks 5 and 6 come before the usable sound track 2, and tracks 3 and 4 after the chosen ones.
  // The reader must settle on the first usable track of each kind, 1 and 2.
  b.Head = {mkvInfo(1000000, 0),
            mkvTracks({mkvSoundTrack(5, 0), mkvSoundTrack(6, 48000, 256), mkvVideoTrack(),
                       mkvSoundTrack(), second_video, second_sound})};
  // A block in a group has no keyframe flag. What counts is whether the group refers to another
  // block: with a reference it is a delta, without one a keyframe.
  const auto group = [](std::int16_t relative, bool reference) {
    std::vector<base::Bytes> parts = {
        Element(0xA1, BlockData(kMkvVideoTrack, relative, 0, mkvVideoSample()))};
    if (reference) parts.push_back(Uint(0xFB, 40));
    return Element(0xA0, Join(parts));
  };
  b.Clusters = {Cluster(
      0, {mkvKey(0), SimpleBlock(0, 1, 0x80, {9}), SimpleBlock(3, 2, 0x80, mkvVideoSample()),
          SimpleBlock(4, 3, 0x80, {9}), SimpleBlock(6, 4, 0x80, {9}), group(40, true),
          group(80, false), mkvDelta(120), mkvSound(130)})};
  // Cues at position 0 and at the Segment's end are dropped.
  b.Points = {{0, 0, 0, kMkvVideoTrack}, {1, std::nullopt, 0}, {2, std::nullopt, 0, 0, true}};
  const base::Bytes file = b.Build();
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE((*r)->Audio);
  EXPECT_EQ((*r)->Audio->CodecID, "A_OPUS");
  EXPECT_EQ((*r)->Audio->Rate, 48000u);
  EXPECT_EQ((*r)->Audio->Channels, 2);
  EXPECT_EQ((*r)->Audio->Private, (base::Bytes{1, 2, 3}));
  // The blocks of tracks 0, 3, 4 and 6, at 1 to 4 ms, are passed over without an error.
  EXPECT_THAT(mkvDrain(**r), ElementsAre("v0k", "v40000", "v80000k", "v120000", "s130000:3"));
  (*r)->DropAudio();
  EXPECT_FALSE((*r)->Audio);
  // The drain above ran to the end, so the reader has to go back before it can show that the sound
  // is gone.
  ASSERT_TRUE((*r)->Seek(0));
  EXPECT_THAT(mkvDrain(**r), ElementsAre("v0k", "v40000", "v80000k", "v120000"));

  // Sound tracks the agent could never take are passed over.
  MatroskaBuilder odd;
  odd.Head = {mkvInfo(1000000, 0),
              mkvTracks({mkvVideoTrack(), mkvSoundTrack(2, 0), mkvSoundTrack(3, 48000, 256)})};
  odd.Clusters = {Cluster(0, {mkvKey(0)})};
  odd.Points = {{0, 0}};
  const base::Bytes odd_file = odd.Build();
  MemorySource odd_src(odd_file);
  auto o = Reader::Open(odd_src, odd_file.size());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_FALSE((*o)->Audio);
}

// Lacing packs several frames into one block, and each comes out as a packet with the block's
// time. EBML sizes after the first are differences with a bias: 0x6128 without its marker bit is
// 8488, less 8191 gives +297, so 3 becomes 300; 0x5EDA gives 7898 - 8191 = -293, so 300 becomes 7.
TEST(MatroskaReaderTest, LacedSoundBlocks) {
  // Four frames of 3, 300, 7 and 5 bytes in each lacing.
  const base::Bytes frames =
      Join({base::Bytes(3, 1), base::Bytes(300, 2), base::Bytes(7, 3), base::Bytes(5, 4)});
  // The first byte is the number of frames less one. Xiph sizes add up bytes until one is below
  // 255, so 255 and 45 make 300. The last frame has no size and takes what is left: 315 - 310 = 5.
  const base::Bytes xiph = Join({{3, 3, 255, 45, 7}, frames});
  // EBML: 3, then +297 and -293 as two-byte signed differences.
  const base::Bytes ebml = Join({{3, 0x83, 0x61, 0x28, 0x5E, 0xDA}, frames});
  // Fixed lacing stores no sizes: 40 bytes among 4 frames give 10 each.
  const base::Bytes fixed = Join({{3}, base::Bytes(40, 7)});
  struct Case {
    std::string Name;
    std::uint8_t Lacing;
    base::Bytes Payload;
    std::vector<std::string> Want;
  };
  // An empty list marks a malformed block that yields no packet. 41 bytes don't divide by 4, a 255
  // needs another size byte after it, and 0x90 claims 16 bytes where one is left.
  const std::vector<Case> cases = {
      {"Xiph", 0x02, xiph, {"s0:3", "s0:300", "s0:7", "s0:5"}},
      {"EBML", 0x06, ebml, {"s0:3", "s0:300", "s0:7", "s0:5"}},
      {"fixed", 0x04, fixed, {"s0:10", "s0:10", "s0:10", "s0:10"}},
      {"fixed, six frames",
       0x04,
       Join({{5}, base::Bytes(60, 7)}),
       {"s0:10", "s0:10", "s0:10", "s0:10", "s0:10", "s0:10"}},
      {"fixed, uneven", 0x04, Join({{3}, base::Bytes(41, 7)}), {}},
      {"Xiph, cut short", 0x02, {3, 3, 255}, {}},
      {"EBML, sizes beyond the data", 0x06, {1, 0x90, 1}, {}},
      {"Xiph, a count alone", 0x02, {3}, {}},
  };
  for (const Case& c : cases) {
    MatroskaBuilder b = mkvPlainFile();
    b.Clusters[0] =
        Cluster(0, {SimpleBlock(kMkvSoundTrack, 0, 0x80 | c.Lacing, c.Payload), mkvKey(40)});
    const base::Bytes file = b.Build();
    MemorySource src(file);
    auto r = Reader::Open(src, file.size());
    ASSERT_TRUE(r);
    std::vector<std::string> want = c.Want;
    want.push_back("v40000k");  // a malformed sound block costs only itself
    std::vector<std::string> got;
    // Only as many packets as expected are read, since the plain file's other Clusters still
    // follow.
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto p = (*r)->Next();
      ASSERT_TRUE(p && *p) << c.Name;
      got.push_back(((*p)->Audio ? "s" : "v") + std::to_string((*p)->AtMicros) +
                    ((*p)->Audio ? ":" + std::to_string((*p)->Data.size()) : "k"));
    }
    EXPECT_EQ(got, want) << c.Name;
  }
  // A seek between two laced frames drops the rest.
  MatroskaBuilder b = mkvPlainFile();
  b.Clusters[0] = Cluster(0, {SimpleBlock(kMkvSoundTrack, 0, 0x82, xiph), mkvKey(40)});
  const base::Bytes file = b.Build();
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Next());
  ASSERT_TRUE((*r)->Seek(0));
  // The first frame again, with 3 bytes. Frames left over from before the seek would give 300.
  EXPECT_EQ((*r)->Next().value()->Data.size(), 3u);
}

// A source that logs every read as "offset+length".
class CountingSource final : public Source {
 public:
  explicit CountingSource(base::Bytes data) : inner_(std::move(data)) {}
  base::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    // The length is what was asked for, not what arrived, and it is noted before the read so that
    // failing reads count too.
    Reads.push_back({offset, buf.size()});
    return inner_.ReadAt(buf, offset);
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> Reads;

 private:
  MemorySource inner_;
};

TEST(MatroskaReaderTest, ReadsOnlyHeadersAtOpenAndOneBlockAtATime) {
  MatroskaBuilder b = mkvPlainFile();
  // 100000 is 0x186A0, which is the length written before these bytes in the sample below.
  const base::Bytes big(100000, 0x33);
  b.Clusters[1] =
      Cluster(1000, {SimpleBlock(kMkvVideoTrack, 0, 0x80, Join({{0, 1, 0x86, 0xA0}, big}))});
  const base::Bytes file = b.Build();
  CountingSource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r) << r.error().Message();
  // Opening must never fetch a block's payload, however large: no single read may exceed 1 KiB.
  for (const auto& [offset, length] : src.Reads) EXPECT_LE(length, 1024u) << offset;
  // Each Cluster is met by one header read.
  const std::size_t cluster_reads = static_cast<std::size_t>(
      std::count_if(src.Reads.begin(), src.Reads.end(), [&](const auto& read) {
        // Counts the reads that start on a Cluster's identifier. The bounds check comes first, as
        // a read may start close to the file's end.
        return read.first + 4 <= file.size() && file[read.first] == 0x1F &&
               file[read.first + 1] == 0x43 && file[read.first + 2] == 0xB6;
      }));
  EXPECT_GE(cluster_reads, 3u);
  for (const auto& [offset, length] : src.Reads) {
    if (file[offset] == 0x1F && file[offset + 1] == 0x43) {
      // The longest element header is 4 bytes of identifier and 8 of size, so none of the
      // Cluster's contents come along.
      EXPECT_LE(length, 12u);
    }
  }
  ASSERT_TRUE((*r)->Seek(1000000));
  // Forgets the reads of Open and Seek, so that only those of the next call are left.
  src.Reads.clear();
  auto p = (*r)->Next();
  ASSERT_TRUE(p && *p);
  // The keyframe comes out behind both parameter sets, each of the three parts led by a four-byte
  // start code.
  EXPECT_EQ((*p)->Data.size(), 4 + H264SPS().size() + 4 + H264PPS().size() + 4 + big.size());
  // A header for the Timecode, its value, a header for the block, the block.
  ASSERT_FALSE(src.Reads.empty());
  // The block is fetched whole in one read: 1 byte of track number, 2 of relative time, 1 of
  // flags, the 4-byte length and the picture, 100008 in all.
  EXPECT_EQ(src.Reads.back().second, 1 + 2 + 1 + 4 + big.size());
}

TEST(MatroskaReaderTest, AFailedElementHeaderLeavesThePositionAlone) {
  MatroskaBuilder b = mkvPlainFile();
  // A Cluster whose second child claims more than the Cluster holds.
  b.Clusters[0] = Cluster(0, {mkvKey(0), base::Bytes{0xA3, 0x8F, 1}});
  const base::Bytes file = b.Build();
  MemorySource src(file);
  auto r = Reader::Open(src, file.size());
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Next());
  // The same error comes back twice, because without a usable size the reader can't know where the
  // next element starts. A block that is bad only inside is stepped over instead.
  for (int i = 0; i < 2; ++i) {
    auto p = (*r)->Next();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "mkv: invalid or unsupported recording");
  }
}

TEST(MatroskaReaderTest, DamagedFilesNeverCrash) {
  const base::Bytes file = mkvPlainFile().Build();
  // The file is small enough to try every length, from empty to whole.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    mkvReadDamaged(base::Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    base::Bytes flipped = file;
    flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
    mkvReadDamaged(flipped);
  }
}

}  // namespace
}  // namespace quarn::mkv
