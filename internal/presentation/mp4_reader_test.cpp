/*
 * Builds MP4 files in memory as trees of boxes, changes single fields, opens the bytes with
 * openMP4 and compares packets, times, sound choice and error text with worked values. Progressive
 * and fragmented layouts of the same tracks must give the same packets, and files of the recording
 * writer are read back as well. MP4Opened keeps the byte source beside the reader that refers to
 * it. A reader keeps its position between calls, so a second pass over its packets needs a Seek
 * first. Offsets into a box body count from its version byte: in stco the count is at 4 and the
 * first chunk offset at 8.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/mkv/mkv_test_util.h"
#include "internal/mkv/mp4_writer.h"
#include "internal/mkv/sink.h"
#include "internal/mkv/source.h"
#include "internal/presentation/mp4_reader_internal.h"
#include "internal/presentation/mp4_test_util.h"

namespace quarn::presentation {
namespace {

namespace mt = mkv::testing;
using testing::Full;
using testing::MP4Node;
using testing::MP4TestTrack;
using testing::MP4Tree;
using testing::Node;
using testing::U32s;

// A file in memory and the reader opened over it.
struct MP4Opened {
  // Src has to stay declared before R, because members are initialised in that order and openMP4
  // reads Src at once. The reader then keeps a reference to Src, so a moved or copied MP4Opened
  // would hold a reader that points at the old object. Helpers therefore return it in place or
  // behind a pointer.
  explicit MP4Opened(base::Bytes bytes) : Src(std::move(bytes)), R(openMP4(Src, Src.Size())) {}
  explicit MP4Opened(const MP4Tree& tree) : MP4Opened(tree.Bytes()) {}
  // An empty text means the file opened, which lets the case tables write "" for success and
  // compare one string for both outcomes.
  std::string Error() const { return R ? std::string() : R.error().Message(); }
  // Dereferences the result unchecked, so a test first makes sure that Error() is empty.
  MP4Reader& Video() { return **R; }
  // Needs an open file and a chosen sound track: SoundReader is empty when the file has no
  // playable sound.
  mkv::PacketReader& Sound() { return *(*R)->Info.SoundReader; }
  mkv::MemorySource Src;
  base::Result<std::unique_ptr<MP4Reader>> R;
};

// Gives a packet as one line for failure messages, presentation time before send time: a keyframe
// of 30 bytes at time 0 reads "0/0 key 30B". Only the length of the data is in it, so bytes have
// to be compared apart.
std::string mp4Describe(const mkv::Packet& p) {
  return std::to_string(p.AtMicros) + "/" + std::to_string(p.SendAtMicros) +
         (p.Keyframe ? " key" : "") + (p.Audio ? " sound" : "") + " " +
         std::to_string(p.Data.size()) + "B";
}

void mp4ExpectSame(const std::vector<mkv::Packet>& a, const std::vector<mkv::Packet>& b) {
  // A fatal assertion leaves only this helper, which is enough to keep the loop from indexing past
  // the shorter list. The calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(mp4Describe(a[i]), mp4Describe(b[i])) << i;
    EXPECT_EQ(a[i].Data, b[i].Data) << i;
  }
}

// The two refusals are told apart by their text. Both error objects are inline variables of a
// header included above, so they are built before these strings copy from them.
const std::string kTables = ErrInvalidMP4.Message();
const std::string kVideo = ErrMP4Video.Message();

// A frame lasts 3000 ticks of 90 kHz, so five frames make 15000 ticks, or 166666 microseconds
// after rounding down. Each time is converted from its own tick count rather than summed from
// rounded steps: frame 3 is at 100000, not 99999.
TEST(MP4ReaderTest, ReadsAProgressiveFileAsWirePackets) {
  MP4Opened f(testing::Progressive({testing::VideoTrack(5)}));
  ASSERT_EQ(f.Error(), "");
  const auto& info = f.Video().Info;
  EXPECT_EQ(info.Video.Codec, proto::Codec::kH264);
  EXPECT_EQ(info.Video.Width, 320);
  EXPECT_EQ(info.Video.Height, 240);
  EXPECT_EQ(info.Video.FPS, 0);
  EXPECT_EQ(info.DurationUS, 166666u);
  EXPECT_EQ(info.Rotation, 0);
  EXPECT_FALSE(info.Sound);
  EXPECT_FALSE(info.SoundErr);

  auto packets = testing::DrainPackets(f.Video());
  ASSERT_EQ(packets.size(), 5u);
  // A keyframe comes out with the track's SPS and PPS in front of it, every unit behind a start
  // code, while the delta frame below carries its slice alone.
  EXPECT_EQ(packets[0].Data, mt::Cat({mt::StartCode(), mt::H264SPS(), mt::StartCode(),
                                      mt::H264PPS(), mt::StartCode(), mt::H264IDR()}));
  EXPECT_EQ(packets[1].Data, mt::Cat({mt::StartCode(), mt::H264Slice()}));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].AtMicros, i * 100000 / 3) << i;
    EXPECT_EQ(packets[i].SendAtMicros, i * 100000 / 3) << i;
    EXPECT_EQ(packets[i].Keyframe, i % 3 == 0) << i;
    EXPECT_FALSE(packets[i].Audio);
  }
  // The end repeats until a seek.
  for (int i = 0; i < 2; ++i) {
    auto end = f.Video().Next();
    // Two levels are checked: the call itself succeeds, and the optional inside is empty. The end
    // of the track is no error.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  EXPECT_EQ(*f.Video().Seek(0), 0u);
  EXPECT_EQ(testing::DrainPackets(f.Video()).size(), 5u);
}

// Both files are built from the same track list, so any difference between the packets comes from
// the layout. The reordered frames matter here, as the offsets travel in the sample tables in one
// file and in the runs of the fragments in the other.
TEST(MP4ReaderTest, FragmentsGiveThePacketsOfTheTables) {
  std::vector<MP4TestTrack> tracks = {testing::VideoTrack(7), testing::SoundTrackOf(9)};
  // B-frames: decode order I P B, shown I B P.
  tracks[0].Samples[1].Offset = 6000;
  // Sample 2 is decoded at 6000 ticks and shown at 3000 (33333 microseconds), before sample 1,
  // which is decoded at 3000 and shown at 9000 (100000 microseconds).
  tracks[0].Samples[2].Offset = -3000;
  MP4Opened plain(testing::Progressive(tracks));
  MP4Opened frag(testing::Fragmented(tracks, 3));
  ASSERT_EQ(plain.Error(), "");
  ASSERT_EQ(frag.Error(), "");
  EXPECT_EQ(plain.Video().Info.DurationUS, frag.Video().Info.DurationUS);
  mp4ExpectSame(testing::DrainPackets(plain.Video()), testing::DrainPackets(frag.Video()));
  // The sound readers still stand at their start here, although the video was drained just before:
  // each reader has a position of its own.
  mp4ExpectSame(testing::DrainPackets(plain.Sound()), testing::DrainPackets(frag.Sound()));
  EXPECT_EQ(testing::DrainPackets(frag.Sound()).size(), 0u);  // at its end
  EXPECT_EQ(*frag.Sound().Seek(0), 0u);
  EXPECT_EQ(testing::DrainPackets(frag.Sound()).size(), 9u);
}

// The four numbers are a, b, c and d of the track matrix in 16.16 fixed point: 0x00010000 is 1 and
// 0xFFFF0000 is -1. Only pure turns count, so the mirror, with b and c both 1, gives 0 and not a
// quarter turn.
TEST(MP4ReaderTest, RotationComesFromTheTrackMatrix) {
  struct {
    std::array<std::uint32_t, 4> ABCD;
    std::uint16_t Want;
  } cases[] = {
      {{0, 0x00010000, 0xFFFF0000, 0}, 90},  {{0xFFFF0000, 0, 0, 0xFFFF0000}, 180},
      {{0, 0xFFFF0000, 0x00010000, 0}, 270}, {{0x00010000, 0, 0, 0x00010000}, 0},
      {{0, 0x00010000, 0x00010000, 0}, 0},  // a mirror
  };
  for (const auto& c : cases) {
    MP4Tree tree = testing::Progressive({testing::VideoTrack(2)});
    *tree.Find("moov/trak/tkhd") = testing::TrackHeader(1, c.ABCD);
    MP4Opened f(tree);
    ASSERT_EQ(f.Error(), "");
    EXPECT_EQ(f.Video().Info.Rotation, c.Want) << c.ABCD[1];
  }
  // Version 1 keeps the matrix 12 bytes further on; a header that cannot
  // be read gives no rotation and does not fail a progressive track.
  MP4Tree tree = testing::Progressive({testing::VideoTrack(2)});
  // Two times and the duration take 8 bytes instead of 4 in version 1, which moves the track ID
  // from 12 to 20 and the matrix from 40 to 52. Within the matrix a 4-byte column entry follows a
  // and b, so b is at 4 and c at 12.
  MP4Node* tkhd = tree.Find("moov/trak/tkhd");
  base::Bytes v1(92, 0);
  v1[0] = 1;
  testing::SetU32(v1, 20, 1);
  testing::SetU32(v1, 52 + 4, 0x00010000);
  testing::SetU32(v1, 52 + 12, 0xFFFF0000);
  tkhd->Body = v1;
  EXPECT_EQ(MP4Opened(tree).Video().Info.Rotation, 90);
  // The version 1 matrix runs from 52 to 88, so 79 bytes cut it. The values b and c, at 56 and 64,
  // are still there, which shows that the length of the header decides and not what can be made
  // out of it.
  tkhd->Body.resize(79);
  EXPECT_EQ(MP4Opened(tree).Video().Info.Rotation, 0);
}

// AtMicros counts from the smallest presentation time of the track, SendAtMicros from the decode
// times, which stay as they are. With offsets 3000, 12000, 0, 0 the frames are shown at 3000,
// 15000, 6000 and 9000 ticks. Taking off the earliest, 3000, leaves 0, 12000, 3000 and 6000, or 0,
// 133333, 33333 and 66666 microseconds.
TEST(MP4ReaderTest, PresentationTimesStartAtTheEarliest) {
  struct {
    const char* Name;
    std::vector<std::int32_t> Offsets;  // ctts, in 90 kHz ticks
    std::vector<std::uint64_t> At;      // AtMicros in decode order
  } cases[] = {
      {"no ctts", {0, 0, 0, 0}, {0, 33333, 66666, 100000}},
      // I P B B shown I B B P, with a first frame delayed by one frame.
      {"positive offsets", {3000, 12000, 0, 0}, {0, 133333, 33333, 66666}},
      // Version 1 with negative offsets: the earliest becomes time 0.
      {"negative offsets", {-3000, 6000, -3000, -3000}, {0, 133333, 66666, 100000}},
  };
  for (const auto& c : cases) {
    MP4TestTrack t = testing::VideoTrack(4, 4);
    for (std::size_t i = 0; i < 4; ++i) t.Samples[i].Offset = c.Offsets[i];
    MP4Opened f(testing::Progressive({t}));
    ASSERT_EQ(f.Error(), "") << c.Name;
    auto packets = testing::DrainPackets(f.Video());
    ASSERT_EQ(packets.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(packets[i].AtMicros, c.At[i]) << c.Name << " " << i;
      EXPECT_EQ(packets[i].SendAtMicros, i * 100000 / 3) << c.Name << " " << i;
    }
  }
}

// The video's times are moved so that its first picture is at 0, and the sound has to move by the
// same amount or the two drift apart. An offset of 180000 ticks at 90 kHz is 2 s and is taken off
// the sound; a start at -45000 ticks adds half a second to it.
TEST(MP4ReaderTest, SoundKeepsInStepWithTheVideosStart) {
  struct {
    const char* Name;
    std::int32_t VideoOffset;  // every video sample's composition offset
    std::int64_t SoundShift;   // microseconds taken off the sound's times
  } cases[] = {
      {"video starts at 2 s", 180000, 2000000},
      {"video starts at 0", 0, 0},
      // Before its own zero: the sound moves later by as much.
      {"video starts at -0.5 s", -45000, -500000},
  };
  for (const auto& c : cases) {
    std::vector<MP4TestTrack> tracks = {testing::VideoTrack(90, 30), testing::SoundTrackOf(200)};
    for (auto& s : tracks[0].Samples) s.Offset = c.VideoOffset;
    MP4Opened f(testing::Progressive(tracks));
    ASSERT_EQ(f.Error(), "") << c.Name;
    EXPECT_EQ(testing::DrainPackets(f.Video())[0].AtMicros, 0u) << c.Name;
    auto sound = testing::DrainPackets(f.Sound());
    ASSERT_EQ(sound.size(), 200u);
    for (std::size_t i : {0, 1, 100, 199}) {
      const auto own = static_cast<std::int64_t>(i * 1024 * 1000000 / 44100);
      // Sound from before the first picture is held at 0, as times are unsigned. With a shift of 2
      // s, frame 1 (23219) becomes 0 while frame 100 (2321995) becomes 321995.
      const std::int64_t want = std::max<std::int64_t>(0, own - c.SoundShift);
      EXPECT_EQ(sound[i].AtMicros, static_cast<std::uint64_t>(want)) << c.Name << " " << i;
      EXPECT_EQ(sound[i].SendAtMicros, sound[i].AtMicros);
      EXPECT_TRUE(sound[i].Audio && sound[i].Keyframe);
    }
    // A seek to 1 s of the video reaches the sound of the same moment.
    ASSERT_TRUE(f.Sound().Seek(1000000));
    auto next = f.Sound().Next();
    ASSERT_TRUE(next && *next);
    EXPECT_LE((*next)->AtMicros, 1000000u) << c.Name;
    // 23220 is one frame of 1024 samples at 44100 Hz, rounded up. Together the two checks say that
    // the frame reached is the one sounding at 1 s. With the 2 s shift that is frame 129, whose
    // own time 2995374 becomes 995374, and the next one would start after 1 s.
    EXPECT_GT((*next)->AtMicros + 23220, 1000000u) << c.Name;
  }
}

// Sample 4 is at 12000 ticks, 133333 microseconds, and sample 8 at 266666. A target of 133332
// therefore falls back to 0, while 133333 reaches sample 4 although its exact time is a third of a
// microsecond later: the comparison uses the rounded time. The largest target ends at the last key
// and does not wrap.
TEST(MP4ReaderTest, SeekGoesToTheLastSyncSampleAtOrBefore) {
  MP4Opened f(testing::Progressive({testing::VideoTrack(10, 4)}));  // keys 0, 4, 8
  ASSERT_EQ(f.Error(), "");
  struct {
    std::uint64_t To, Want;
  } cases[] = {
      {0, 0},           {133332, 0},      {133333, 133333},
      {200000, 133333}, {266666, 266666}, {~std::uint64_t{0}, 266666},
  };
  for (const auto& c : cases) {
    auto at = f.Video().Seek(c.To);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, c.Want) << c.To;
    auto p = f.Video().Next();
    ASSERT_TRUE(p && *p);
    EXPECT_TRUE((*p)->Keyframe);
    // The time Seek returns is the send time of the packet that Next then gives, so a caller may
    // rely on it before reading.
    EXPECT_EQ((*p)->SendAtMicros, c.Want);
  }
}

// Edits of a good file of one video track (10 samples, a key every 4) and
// one sound track, and what opening it then gives.
struct MP4Edit {
  const char* Name;
  // Runs on the tree before it is written out as bytes. Box sizes follow such a change by
  // themselves, but file positions stored in stco or trun are plain numbers and have to be moved
  // by hand.
  std::function<void(MP4Tree&)> Edit;
  std::string Want;  // "" opens
};

// Keys fall on samples 0, 4 and 8. In fragments of four samples each moof therefore begins with a
// key, and the video's decode times start at 0, 12000 and 24000 ticks, the numbers which the tfdt
// cases work against.
MP4Tree mp4Good(bool fragmented = false) {
  std::vector<MP4TestTrack> tracks = {testing::VideoTrack(10, 4), testing::SoundTrackOf(12)};
  return fragmented ? testing::Fragmented(tracks, 4) : testing::Progressive(tracks);
}

// The path must exist, as the pointer is not checked. The reference points into the tree's
// vectors, so adding or removing boxes can leave it dangling.
base::Bytes& mp4Body(MP4Tree& t, std::string_view path) { return t.Find(path)->Body; }

// Every trak's stbl child of the kind, video first.
MP4Node* mp4Stbl(MP4Tree& t, std::string_view kind) {
  // The lookup stops at the first trak, the video's, so an edit made through this helper leaves
  // the sound track alone.
  return t.Find("moov/trak/mdia/minf/stbl")->Find(kind);
}

// Each case spoils one rule of a file that otherwise opens, so the error can be traced to that
// rule. Pairs of cases fix the limits from both sides: 4096 boxes and 4097, a width of 8192 and of
// 8200, a stsc that places 9 samples and one that places 11 where there are 10.
TEST(MP4ReaderTest, ProgressiveFilesAreCheckedAsTheyAreRead) {
  const MP4Edit cases[] = {
      {"the file as built", [](MP4Tree&) {}, ""},
      {"no ftyp",
       [](MP4Tree& t) { std::erase_if(t.Top, [](auto& b) { return b.Kind == "ftyp"; }); }, kTables},
      {"no moov",
       [](MP4Tree& t) { std::erase_if(t.Top, [](auto& b) { return b.Kind == "moov"; }); }, kTables},
      {"4096 top-level boxes", [](MP4Tree& t) { t.Top.insert(t.Top.end(), 4093, Node("free")); },
       ""},
      {"4097 top-level boxes", [](MP4Tree& t) { t.Top.insert(t.Top.end(), 4094, Node("free")); },
       kTables},
      {"a box of size 0 runs to the end",
       [](MP4Tree& t) { t.Top.push_back(Node("free", base::Bytes(3, 0))); }, ""},
      {"a box larger than what is left",
       [](MP4Tree& t) { t.Top.push_back(Node("free", base::Bytes(3, 0))); }, kTables},
      {"a 64-bit mdat size",
       [](MP4Tree& t) {
         // The 64-bit size adds 8 bytes to the mdat header and pushes the payload on by as much.
         // The chunk offsets of both tracks have to follow, which is why the loop visits every
         // trak instead of using mp4Stbl.
         t.Find("mdat")->Large = true;
         for (MP4Node& trak : t.Find("moov")->Kids) {
           if (trak.Kind != "trak") continue;
           auto& stco = trak.Find("mdia/minf/stbl/stco")->Body;
           testing::SetU32(stco, 8, testing::Get32(stco, 8) + 8);
         }
       },
       ""},
      {"a chunk that straddles the end of its mdat",
       [](MP4Tree& t) {
         // The sound's 36 bytes follow the video's chunk in the mdat: 37
         // bytes on, the video's last sample crosses its end by one.
         auto& stco = mp4Stbl(t, "stco")->Body;
         testing::SetU32(stco, 8, testing::Get32(stco, 8) + 37);
       },
       kTables},
      {"a chunk before any mdat",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stco")->Body, 8, 4); }, kTables},
      {"stco wins over co64",
       [](MP4Tree& t) {
         // The added co64 places the chunk at byte 7, in front of any mdat. Were it used, the file
         // would be refused, so opening proves that stco was taken.
         t.Find("moov/trak/mdia/minf/stbl")->Kids.push_back(Node("co64", U32s({0, 1, 0, 7})));
       },
       ""},
      {"co64 alone",
       [](MP4Tree& t) {
         MP4Node* stco = mp4Stbl(t, "stco");
         // Read before the node is replaced in the next statement, since the old body goes with
         // it. The 32-bit position becomes the low half of the 64-bit one.
         const std::uint32_t at = testing::Get32(stco->Body, 8);
         *stco = Node("co64", U32s({0, 1, 0, at}));
       },
       ""},
      {"the first sample is not a sync sample",
       [](MP4Tree& t) {
         *mp4Stbl(t, "stss") = Node("stss", U32s({0, 1, 5}));
       },
       kTables},
      {"the first stss of the stbl wins",
       [](MP4Tree& t) {
         // On its own this table would be refused, because it makes sample 5 the first sync sample
         // and the track has to begin with one. The file opens only because the earlier stss is
         // used.
         t.Find("moov/trak/mdia/minf/stbl")->Kids.push_back(Node("stss", U32s({0, 1, 5})));
       },
       ""},
      {"sync samples not increasing",
       [](MP4Tree& t) {
         *mp4Stbl(t, "stss") = Node("stss", U32s({0, 3, 1, 5, 5}));
       },
       kTables},
      {"a sync sample beyond the last",
       [](MP4Tree& t) {
         *mp4Stbl(t, "stss") = Node("stss", U32s({0, 2, 1, 11}));
       },
       kTables},
      {"stsc with description index 2",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stsc")->Body, 16, 2); }, kTables},
      {"stsc whose first chunk is 2",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stsc")->Body, 8, 2); }, kTables},
      {"stsc that leaves samples unplaced",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stsc")->Body, 12, 9); }, kTables},
      {"stsc that places more samples than there are",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stsc")->Body, 12, 11); }, kTables},
      {"stts that covers too few",
       [](MP4Tree& t) {
         // Each entry is a count and a delta, 8 bytes together. Dropping the last one and lowering
         // the count to 9 keeps the table consistent with its own size, so what is left to refuse
         // is the tenth sample without a duration.
         auto& b = mp4Stbl(t, "stts")->Body;
         b.erase(b.end() - 8, b.end());
         testing::SetU32(b, 4, 9);
       },
       kTables},
      {"stts with a delta of 0",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stts")->Body, 12, 0); }, kTables},
      {"a table whose count disagrees with its size",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stts")->Body, 4, 11); }, kTables},
      {"a sample of size 0", [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stsz")->Body, 12, 0); },
       kTables},
      {"no samples",
       [](MP4Tree& t) {
         *mp4Stbl(t, "stsz") = Node("stsz", U32s({0, 0, 0}));
       },
       kTables},
      {"one size for every sample, and a list too",
       [](MP4Tree& t) { testing::SetU32(mp4Stbl(t, "stsz")->Body, 4, 7); }, kTables},
      {"ctts that covers too many",
       [](MP4Tree& t) {
         t.Find("moov/trak/mdia/minf/stbl")->Kids.push_back(Node("ctts", U32s({0, 1, 11, 0})));
       },
       kTables},
      {"ctts of version 2",
       [](MP4Tree& t) {
         // The single entry covers exactly the 10 samples, so the version number is the only thing
         // wrong.
         t.Find("moov/trak/mdia/minf/stbl")
             ->Kids.push_back(Node("ctts", U32s({0x02000000, 1, 10, 0})));
       },
       kTables},
      {"mdhd timescale 0",
       [](MP4Tree& t) { testing::SetU32(mp4Body(t, "moov/trak/mdia/mdhd"), 12, 0); }, kTables},
      {"an mvex while the tables list samples",
       [](MP4Tree& t) {
         // An mvex alone does not turn the file into a fragmented one: the ten samples of the
         // tables are still what is read.
         t.Find("moov")->Kids.push_back(
             Node("mvex", {}, {Node("trex", Full(0, 0, U32s({1, 1, 0, 0, 0})))}));
       },
       ""},
      {"8200 x 4320 video",
       [](MP4Tree& t) {
         *t.Find("moov/trak/mdia/minf/stbl/stsd")->Kids.data() = testing::AVC1Entry(8200, 4320);
       },
       kTables},
      {"8192 x 4320 video",
       [](MP4Tree& t) {
         *t.Find("moov/trak/mdia/minf/stbl/stsd")->Kids.data() = testing::AVC1Entry(8192, 4320);
       },
       ""},
      {"MPEG-4 Part 2 video",
       [](MP4Tree& t) { t.Find("moov/trak/mdia/minf/stbl/stsd")->Kids[0].Kind = "mp4v"; }, kVideo},
      {"an encrypted entry",
       [](MP4Tree& t) { t.Find("moov/trak/mdia/minf/stbl/stsd")->Kids[0].Kind = "encv"; }, kVideo},
      {"a Dolby Vision entry",
       [](MP4Tree& t) { t.Find("moov/trak/mdia/minf/stbl/stsd")->Kids[0].Kind = "dvh1"; }, kVideo},
      {"a broken avcC",
       [](MP4Tree& t) {
         // Replaces the avcC with two bytes. The codec is one the reader takes, so a bad
         // configuration gives the general error and not the one for unsupported video.
         t.Find("moov/trak/mdia/minf/stbl/stsd")->Kids[0].Kids[0].Body = {1, 2};
       },
       kTables},
      {"no vide track",
       [](MP4Tree& t) {
         // The handler type follows the version word and 4 further bytes. With the video track
         // renamed only the sound track is left, and sound alone is refused as a file without
         // playable video.
         testing::SetU32(mp4Body(t, "moov/trak/mdia/hdlr"), 8, 0x74657874);  // "text"
       },
       kVideo},
      {"two stsd entries",
       [](MP4Tree& t) {
         // The second entry is a copy of the first and the count agrees with it, so the refusal is
         // for having two descriptions and not for a malformed box.
         auto* stsd = t.Find("moov/trak/mdia/minf/stbl/stsd");
         stsd->Kids.push_back(stsd->Kids[0]);
         testing::SetU32(stsd->Body, 4, 2);
       },
       kTables},
  };
  for (const auto& c : cases) {
    MP4Tree tree = mp4Good();
    c.Edit(tree);
    base::Bytes bytes = tree.Bytes();
    if (std::string(c.Name) == "a box of size 0 runs to the end") {
      // The last box is a header of 8 bytes and 3 bytes of payload, so its size field starts 11
      // bytes before the end. It is patched in the finished bytes because the tree would write the
      // true size. A size of 0 stands for everything up to the end of the file.
      testing::SetU32(bytes, bytes.size() - 11, 0);
    }
    if (std::string(c.Name) == "a box larger than what is left") {
      // One more than the 11 bytes that remain, the smallest size that runs past the end.
      testing::SetU32(bytes, bytes.size() - 11, 12);
    }
    MP4Opened f(bytes);
    EXPECT_EQ(f.Error(), c.Want) << c.Name;
    // An accepted edit must also leave the file readable to its end, which catches an edit that
    // opens but places samples wrongly.
    if (f.R) {
      EXPECT_EQ(testing::DrainPackets(f.Video()).size(), 10u) << c.Name;
    }
  }
}

TEST(MP4ReaderTest, FragmentsAreCheckedAsTheyAreRead) {
  // Video trafs first in each moof (a key every 4 = one moof each).
  auto trun = [](MP4Tree& t, std::size_t moof) -> base::Bytes& {
    // The count goes up only at a moof, as the right side of the condition is not evaluated for
    // other boxes. An index beyond the last moof throws instead of handing back a null pointer.
    std::size_t seen = 0;
    for (auto& b : t.Top) {
      if (b.Kind == "moof" && seen++ == moof) return b.Find("traf/trun")->Body;
    }
    throw std::logic_error("no moof");
  };
  auto traf = [](MP4Tree& t, std::size_t moof) -> MP4Node& {
    std::size_t seen = 0;
    for (auto& b : t.Top) {
      if (b.Kind == "moof" && seen++ == moof) return *b.Find("traf");
    }
    throw std::logic_error("no moof");
  };
  // In a trun body the samples start at 12, behind flags, count and data offset. The first
  // sample's duration is at 12, its size at 12 + 4 and its flags at 12 + 8. In those flags
  // 0x01000000 says that the sample depends on others and 0x00010000 that it is no sync sample. In
  // a traf, Kids[0] is the tfhd and Kids[1] the tfdt.
  const MP4Edit cases[] = {
      {"the file as built", [](MP4Tree&) {}, ""},
      {"tfhd with description index 2",
       [&](MP4Tree& t) {
         // Flag 0x000002 announces a description index behind the track ID, and 0x020000 makes the
         // moof's start the base of data offsets. The next case differs only in the index, 1
         // instead of 2, and opens.
         traf(t, 1).Kids[0].Body = Full(0, 0x020002, U32s({1, 2}));
       },
       kTables},
      {"tfhd with description index 1",
       [&](MP4Tree& t) {
         traf(t, 1).Kids[0].Body = Full(0, 0x020002, U32s({1, 1}));
       },
       ""},
      {"tfhd with an unknown flag",
       [&](MP4Tree& t) { traf(t, 1).Kids[0].Body = Full(0, 0x020004, U32s({1})); }, kTables},
      {"tfhd with bytes left over",
       [&](MP4Tree& t) {
         // No flag announces the second number, so the box holds 4 bytes more than its flags
         // account for.
         traf(t, 1).Kids[0].Body = Full(0, 0x020000, U32s({1, 0}));
       },
       kTables},
      {"trun with first-sample and per-sample flags",
       [&](MP4Tree& t) {
         // Flag 0x04 adds a field for the first sample's flags right behind the data offset, at
         // byte 12. The four bytes are put in as well, so the box still has the length its flags
         // ask for and only the combination with per-sample flags is left to refuse.
         auto& b = trun(t, 1);
         b[3] |= 0x04;
         b.insert(b.begin() + 12, {2, 0, 0, 0});
       },
       kTables},
      {"trun with an unknown flag", [&](MP4Tree& t) { trun(t, 1)[3] |= 0x02; }, kTables},
      {"trun of version 2", [&](MP4Tree& t) { trun(t, 1)[0] = 2; }, kTables},
      {"trun with a count of 0", [&](MP4Tree& t) { trun(t, 1) = Full(1, 0, U32s({0})); }, kTables},
      {"trun whose fields do not fill it", [&](MP4Tree& t) { trun(t, 1).push_back(0); }, kTables},
      {"the first sample not a sync sample",
       [&](MP4Tree& t) { testing::SetU32(trun(t, 0), 12 + 8, 0x01010000); }, kTables},
      {"a later sample depending on others is no sync sample",
       [&](MP4Tree& t) { testing::SetU32(trun(t, 1), 12 + 8, 0x01000000); }, ""},
      {"a sample beyond its mdat", [&](MP4Tree& t) { testing::SetU32(trun(t, 2), 12 + 4, 50); },
       kTables},
      {"a negative data position", [&](MP4Tree& t) { testing::SetU32(trun(t, 1), 8, 0xFFFF0000); },
       kTables},
      {"tfdt earlier than the time reached",
       [&](MP4Tree& t) { testing::SetU32(traf(t, 1).Kids[1].Body, 8, 100); }, kTables},
      {"tfdt later than the time reached",
       [&](MP4Tree& t) { testing::SetU32(traf(t, 2).Kids[1].Body, 8, 24000 + 90000); }, ""},
      {"tfdt of version 0",
       [&](MP4Tree& t) { traf(t, 1).Kids[1].Body = Full(0, 0, U32s({12000})); }, ""},
      {"tfdt with its top bit set", [&](MP4Tree& t) { traf(t, 1).Kids[1].Body[4] = 0x80; },
       kTables},
      {"tfdt of 10 bytes", [&](MP4Tree& t) { traf(t, 1).Kids[1].Body.resize(10); }, kTables},
      {"no tfhd", [&](MP4Tree& t) { traf(t, 1).Kids.erase(traf(t, 1).Kids.begin()); }, kTables},
      {"no trex for the track",
       [](MP4Tree& t) { t.Find("moov/mvex")->Kids.erase(t.Find("moov/mvex")->Kids.begin()); },
       kTables},
      {"two trex for the track",
       [](MP4Tree& t) {
         auto* mvex = t.Find("moov/mvex");
         mvex->Kids.push_back(mvex->Kids[0]);
       },
       kTables},
      {"trex with description index 2",
       [](MP4Tree& t) { testing::SetU32(t.Find("moov/mvex/trex")->Body, 8, 2); }, kTables},
      {"an unreadable tkhd: no track ID",
       [](MP4Tree& t) { mp4Body(t, "moov/trak/tkhd").resize(79); }, kTables},
      {"a track ID of 0", [](MP4Tree& t) { testing::SetU32(mp4Body(t, "moov/trak/tkhd"), 12, 0); },
       kTables},
  };
  for (const auto& c : cases) {
    MP4Tree tree = mp4Good(true);
    // Sizes from before the edit, matched by index further down. This works as long as an edit
    // neither adds nor removes top-level boxes.
    std::vector<std::uint64_t> sizes;
    for (const auto& b : tree.Top) sizes.push_back(b.Size());
    c.Edit(tree);
    // Data offsets count from the moof's start: an edit that changes the
    // moof's size moves its data.
    for (std::size_t i = 0; i < tree.Top.size(); ++i) {
      if (tree.Top[i].Kind != "moof") continue;
      // An edit may also shrink the moof, as the case without tfhd does. The difference then wraps
      // around, and adding it in 32 bits still moves the offset back by the right amount.
      const auto grown = static_cast<std::uint32_t>(tree.Top[i].Size() - sizes[i]);
      for (auto& t : tree.Top[i].Kids) {
        MP4Node* run = t.Find("trun");
        // Only a run whose lowest flag is set has a data offset at byte 8. In other runs those
        // bytes belong to something else or are not there, as in the run with a count of 0, which
        // is 8 bytes long.
        if (run != nullptr && run->Body.size() >= 12 && (run->Body[3] & 1) != 0) {
          testing::SetU32(run->Body, 8, testing::Get32(run->Body, 8) + grown);
        }
      }
    }
    MP4Opened f(tree);
    EXPECT_EQ(f.Error(), c.Want) << c.Name;
    if (f.R) {
      EXPECT_EQ(testing::DrainPackets(f.Video()).size(), 10u) << c.Name;
    }
  }
}

// A file of one video track whose one moof holds the given trafs over an
// mdat of `data` samples (the IDR unit behind its length: 9 bytes each).
// The trafs are made twice: the second time with the mdat payload's offset
// from the moof (`rel`) and from the file's start (`abs`).
using MP4Trafs = std::function<std::vector<MP4Node>(std::uint32_t rel, std::uint32_t abs)>;

// The data position depends on the moof's size, which is known only once the trafs exist, so a
// first call with zeros is there to be measured. Both calls must therefore give boxes of the same
// size. The trex default of 5 bytes differs from the 9 bytes of a sample, so a test that forgets
// the size in its tfhd does not pass by chance.
std::unique_ptr<MP4Opened> mp4Hand(const MP4Trafs& trafs, std::size_t data) {
  MP4Tree tree;
  tree.Top.push_back(testing::FileType());
  tree.Top.push_back(
      Node("moov", {},
           {Node("mvhd", base::Bytes(100, 0)), testing::Trak(testing::VideoTrack(1), 0, true),
            Node("mvex", {}, {Node("trex", Full(0, 0, U32s({1, 1, 3000, 5, 0x02000000})))})}));
  tree.Top.push_back(Node("moof", {}, trafs(0, 0)));
  const std::uint64_t moof_at = tree.Top[0].Size() + tree.Top[1].Size();
  // The payload starts behind the mdat's own header of 8 bytes.
  const std::uint64_t data_at = moof_at + tree.Top[2].Size() + 8;
  tree.Top[2].Kids =
      trafs(static_cast<std::uint32_t>(data_at - moof_at), static_cast<std::uint32_t>(data_at));
  MP4Node mdat = Node("mdat");
  for (std::size_t i = 0; i < data; ++i) {
    base::Bytes s = testing::AVCSample({mt::H264IDR()});
    mdat.Body.insert(mdat.Body.end(), s.begin(), s.end());
  }
  tree.Top.push_back(std::move(mdat));
  // Kept on the heap so that the source stays at the address the reader refers to when the pointer
  // is handed on.
  return std::make_unique<MP4Opened>(tree);
}

// The tfhd flags used here are 0x01 for a base offset of 64 bits, 0x08 for a default duration and
// 0x10 for a default size. Their fields follow the track ID in that order. In a trun, flag 0x001
// announces the data offset.
TEST(MP4ReaderTest, FragmentHeadersAndDefaults) {
  // The trex defaults (3000 ticks, 5 bytes, sync) make every field but the
  // size.
  {
    auto f = mp4Hand(
        [](std::uint32_t rel, std::uint32_t) {
          return std::vector<MP4Node>{Node("traf", {},
                                           {Node("tfhd", Full(0, 0x000010, U32s({1, 9}))),
                                            Node("trun", Full(0, 0x001, U32s({3, rel})))})};
        },
        3);
    ASSERT_EQ(f->Error(), "");
    auto p = testing::DrainPackets(f->Video());
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[2].SendAtMicros, 66666u);
    EXPECT_TRUE(p[1].Keyframe);
  }
  // The tfhd's default duration replaces the trex's.
  {
    auto f = mp4Hand(
        [](std::uint32_t rel, std::uint32_t) {
          return std::vector<MP4Node>{Node("traf", {},
                                           {Node("tfhd", Full(0, 0x000018, U32s({1, 1500, 9}))),
                                            Node("trun", Full(0, 0x001, U32s({3, rel})))})};
        },
        3);
    ASSERT_EQ(f->Error(), "");
    // Two samples of 1500 ticks lie before the third, so it is sent at 3000 ticks, or 33333
    // microseconds. With the trex's 3000 ticks it would be at 66666.
    EXPECT_EQ(testing::DrainPackets(f->Video())[2].SendAtMicros, 33333u);
  }
  // A run without data offset continues behind the previous run.
  {
    auto f = mp4Hand(
        [](std::uint32_t rel, std::uint32_t) {
          return std::vector<MP4Node>{Node(
              "traf", {},
              {Node("tfhd", Full(0, 0x000010, U32s({1, 9}))),
               Node("trun", Full(0, 0x001, U32s({2, rel}))), Node("trun", Full(0, 0, U32s({2})))})};
        },
        4);
    ASSERT_EQ(f->Error(), "");
    // The second run has no position of its own and starts 18 bytes after the first, behind its
    // two samples of 9 bytes. All four samples being readable shows that the place was carried
    // over.
    EXPECT_EQ(testing::DrainPackets(f->Video()).size(), 4u);
  }
  // Without base offset or default-base-is-moof the base is the moof's
  // start, but only for the moof's first traf.
  for (std::uint32_t second_flags : {0x000010U, 0x020010U}) {
    auto f = mp4Hand(
        [&](std::uint32_t rel, std::uint32_t) {
          return std::vector<MP4Node>{Node("traf", {},
                                           {Node("tfhd", Full(0, 0x000010, U32s({1, 9}))),
                                            Node("trun", Full(0, 0x001, U32s({1, rel})))}),
                                      Node("traf", {},
                                           {Node("tfhd", Full(0, second_flags, U32s({1, 9}))),
                                            Node("trun", Full(0, 0x001, U32s({1, rel + 9})))})};
        },
        2);
    // Both variants have the same offsets and differ only in flag 0x020000. With it the second
    // traf counts from the moof and finds its sample 9 bytes behind the first one's; without it
    // the file is refused.
    EXPECT_EQ(f->Error(), second_flags == 0x000010 ? kTables : "") << second_flags;
    if (f->R) {
      EXPECT_EQ(testing::DrainPackets(f->Video()).size(), 2u);
    }
  }
  // A traf of another track takes the first place and is passed over.
  {
    auto f = mp4Hand(
        [](std::uint32_t rel, std::uint32_t) {
          return std::vector<MP4Node>{Node("traf", {}, {Node("tfhd", Full(0, 0, U32s({7})))}),
                                      Node("traf", {},
                                           {Node("tfhd", Full(0, 0x000010, U32s({1, 9}))),
                                            Node("trun", Full(0, 0x001, U32s({1, rel})))})};
        },
        1);
    // Refused although this is the first traf of track 1: what counts is the place among all trafs
    // of the moof, and the stray of track 7 holds the first one.
    EXPECT_EQ(f->Error(), kTables);
  }
  // An explicit base data offset (here the file's start).
  {
    auto f = mp4Hand(
        [](std::uint32_t, std::uint32_t abs) {
          return std::vector<MP4Node>{Node("traf", {},
                                           {Node("tfhd", Full(0, 0x000011, U32s({1, 0, 0, 9}))),
                                            Node("trun", Full(0, 0x001, U32s({1, abs})))})};
        },
        1);
    // The base given is 0 in two 32-bit halves, so the run's offset is a position in the file, and
    // `abs` has to be used instead of `rel`.
    ASSERT_EQ(f->Error(), "");
    EXPECT_EQ(testing::DrainPackets(f->Video()).size(), 1u);
  }
}

// The first run reaches exactly kMP4MaxSamples, 0x100000, and the second adds one. The limit has
// to hold for the total, since neither run is above it alone.
TEST(MP4ReaderTest, NoMoreThanAMillionSamplesOverAllFragments) {
  // Two runs of 1-byte samples of default size: 1,048,576 and then one more.
  MP4Tree tree;
  tree.Top.push_back(testing::FileType());
  tree.Top.push_back(
      Node("moov", {},
           {Node("mvhd", base::Bytes(100, 0)), testing::Trak(testing::VideoTrack(1), 0, true),
            Node("mvex", {}, {Node("trex", Full(0, 0, U32s({1, 1, 1, 1, 0})))})}));
  tree.Top.push_back(Node("moof", {},
                          {Node("traf", {},
                                {Node("tfhd", Full(0, 0x020000, U32s({1}))),
                                 Node("trun", Full(0, 0x001, U32s({1048576, 0}))),
                                 Node("trun", Full(0, 0, U32s({1})))})}));
  // Measured while the data offset is still 0. Writing the real value does not change the size,
  // and the offset then leads past the moof and the 8 header bytes of the mdat.
  const std::uint64_t moof_size = tree.Top[2].Size();
  testing::SetU32(tree.Top[2].Kids[0].Kids[1].Body, 8, static_cast<std::uint32_t>(moof_size + 8));
  // One byte for each of the 1,048,577 samples, so that none of them lies beyond the data.
  tree.Top.push_back(Node("mdat", base::Bytes(1048577, 0)));
  EXPECT_EQ(MP4Opened(tree).Error(), kTables);
}

TEST(MP4ReaderTest, AFileWhoseTracksWouldWalkAMillionFragmentsIsRefused) {
  // 300 fragmented video tracks with no fragments of their own before the
  // real one, and a last moof of 4000 fragments of no track: every track
  // walks all of them, 1.2 million fragments before the real track opens.
  MP4Tree tree = testing::Fragmented({testing::VideoTrack(10, 4)}, 4);
  // Refers into the list of top-level boxes, so the moof of strays is appended only after the last
  // use of it.
  MP4Node& moov = *tree.Find("moov");
  for (std::uint32_t id = 2; id < 302; ++id) {
    // Without a trex of its own a fragmented track is refused for that reason, before the
    // fragments are a matter of count.
    moov.Find("mvex")->Kids.push_back(Node("trex", Full(0, 0, U32s({id, 1, 0, 0, 0}))));
  }
  for (std::uint32_t id = 2; id < 302; ++id) {
    MP4TestTrack none = testing::VideoTrack(0);
    none.ID = id;
    // Goes in right behind the mvhd and so ahead of the real track. The order matters: behind it,
    // the extra tracks would come only after a video track that already reads.
    moov.Kids.insert(moov.Kids.begin() + 1, testing::Trak(none, 0, true));
  }
  MP4Node strays = Node("moof");
  for (int i = 0; i < 4000; ++i) {
    strays.Kids.push_back(Node("traf", {}, {Node("tfhd", Full(0, 0, U32s({999})))}));
  }
  // 300 walks over 4000 trafs make 1,200,000 visits against a limit of 1,048,576, so the budget
  // runs out before the last of the added tracks is done.
  tree.Top.push_back(std::move(strays));
  EXPECT_EQ(MP4Opened(tree).Error(), kTables);
}

// A source that fails every read once told to.
class MP4FailingSource final : public mkv::Source {
 public:
  explicit MP4FailingSource(base::Bytes b) : inner_(std::move(b)) {}
  base::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    // Looked at on each call, so a test can open a file normally, break the source and mend it
    // again. The text is one the reader never uses itself, so it would be noticed if it came
    // through to the caller.
    if (Fail) return base::Fail("disk on fire");
    return inner_.ReadAt(buf, offset);
  }
  std::uint64_t Size() const { return inner_.Size(); }
  bool Fail = false;

 private:
  mkv::MemorySource inner_;
};

TEST(MP4ReaderTest, ASampleThatCannotBeReadOrConvertedStaysNext) {
  MP4TestTrack t = testing::VideoTrack(4);
  // The second sample's unit length runs past the sample.
  t.Samples[1].Data[3] = 0x40;
  MP4FailingSource src(testing::Progressive({t}).Bytes());
  auto r = openMP4(src, src.Size());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE((*r)->Next());
  for (int i = 0; i < 2; ++i) {
    auto p = (*r)->Next();
    ASSERT_FALSE(p);
    // The same error twice in a row means that the reader has not moved on: a sample that fails is
    // tried again and not skipped.
    EXPECT_EQ(p.error().Message(), kTables);
  }
  ASSERT_TRUE((*r)->Seek(0));
  src.Fail = true;
  auto p = (*r)->Next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), kTables);
  src.Fail = false;
  // After the failed read the first sample is still the next one, so a passing fault of the source
  // costs no packet.
  auto again = (*r)->Next();
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->Keyframe);
}

struct MP4SoundCase {
  const char* Name;
  MP4Node Entry;
  std::string Codec;  // "" no sound
  std::uint32_t Rate = 0;
  std::uint8_t Channels = 0;
  std::string Why;  // the no-sound reason
};

TEST(MP4ReaderTest, SoundSampleEntries) {
  using testing::MP4AEntry;
  using testing::SoundEntry;
  // Version 0, 2 channels, a pre-skip of 0x0138, an input rate of 0x0000BB80 (48000), gain 0 and
  // mapping family 0, with the longer numbers in big-endian order.
  const base::Bytes dops = {0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0};
  // Four bytes of version and flags, a block header of 4 and the 34 bytes of STREAMINFO need 42,
  // so 46 is enough and the case with 41 is one byte short.
  base::Bytes dfla(46, 0);
  dfla[4] = 0x80;  // last block, STREAMINFO
  dfla[7] = 34;
  // The first case sets the entry's 48000 Hz against a configuration that says 44100: the rate
  // reported is the entry's. MPEG-2 AAC without a configuration needs a rate from the AAC table,
  // so 44100 is taken and 44000 is not. A count of 300 channels is held at 255, the most that the
  // 8-bit field can carry.
  const std::vector<MP4SoundCase> cases = {
      {"AAC", MP4AEntry(0x40, {0x12, 0x10}, 2, 48000), "aac", 48000, 2, ""},
      {"MPEG-2 AAC LC without configuration",
       SoundEntry("mp4a", 2, 44100, {Node("esds", testing::ESDS(0x67, {}, false))}), "aac", 44100,
       2, ""},
      {"MPEG-2 AAC at an unusual rate",
       SoundEntry("mp4a", 2, 44000, {Node("esds", testing::ESDS(0x67, {}, false))}), "", 0, 0,
       "its AAC sound has an unusual format"},
      {"AAC with a configuration that does not parse", MP4AEntry(0x40, {0x00}), "", 0, 0,
       "invalid AAC configuration"},
      {"AAC without esds", SoundEntry("mp4a", 2, 44100, {}), "", 0, 0,
       "its AAC sound has no configuration"},
      {"MP3 in mp4a", MP4AEntry(0x6B, {}), "mp3", 44100, 2, ""},
      {"MPEG-2 sound in mp4a", MP4AEntry(0x69, {}), "mp3", 44100, 2, ""},
      {"AC-3 in mp4a", MP4AEntry(0xA5, {}), "ac3", 44100, 2, ""},
      {"Vorbis in mp4a", MP4AEntry(0xDD, {1, 2, 3}), "vorbis", 44100, 2, ""},
      {"an unknown object type", MP4AEntry(0xE1, {}), "", 0, 0,
       "its sound (MPEG-4 object type 0xe1) is not supported"},
      {"Opus", SoundEntry("Opus", 2, 44100, {Node("dOps", dops)}), "opus", 48000, 2, ""},
      {"Opus without dOps", SoundEntry("Opus", 2, 48000, {}), "", 0, 0,
       "its Opus sound has no configuration"},
      {"FLAC", SoundEntry("fLaC", 2, 44100, {Node("dfLa", dfla)}), "flac", 44100, 2, ""},
      {"FLAC with 41 bytes of dfLa",
       SoundEntry("fLaC", 2, 44100, {Node("dfLa", base::Bytes(41, 0))}), "", 0, 0,
       "its FLAC sound has no configuration"},
      {"MP3", SoundEntry(".mp3", 1, 22050, {}), "mp3", 22050, 1, ""},
      {"AC-3", SoundEntry("ac-3", 6, 48000, {}), "ac3", 48000, 6, ""},
      {"E-AC-3", SoundEntry("ec-3", 6, 48000, {}), "eac3", 48000, 6, ""},
      {"DTS", SoundEntry("dtsl", 6, 48000, {}), "dts", 48000, 6, ""},
      {"ALAC", SoundEntry("alac", 2, 44100, {}), "", 0, 0, "ALAC sound is not supported"},
      {"PCM", SoundEntry("sowt", 2, 44100, {}), "", 0, 0, "SOWT sound is not supported"},
      {"QuickTime version 1",
       SoundEntry("mp4a", 2, 44100, {Node("esds", testing::ESDS(0x40, {0x12, 0x10}))}, 1), "aac",
       44100, 2, ""},
      {"QuickTime version 2",
       SoundEntry("mp4a", 2, 44100, {Node("esds", testing::ESDS(0x40, {0x12, 0x10}))}, 2), "aac",
       44100, 2, ""},
      {"more than 255 channels", SoundEntry(".mp3", 300, 44100, {}), "mp3", 44100, 255, ""},
  };
  for (const auto& c : cases) {
    MP4Opened f(testing::Progressive({testing::VideoTrack(3), testing::SoundTrackOf(4, c.Entry)}));
    ASSERT_EQ(f.Error(), "") << c.Name;
    const auto& info = f.Video().Info;
    // Checked for each entry, playable or not: sound that cannot be played costs the file its
    // sound, never its video.
    EXPECT_EQ(testing::DrainPackets(f.Video()).size(), 3u) << c.Name;
    if (c.Codec.empty()) {
      EXPECT_FALSE(info.Sound) << c.Name;
      EXPECT_FALSE(info.SoundReader) << c.Name;
      ASSERT_TRUE(info.SoundErr) << c.Name;
      // The kind of the error matters as well as its text, as callers can recognise a NoSound by
      // its type.
      EXPECT_NE(base::As<NoSound>(*info.SoundErr), nullptr) << c.Name;
      EXPECT_EQ(info.SoundErr->Message(), c.Why) << c.Name;
      continue;
    }
    ASSERT_TRUE(info.Sound) << c.Name << ": " << (info.SoundErr ? info.SoundErr->Message() : "");
    EXPECT_FALSE(info.SoundErr) << c.Name;
    EXPECT_EQ(info.Sound->Codec, c.Codec) << c.Name;
    EXPECT_EQ(info.Sound->Rate, c.Rate) << c.Name;
    EXPECT_EQ(info.Sound->Channels, c.Channels) << c.Name;
    EXPECT_EQ(testing::DrainPackets(*info.SoundReader).size(), 4u) << c.Name;
  }
}

TEST(MP4ReaderTest, SoundConfigurations) {
  auto sound = [](MP4Node entry) {
    MP4Opened f(testing::Progressive({testing::VideoTrack(1), testing::SoundTrackOf(1, entry)}));
    EXPECT_EQ(f.Error(), "");
    // Returned by value because the opened file ends with the lambda. A missing sound gives an
    // empty track, so the checks outside fail instead of reading an empty optional.
    return f.Video().Info.Sound.value_or(SoundTrack{});
  };
  // The bytes 0x12 0x10 are the bits 00010 0100 0010 and a rest of zeros: object type 2, rate
  // index 4 (44100 Hz) and 2 channels.
  SoundTrack aac = sound(testing::MP4AEntry(0x40, {0x12, 0x10}));
  EXPECT_EQ(aac.Config, (base::Bytes{0x12, 0x10}));
  EXPECT_EQ(aac.AAC.Object, 2);
  EXPECT_EQ(aac.AAC.RateIndex, 4);
  EXPECT_EQ(aac.AAC.Channels, 2);

  SoundTrack lc =
      sound(testing::SoundEntry("mp4a", 2, 44100, {Node("esds", testing::ESDS(0x67, {}, false))}));
  // With no configuration in the file the values come from elsewhere: object type 0x67 gives AAC
  // object 2 and 0x66 gives 1, while the rate index is looked up from the entry's rate, 4 for
  // 44100 and 11 for 8000. Config stays empty, so nothing made up is passed off as the file's own
  // bytes.
  EXPECT_EQ(lc.AAC.Object, 2);
  EXPECT_EQ(lc.AAC.RateIndex, 4);
  EXPECT_EQ(lc.AAC.Channels, 2);
  EXPECT_TRUE(lc.Config.empty());
  SoundTrack main =
      sound(testing::SoundEntry("mp4a", 1, 8000, {Node("esds", testing::ESDS(0x66, {}, false))}));
  EXPECT_EQ(main.AAC.Object, 1);
  EXPECT_EQ(main.AAC.RateIndex, 11);

  SoundTrack opus = sound(testing::SoundEntry(
      "Opus", 2, 44100, {Node("dOps", {0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0})}));
  // The dOps body turned into an OpusHead: the eight letters, version 1 instead of 0, and the
  // numbers in little-endian order. The pre-skip 0x0138 becomes 0x38 0x01 and the rate 0x0000BB80
  // becomes 0x80 0xBB 0 0, which makes 19 bytes in all.
  EXPECT_EQ(opus.Config, (base::Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                                      0x80, 0xBB, 0, 0, 0, 0, 0}));

  base::Bytes dfla = {0, 0, 0, 0, 0x80, 0, 0, 34};
  dfla.resize(46, 7);
  SoundTrack flac = sound(testing::SoundEntry("fLaC", 2, 44100, {Node("dfLa", dfla)}));
  // The 4 bytes of version and flags give way to the 4 letters of the FLAC marker, so the length
  // stays at 46 while the start changes.
  EXPECT_EQ(flac.Config.size(), 46u);
  EXPECT_EQ(base::Bytes(flac.Config.begin(), flac.Config.begin() + 8),
            (base::Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0, 34}));
}

TEST(MP4ReaderTest, TheFirstPlayableSoundTrackWins) {
  // An ALAC track, a broken AAC track, then a playable one.
  MP4TestTrack alac = testing::SoundTrackOf(2, testing::SoundEntry("alac", 2, 44100, {}));
  MP4TestTrack broken = testing::SoundTrackOf(2);
  broken.ID = 3;
  MP4TestTrack good = testing::SoundTrackOf(5);
  good.ID = 4;
  MP4Tree tree = testing::Progressive({testing::VideoTrack(3), alac, broken, good});
  // Child 0 of the moov is the mvhd, 1 the video and 2 the ALAC track, so this takes the sizes
  // away from the broken AAC track.
  tree.Find("moov")->Kids[3].Find("mdia/minf/stbl")->Remove("stsz");
  {
    MP4Opened f(tree);
    ASSERT_EQ(f.Error(), "");
    EXPECT_FALSE(f.Video().Info.SoundErr);
    ASSERT_TRUE(f.Video().Info.Sound);
    EXPECT_EQ(testing::DrainPackets(f.Sound()).size(), 5u);
  }
  // Without the good one, the ALAC reason stays; the broken track adds none.
  tree.Find("moov")->Kids.pop_back();
  MP4Opened f(tree);
  ASSERT_EQ(f.Error(), "");
  ASSERT_TRUE(f.Video().Info.SoundErr);
  // The broken track comes after the ALAC one and leaves its message standing. Only a sound that
  // cannot be played gives a reason; a fault in a sound track's tables is passed over in silence,
  // as the last part shows.
  EXPECT_EQ(f.Video().Info.SoundErr->Message(), "ALAC sound is not supported");
  // Only the broken track: no sound and no reason.
  std::erase_if(tree.Find("moov")->Kids, [](MP4Node& n) {
    return n.Kind == "trak" && n.Find("mdia/minf/stbl/stsd/alac") != nullptr;
  });
  MP4Opened g(tree);
  ASSERT_EQ(g.Error(), "");
  EXPECT_FALSE(g.Video().Info.Sound);
  EXPECT_FALSE(g.Video().Info.SoundErr);
}

TEST(MP4ReaderTest, ESDescriptors) {
  using testing::Descriptor;
  // The 13 fixed bytes of a decoder configuration: the object type 0x40, the stream type, a buffer
  // size of 3 bytes and two bit rates of 4 bytes.
  const base::Bytes config = {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Puts `extra` behind the specific information and inside the same descriptor, so that a second
  // descriptor of tag 5 can follow the first.
  auto dcd = [&](const base::Bytes& extra) {
    return Descriptor(4, mt::Cat({config, Descriptor(5, {0x12, 0x10}), extra}));
  };
  // Sizes carry 7 bits a byte, with the top bit set while more follow, and four bytes are the most
  // allowed. In the long form 20 is 13 + 1 + 4 + 2, and 28 is 3 + 1 + 4 + 20. The flags 0xE0
  // announce three optional fields in turn: 2 bytes of ID, a URL behind its length byte and 2
  // bytes of OCR ID.
  struct {
    const char* Name;
    base::Bytes ES;
    std::uint8_t Object;
    base::Bytes Specific;
  } cases[] = {
      {"plain", Descriptor(3, mt::Cat({{0, 1, 0}, dcd({})})), 0x40, {0x12, 0x10}},
      {"four-byte sizes",
       mt::Cat({{3, 0x80, 0x80, 0x80, 28},
                {0, 1, 0},
                {4, 0x80, 0x80, 0x80, 20},
                config,
                {5, 0x80, 0x80, 0x80, 2, 0x12, 0x10}}),
       0x40,
       {0x12, 0x10}},
      {"a five-byte size", {3, 0x80, 0x80, 0x80, 0x80, 3, 0, 1, 0}, 0, {}},
      {"a size beyond the bytes", {3, 20, 0, 1, 0}, 0, {}},
      {"the depends-on ID, a URL and an OCR ID",
       Descriptor(3, mt::Cat({{0, 1, 0xE0, 0, 9, 3, 'a', 'b', 'c', 0, 7}, dcd({})})),
       0x40,
       {0x12, 0x10}},
      {"a URL longer than what is left", Descriptor(3, {0, 1, 0x40, 9, 'a'}), 0, {}},
      {"another descriptor first",
       Descriptor(3, mt::Cat({{0, 1, 0}, Descriptor(6, {2}), dcd({})})),
       0x40,
       {0x12, 0x10}},
      {"the last specific information wins",
       Descriptor(3, mt::Cat({{0, 1, 0}, dcd(Descriptor(5, {0x11, 0x90}))})),
       0x40,
       {0x11, 0x90}},
      {"a decoder configuration too short",
       Descriptor(3, mt::Cat({{0, 1, 0}, Descriptor(4, {0x40, 0, 0})})),
       0,
       {}},
      {"not an ES descriptor", Descriptor(4, config), 0, {}},
      {"nothing", {}, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = mp4::esdsConfig(c.ES);
    EXPECT_EQ(got.Object, c.Object) << c.Name;
    EXPECT_EQ(got.Specific, c.Specific) << c.Name;
  }
}

// The product of ticks and 1,000,000 can pass 64 bits, so whole seconds and the remainder have to
// be converted apart. In the fifth case 18446744073708 seconds are whole and 6/7 of a second adds
// 857142. One second more gives the largest value instead of a wrapped one, and so does a negative
// time.
TEST(MP4ReaderTest, TimeConversion) {
  const std::uint64_t max_value = ~std::uint64_t{0};
  struct {
    std::int64_t T;
    std::uint32_t S;
    std::uint64_t Want;
  } cases[] = {
      {0, 90000, 0},
      {3000, 90000, 33333},
      {-1, 90000, max_value},
      {1, 3, 333333},
      {18446744073708LL * 7 + 6, 7, 18446744073708ULL * 1000000 + 857142},
      {18446744073709LL, 1, max_value},
      {std::numeric_limits<std::int64_t>::max(), 0xFFFFFFFF, 2147483648499999ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(mp4::micros(c.T, c.S), c.Want) << c.T << "/" << c.S;
}

// Units in wire form through the MP4 writer and back.
TEST(MP4ReaderTest, FilesOfTheRecordingWriterReadBack) {
  struct {
    proto::Codec Codec;
    base::Bytes Key, Delta, Params;  // Params: what a keyframe gets first
  } cases[] = {
      {proto::Codec::kH264, mt::H264Keyframe(), mt::H264Delta(),
       mt::Cat({mt::StartCode(), mt::H264SPS(), mt::StartCode(), mt::H264PPS()})},
      {proto::Codec::kHEVC, mt::HEVCKeyframe(),
       mt::Cat({mt::StartCode(), {0x02, 0x01, 0xD0, 0x09}}),
       mt::Cat({mt::StartCode(), mt::HEVCVPS(), mt::StartCode(), mt::HEVCSPS(), mt::StartCode(),
                mt::HEVCPPS()})},
      {proto::Codec::kAV1,
       mt::Cat({mt::AV1TemporalDelimiter(), mt::AV1Sequence(), mt::AV1Frame()}),
       mt::Cat({mt::AV1TemporalDelimiter(), mt::AV1Frame()}),
       {}},
  };
  for (const auto& c : cases) {
    mkv::BufferSink sink;
    mkv::Video v;
    v.Codec = c.Codec;
    v.Width = 64;
    v.Height = 48;
    auto w = mkv::NewMP4Writer(sink, v);
    ASSERT_TRUE(w) << w.error().Message();
    // At 90 kHz not every microsecond survives. The third packet is 80011 after the first, which
    // is 7200 ticks and reads back as 80000; the last is 533333 after it and reads back as 533322.
    // The first time is not 0, so the file must count from the first packet.
    const std::uint64_t times[] = {1000000, 1040000, 1080011, 1500000, 1533333};
    for (std::size_t i = 0; i < 5; ++i) {
      mkv::Packet p;
      p.AtMicros = times[i];
      p.Keyframe = i % 3 == 0;
      p.Data = p.Keyframe ? c.Key : c.Delta;
      ASSERT_TRUE(w->Write(p)) << proto::String(c.Codec);
    }
    ASSERT_TRUE(w->Finalize(1600000));
    MP4Opened f(sink.Data());
    ASSERT_EQ(f.Error(), "") << proto::String(c.Codec);
    EXPECT_EQ(f.Video().Info.Video.Codec, c.Codec);
    EXPECT_EQ(f.Video().Info.Video.Width, 64);
    auto packets = testing::DrainPackets(f.Video());
    ASSERT_EQ(packets.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      const auto& p = packets[i];
      // The reader sets the parameter sets of the track's configuration in front of a keyframe,
      // whatever units the sample itself already holds.
      base::Bytes want = p.Keyframe ? mt::Cat({c.Params, c.Key}) : c.Delta;
      // The delimiter is the first 2 bytes of both AV1 packets and does not come back from the
      // file. Params is empty for AV1, so the erased bytes are exactly those.
      if (c.Codec == proto::Codec::kAV1) want.erase(want.begin(), want.begin() + 2);  // the TD
      EXPECT_EQ(p.Data, want) << proto::String(c.Codec) << " " << i;
      EXPECT_EQ(p.Keyframe, i % 3 == 0);
      // 90 kHz ticks from the first packet, read back rounded down.
      const std::uint64_t ticks = (times[i] - times[0]) * 9 / 100;
      EXPECT_EQ(p.AtMicros, ticks * 100 / 9) << proto::String(c.Codec) << " " << i;
    }
  }
}

TEST(MP4ReaderTest, TheFirstVideoTrackThatReadsWins) {
  // Two video tracks: the first has 10 samples, the second 4.
  MP4TestTrack second = testing::VideoTrack(4);
  second.ID = 3;
  // Spoils each track on its own: "codec" gives it an entry type the reader does not take,
  // "tables" removes its sample sizes, and "" leaves it whole. The two faults end in different
  // messages, so the test can tell whose error was reported.
  auto build = [&](const char* first_fault, const char* second_fault) {
    MP4Tree tree = testing::Progressive({testing::VideoTrack(10), second});
    for (std::size_t i : {1u, 2u}) {
      const std::string fault = i == 1 ? first_fault : second_fault;
      // Child 0 of the moov is the mvhd, so the two video tracks are children 1 and 2.
      MP4Node& trak = tree.Find("moov")->Kids[i];
      if (fault == "codec") trak.Find("mdia/minf/stbl/stsd")->Kids[0].Kind = "mp4v";
      if (fault == "tables") trak.Find("mdia/minf/stbl")->Remove("stsz");
    }
    // Built directly in the caller's variable, with no move in between, which keeps the reader's
    // reference to its source valid.
    return MP4Opened(tree.Bytes());
  };
  struct {
    const char *First, *Second;
    std::string Want;
    std::size_t Packets;
  } cases[] = {
      {"", "", "", 10},
      {"tables", "", "", 4},
      {"codec", "", "", 4},
      // Neither reads: the last one's error.
      {"codec", "tables", kTables, 0},
      {"tables", "codec", kVideo, 0},
  };
  for (const auto& c : cases) {
    auto f = build(c.First, c.Second);
    EXPECT_EQ(f.Error(), c.Want) << c.First << "," << c.Second;
    if (f.R) {
      EXPECT_EQ(testing::DrainPackets(f.Video()).size(), c.Packets) << c.First << "," << c.Second;
    }
  }
}

// The size is patched in the bytes of a written file, so one good HEVC file serves for each size,
// and the rest of it, configuration included, stays the same.
TEST(MP4ReaderTest, HEVCOfUpTo8192PixelsEachWay) {
  mkv::BufferSink sink;
  mkv::Video v;
  v.Codec = proto::Codec::kHEVC;
  v.Width = 4096;
  v.Height = 2160;
  auto w = mkv::NewMP4Writer(sink, v);
  ASSERT_TRUE(w);
  mkv::Packet p;
  p.Keyframe = true;
  p.Data = mt::HEVCKeyframe();
  ASSERT_TRUE(w->Write(p));
  ASSERT_TRUE(w->Finalize(40000));
  base::Bytes bytes = sink.Data();
  // The "+8" steps over the version word and the entry count of the stsd to reach the entries
  // behind them.
  auto entry = mt::Find(bytes, "moov/trak/mdia/minf/stbl/stsd+8/hvc1");
  ASSERT_TRUE(entry);
  // The entry's body is a view into `bytes`, so the difference of the pointers is its position
  // there. The patches below write in place and do not resize the buffer, which keeps that
  // position right.
  const auto at = static_cast<std::size_t>(entry->Body.data() - bytes.data());
  {
    MP4Opened f(bytes);
    ASSERT_EQ(f.Error(), "");
    EXPECT_EQ(f.Video().Info.Video.Width, 4096);
    EXPECT_EQ(f.Video().Info.Video.Height, 2160);
  }
  struct {
    std::uint16_t W, H;
    std::string Want;
  } cases[] = {{8192, 8192, ""}, {8200, 4320, kTables}, {4096, 0, kTables}};
  for (const auto& c : cases) {
    // Width and height are 16-bit big-endian numbers at 24 and 26 of a video sample entry's body.
    // Each opened file works on its own copy of the bytes, so patching again is harmless.
    bytes[at + 24] = static_cast<std::uint8_t>(c.W >> 8);
    bytes[at + 25] = static_cast<std::uint8_t>(c.W);
    bytes[at + 26] = static_cast<std::uint8_t>(c.H >> 8);
    bytes[at + 27] = static_cast<std::uint8_t>(c.H);
    EXPECT_EQ(MP4Opened(bytes).Error(), c.Want) << c.W << "x" << c.H;
  }
}

// Both layouts go through the same damage, because tables and fragments are read by different
// code. An empty result means that nothing out of order was found.
TEST(MP4ReaderTest, CutAndDamagedFilesGiveOnlyTheReadersTexts) {
  std::vector<MP4TestTrack> tracks = {testing::VideoTrack(10, 4), testing::SoundTrackOf(12)};
  // Gives the files composition offsets in both directions, so that the damage has those fields to
  // hit too.
  tracks[0].Samples[1].Offset = 6000;
  tracks[0].Samples[2].Offset = -3000;
  EXPECT_EQ(testing::CheckMP4Damage(testing::Progressive(tracks).Bytes(), 3000), "");
  EXPECT_EQ(testing::CheckMP4Damage(testing::Fragmented(tracks, 4).Bytes(), 3000), "");
}

}  // namespace
}  // namespace quarn::presentation
