/*
 * Checks the FLAC, MP3 and Ogg readers from opening through Next and Seek, on files that ffmpeg
 * encodes and on streams built byte by byte. The encoded files are compared with ffprobe's
 * packets; the built ones hold structures such as false sync codes, an overfull index and packets
 * spread over many pages. Packets are gathered by readAll from the reader's current position, so a
 * call after Seek returns the rest of the stream. Expected times come from micros, whose rounding
 * down has to match the readers' own. The Opener adapters let the seek and damage tests run one
 * body over the three formats.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/presentation/sound_readers_internal.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::presentation {
namespace {

using ::testing::ElementsAre;

using Opener =
    std::function<base::Result<std::unique_ptr<mkv::PacketReader>>(mkv::Source&, std::uint64_t)>;
// openFLAC returns its own reader type, while Opener wants the base interface. The adapter hands a
// failure straight on and otherwise moves ownership into a base pointer, so that a table can pair
// a file with its reader.
const Opener kOpenFLAC = [](mkv::Source& s,
                            std::uint64_t n) -> base::Result<std::unique_ptr<mkv::PacketReader>> {
  QUARN_ASSIGN_OR_RETURN(auto r, openFLAC(s, n));
  return std::unique_ptr<mkv::PacketReader>(std::move(r));
};
const Opener kOpenMP3 = [](mkv::Source& s,
                           std::uint64_t n) -> base::Result<std::unique_ptr<mkv::PacketReader>> {
  QUARN_ASSIGN_OR_RETURN(auto r, openMP3(s, n));
  return std::unique_ptr<mkv::PacketReader>(std::move(r));
};
// Vorbis and Opus files share this opener, since openOgg finds out by itself which of the two a
// stream holds.
const Opener kOpenOgg = [](mkv::Source& s,
                           std::uint64_t n) -> base::Result<std::unique_ptr<mkv::PacketReader>> {
  QUARN_ASSIGN_OR_RETURN(auto r, openOgg(s, n));
  return std::unique_ptr<mkv::PacketReader>(std::move(r));
};

// What the tests compare of a packet: its time in microseconds and its payload size. The defaulted
// equality lets whole lists be checked with ElementsAre or EXPECT_EQ.
struct ReadPacket {
  std::uint64_t At = 0;
  std::size_t Size = 0;
  bool operator==(const ReadPacket&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a mismatch prints as 20833/50 instead of
// raw bytes.
void PrintTo(const ReadPacket& p, std::ostream* os) { *os << p.At << "/" << p.Size; }

// Every packet to the end; a failure is recorded.
std::vector<ReadPacket> readAll(mkv::PacketReader& r, std::vector<base::Bytes>* data = nullptr) {
  // Reading starts wherever the reader stands, so a caller who wants the beginning again must Seek
  // first. After an error the packets read so far are returned, and the recorded failure still
  // fails the test.
  std::vector<ReadPacket> out;
  for (;;) {
    auto p = r.Next();
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return out;
    }
    // A successful result without a packet is the end of the stream, as opposed to the error
    // handled above.
    if (!*p) return out;
    EXPECT_TRUE((*p)->Audio && (*p)->Keyframe);
    EXPECT_EQ((*p)->SendAtMicros, (*p)->AtMicros);
    out.push_back({(*p)->AtMicros, (*p)->Data.size()});
    if (data != nullptr) data->push_back((*p)->Data);
  }
}

// Rounds down: 1152 samples at 44100 Hz give 26122, not 26122.4. The product has to fit 64 bits,
// which it does for the sample counts used here.
std::uint64_t micros(std::uint64_t samples, std::uint64_t rate) { return samples * 1000000 / rate; }

// Builds an ID3v2 tag of 10 header bytes, a zero body and, if asked, a 10-byte footer. The size
// field counts the body alone, so a reader that ignored the footer flag would land 10 bytes short
// of the audio.
base::Bytes id3Tag(std::size_t body, bool footer) {
  base::Bytes tag = {'I', 'D', '3', 4, 0, static_cast<std::uint8_t>(footer ? 0x10 : 0)};
  // Seven bits a byte, highest first: a body of 300 is written as 0, 0, 2, 44, since 2 x 128 + 44
  // = 300.
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back((body >> shift) & 0x7F);
  tag.insert(tag.end(), body, 0);
  if (footer) {
    // The footer repeats the header's size bytes under the reversed mark.
    const base::Bytes foot = {'3', 'D', 'I', 4, 0, 0x10, tag[6], tag[7], tag[8], tag[9]};
    tag.insert(tag.end(), foot.begin(), foot.end());
  }
  return tag;
}

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixture for the tests that need encoded files. Skipping in SetUp keeps the test body from
// running on a machine without the tools, and the temporary directory holds the files one test
// makes.
class SoundReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  }
  // A file made by ffmpeg from a 440 Hz tone.
  std::filesystem::path make(const std::string& name, const std::string& args) {
    // A failed encode is recorded but does not stop the test, so the returned path may name no
    // usable file.
    const auto path = dir_ / name;
    EXPECT_TRUE(testing::MakeWithFFmpeg(args, path)) << name;
    return path;
  }
  static std::string tone(int rate, double seconds) {
    // Ends in a space because callers append the output options directly.
    return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
           ":duration=" + std::to_string(seconds) + " ";
  }

  testkit::TempDir dir_;
};

TEST_F(SoundReadersTest, FLACFramesAreFoundWithTheShorterLastBlock) {
  // 100000 samples in blocks of 4608: the last block holds 3232.
  const auto path = make("tone.flac", tone(44100, 3) + "-af atrim=end_sample=100000 -c:a flac");
  const base::Bytes file = testing::ReadAll(path);
  std::vector<ReadPacket> want;
  // The sizes are compared below, but the probed times are not: those are worked out from the
  // sample count instead.
  for (const auto& p : testing::Probe(path)) want.push_back({p.AtMicros, p.Size});
  // 21 blocks of 4608 make 96768 samples, which leaves 3232 for the 22nd.
  ASSERT_EQ(want.size(), 22u);

  // Through the file and behind an ID3v2 tag, the same frames.
  for (const base::Bytes& bytes : {file, cat({id3Tag(300, false), file})}) {
    // With the tag in front the stream starts at offset 310, and getting the same packets shows
    // that the frame offsets take it into account.
    mkv::MemorySource src(bytes);
    auto r = openFLAC(src, bytes.size());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Info.Codec, "flac");
    EXPECT_EQ((*r)->Info.Rate, 44100u);
    EXPECT_EQ((*r)->Info.Channels, 1);
    // The codec configuration is the bare 34-byte STREAMINFO body, without its block header.
    EXPECT_EQ((*r)->Info.Config.size(), 34u);
    EXPECT_EQ((*r)->Length, micros(100000, 44100));
    const auto got = readAll(**r);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Size, want[i].Size) << i;
      EXPECT_EQ(got[i].At, micros(i * 4608, 44100)) << i;
    }
  }

  base::Bytes silent = file;
  // STREAMINFO's data starts at 8; the rate is its 20 bits from byte 10.
  silent[8 + 10] = silent[8 + 11] = 0;
  // The last four bits of the rate share this byte with the channel count, so only the upper half
  // is cleared. A rate of zero must be refused at open, since no time can be worked out from it.
  silent[8 + 12] &= 0x0F;
  mkv::MemorySource src(silent);
  auto r = openFLAC(src, silent.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Choose a FLAC file.");
}

// A FLAC stream of our own: 4096-sample blocks at 44100 Hz, each frame's
// data holding false sync codes.
base::Bytes flacHeader(std::uint8_t frame) {
  // Sync code with fixed block size, then code 0xC for 4096 samples and 9 for 44100 Hz, then mono.
  // The frame number takes one byte here, so it must stay below 128.
  base::Bytes h = {0xFF, 0xF8, 0xC9, 0x08, frame};
  std::uint8_t crc = 0;
  // CRC-8 with polynomial 7 and a zero start, over the header bytes before it. It is what tells a
  // header from bytes that merely look like a sync code.
  for (std::uint8_t b : h) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 7 : crc << 1);
  }
  h.push_back(crc);
  return h;
}

TEST(FLACReaderTest, FalseSyncCodesInsideAFrameDoNotSplitIt) {
  // 0x80 marks this metadata block, type 0 with 34 bytes, as the last one, so the frames follow
  // directly.
  base::Bytes file = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  base::Bytes info(34, 0);
  info[0] = info[2] = 0x10;  // 4096-sample blocks
  info[10] = 0x0A;           // 44100 Hz: 0x0AC44 in 20 bits
  info[11] = 0xC4;
  info[12] = 0x40;  // mono, 16 bits
  file.insert(file.end(), info.begin(), info.end());
  std::vector<base::Bytes> frames;
  for (std::uint8_t n = 0; n < 4; ++n) {
    // Carries the number that the next real frame would have, so only the broken checksum gives it
    // away.
    base::Bytes wrong_crc = flacHeader(n + 1);
    wrong_crc.back() ^= 0x55;
    // The 87 bytes of a frame hold three decoys: a valid header numbered 9, which is never the
    // next number here, one with the next number but a wrong CRC, and a valid one repeating this
    // frame's number. Taking any of them for a start would split the frame.
    frames.push_back(cat({flacHeader(n), base::Bytes(40, 0x21), flacHeader(9),  // a later frame
                          base::Bytes(3, 0xFF), wrong_crc, flacHeader(n),  // the same frame again
                          base::Bytes(20, 0x33)}));
    file = cat({file, frames.back()});
  }
  mkv::MemorySource src(file);
  auto r = openFLAC(src, file.size());
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<base::Bytes> data;
  const auto got = readAll(**r, &data);
  // Compared byte for byte, so a frame that is cut short or runs into the next one shows even when
  // the count is right.
  EXPECT_EQ(data, frames);
  // The stream information leaves the total sample count at zero, meaning unknown, so the length
  // has to come from the indexed frames: 4 x 4096 = 16384 samples.
  EXPECT_EQ((*r)->Length, micros(4 * 4096, 44100));
}

// A FLAC frame of 192-sample blocks at 44100 Hz, mono: the header with the
// frame number coded in up to 4 bytes, its CRC-8 and one byte of data.
void appendNumberedFLACFrame(base::Bytes& out, std::uint32_t n) {
  // Same layout as in flacHeader, with block size code 1 for 192 samples. Small blocks and minimal
  // data keep a file of over a million frames to about 10 MB.
  base::Bytes h = {0xFF, 0xF8, 0x19, 0x08};
  if (n < 0x80) {
    h.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x800) {
    // Coded in the manner of UTF-8: 200 becomes 0xC3 0x88, that is 3 x 64 + 8.
    h.insert(h.end(), {static_cast<std::uint8_t>(0xC0 | n >> 6),
                       static_cast<std::uint8_t>(0x80 | (n & 0x3F))});
  } else if (n < 0x10000) {
    h.insert(h.end(), {static_cast<std::uint8_t>(0xE0 | n >> 12),
                       static_cast<std::uint8_t>(0x80 | (n >> 6 & 0x3F)),
                       static_cast<std::uint8_t>(0x80 | (n & 0x3F))});
  } else {
    // Needed from 65536 on. The highest number used, 1048576, becomes 0xF4 0x80 0x80 0x80.
    h.insert(h.end(), {static_cast<std::uint8_t>(0xF0 | n >> 18),
                       static_cast<std::uint8_t>(0x80 | (n >> 12 & 0x3F)),
                       static_cast<std::uint8_t>(0x80 | (n >> 6 & 0x3F)),
                       static_cast<std::uint8_t>(0x80 | (n & 0x3F))});
  }
  std::uint8_t crc = 0;
  for (std::uint8_t b : h) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 7 : crc << 1);
  }
  // With the checksum and one data byte a frame is 7 to 10 bytes long, which the space reserved in
  // the index limit test relies on.
  h.insert(h.end(), {crc, 0});
  out.insert(out.end(), h.begin(), h.end());
}

// The stream information of appendNumberedFLACFrame's frames: fixed
// 192-sample blocks at 44100 Hz, mono, 16 bits.
void appendNumberedFLACInfo(base::Bytes& out) {
  base::Bytes info(34, 0);
  // Low bytes of the smallest and the largest block size; equal values announce a fixed block
  // size.
  info[1] = info[3] = 192;
  info[10] = 0x0A;  // 44100 Hz: 0x0AC44 in 20 bits
  info[11] = 0xC4;
  info[12] = 0x40;
  out.insert(out.end(), info.begin(), info.end());
}

// Empty padding blocks before the stream information: a real file has a
// handful of metadata blocks; millions would take minutes to read.
TEST(FLACReaderTest, MetadataBlocksStopAtTheirLimit) {
  // With the stream information these make 101, 65536 and 65537 blocks, so the last two sit on
  // either side of the limit.
  for (const std::size_t padding : {std::size_t{100}, std::size_t{65535}, std::size_t{65536}}) {
    base::Bytes file = {'f', 'L', 'a', 'C'};
    // A padding block of length zero is just its four-byte header, and its clear top bit says that
    // more blocks follow.
    for (std::size_t i = 0; i < padding; ++i) file.insert(file.end(), {0x01, 0, 0, 0});
    file.insert(file.end(), {0x80, 0, 0, 34});
    appendNumberedFLACInfo(file);
    for (std::uint32_t n = 0; n < 4; ++n) appendNumberedFLACFrame(file, n);
    mkv::MemorySource src(file);
    auto r = openFLAC(src, file.size());
    // At most 65,536 blocks, the stream information included.
    if (padding < 65536) {
      EXPECT_TRUE(r) << padding << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << padding;
      EXPECT_EQ(r.error().Message(), "Choose a FLAC file.") << padding;
    }
  }
}

TEST(FLACReaderTest, TheIndexStopsAtItsLimit) {
  base::Bytes file = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  appendNumberedFLACInfo(file);
  // Room for the longest form of each frame, so that a million appends do not regrow the buffer.
  file.reserve(file.size() + (kMaxSoundIndex + 1) * 10);
  // The bound is inclusive, which makes one frame more than the index may hold.
  for (std::uint32_t n = 0; n <= kMaxSoundIndex; ++n) appendNumberedFLACFrame(file, n);
  mkv::MemorySource src(file);
  auto r = openFLAC(src, file.size());
  // Too many frames are no error: the file opens with the index cut at its limit.
  ASSERT_TRUE(r) << r.error().Message();
  // The frame past the limit is not indexed: the sound ends before it.
  EXPECT_EQ((*r)->Length, micros(kMaxSoundIndex * 192, 44100));
  // A time past the end lands on the last indexed frame, number 1048575.
  EXPECT_EQ((*r)->Seek(~std::uint64_t{0}).value(), micros((kMaxSoundIndex - 1) * 192, 44100));
}

TEST_F(SoundReadersTest, MP3InfoFramesTagsAndFormatChanges) {
  const std::string mp3 = "-c:a libmp3lame -b:a 128k ";
  // ffmpeg writes an info frame and an ID3v2 tag unless told otherwise, so this file has both and
  // the next one neither.
  const auto xing = make("xing.mp3", tone(44100, 2) + mp3);
  const auto plain = make("plain.mp3", tone(44100, 2) + mp3 + "-write_xing 0 -id3v2_version 0");
  // The ID3v1 tag sits at the end of the file, where it must not be counted as a frame.
  const auto id3v1 = make("v1.mp3", tone(44100, 2) + mp3 + "-write_xing 0 -write_id3v1 1");
  const auto other = make("48k.mp3", tone(48000, 1) + mp3 + "-write_xing 0 -id3v2_version 0");
  // ffprobe passes over the info frame as the reader does.
  const auto probed = testing::Probe(xing);
  ASSERT_FALSE(probed.empty());

  const base::Bytes plain_bytes = testing::ReadAll(plain);
  struct Case {
    std::string Name;
    base::Bytes File;
    std::size_t Frames;
  };
  // The same count is expected throughout: the info frame is not sound, tags and 1000 bytes of
  // junk are passed over, and indexing ends where the rate changes from 44100 to 48000 Hz.
  const std::vector<Case> cases = {
      {"xing", testing::ReadAll(xing), probed.size()},
      {"plain", plain_bytes, probed.size()},
      {"id3v1", testing::ReadAll(id3v1), probed.size()},
      {"footer", cat({id3Tag(100, true), plain_bytes}), probed.size()},
      {"junk", cat({base::Bytes(1000, 0), plain_bytes}), probed.size()},
      {"rate change", cat({plain_bytes, testing::ReadAll(other)}), probed.size()},
  };
  for (const Case& c : cases) {
    mkv::MemorySource src(c.File);
    auto r = openMP3(src, c.File.size());
    ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
    EXPECT_EQ((*r)->Info.Codec, "mp3");
    EXPECT_EQ((*r)->Info.Rate, 44100u);
    EXPECT_EQ((*r)->Info.Channels, 1);
    const auto got = readAll(**r);
    ASSERT_EQ(got.size(), c.Frames) << c.Name;
    // Behind an info frame the times are those of the file less the second
    // frame's, which the info frame took.
    const bool info = c.Name == "xing";
    // Subtracting two rounded times is not the same as rounding the difference. Frame 2 behind an
    // info frame is at micros(3456) - micros(1152) = 78367 - 26122 = 52245, while in a plain file
    // it is at micros(2304) = 52244.
    const auto at = [&](std::size_t frame) {
      return info ? micros((frame + 1) * 1152, 44100) - micros(1152, 44100)
                  : micros(frame * 1152, 44100);
    };
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].At, at(i)) << c.Name << " " << i;
      EXPECT_EQ(got[i].Size, probed[i].Size) << c.Name << " " << i;
    }
    // The info frame's time is turned back into samples: 26122 microseconds at 44100 Hz are 1151,
    // one less than the 1152 it held. The length expected behind an info frame is therefore one
    // sample more than the packets add up to.
    const std::uint64_t samples =
        (got.size() + (info ? 1 : 0)) * 1152 - (info ? micros(1152, 44100) * 44100 / 1000000 : 0);
    EXPECT_EQ((*r)->Length, micros(samples, 44100)) << c.Name;
  }

  // 1000 bytes of junk were accepted above and 70000 are not, although good frames follow: the
  // search for a first frame gives up somewhere in between.
  const base::Bytes junk = cat({base::Bytes(70000, 0), plain_bytes});
  mkv::MemorySource src(junk);
  auto r = openMP3(src, junk.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Choose an MP3 file with MPEG audio Layer III frames.");
}

TEST_F(SoundReadersTest, OggVorbisAndOpus) {
  const auto vorbis = make("tone.ogg", tone(44100, 2) + "-c:a libvorbis");
  const auto opus = make("tone.opus", tone(48000, 2) + "-c:a libopus");
  const auto theora = make("video.ogg", "-f lavfi -i testsrc=size=64x48:duration=1 " +
                                            tone(44100, 1) + "-c:v libtheora -c:a libvorbis");
  for (const auto& [path, codec, rate] :
       {std::tuple{vorbis, "vorbis", 44100u}, std::tuple{opus, "opus", 48000u}}) {
    const base::Bytes bytes = testing::ReadAll(path);
    mkv::MemorySource src(bytes);
    auto r = openOgg(src, bytes.size());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Info.Codec, codec);
    EXPECT_EQ((*r)->Info.Rate, rate);
    EXPECT_EQ((*r)->Info.Channels, 1);
    // Sizes alone are compared with ffprobe; packet times are checked on built pages further down,
    // where the granule positions are known.
    std::vector<std::size_t> sizes;
    for (const ReadPacket& p : readAll(**r)) sizes.push_back(p.Size);
    std::vector<std::size_t> want;
    for (const auto& p : testing::Probe(path)) want.push_back(p.Size);
    EXPECT_EQ(sizes, want) << codec;
    // The length leaves the pre-skip out: it is the tone's.
    EXPECT_EQ((*r)->Length, 2000000u) << codec;
  }
  const base::Bytes opus_bytes = testing::ReadAll(opus);
  mkv::MemorySource opus_src(opus_bytes);
  auto r = openOgg(opus_src, opus_bytes.size());
  ASSERT_TRUE(r);
  // For Opus the configuration begins with the identification header's own magic.
  EXPECT_EQ(base::Bytes((*r)->Info.Config.begin(), (*r)->Info.Config.begin() + 8),
            base::Bytes({'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'}));

  // The file's Vorbis stream is of a kind accepted above, but the Theora stream beside it gets the
  // whole file refused.
  const base::Bytes video = testing::ReadAll(theora);
  mkv::MemorySource video_src(video);
  auto refused = openOgg(video_src, video.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Choose an OGG file with Vorbis or Opus sound.");
}

// Ogg pages of our own, for structures encoders rarely make.
class OggBuilder {
 public:
  // A page holding `parts`: each is a piece of a packet and whether the
  // packet ends on this page (a piece that goes on is a multiple of 255).
  OggBuilder& Page(std::uint8_t type, std::int64_t granule,
                   std::vector<std::pair<base::Bytes, bool>> parts, std::uint32_t serial = 7) {
    // A packet's length is a run of 255s closed by a smaller value: 510 bytes ending here give
    // 255, 255, 0, and 510 bytes going on to the next page give 255, 255. The caller must keep a
    // page to 255 segments, as their count is written in one byte.
    base::Bytes segments, body;
    for (const auto& [piece, ends] : parts) {
      std::size_t n = piece.size();
      for (; n >= 255; n -= 255) segments.push_back(255);
      if (ends) segments.push_back(static_cast<std::uint8_t>(n));
      body.insert(body.end(), piece.begin(), piece.end());
    }
    base::Bytes page = {'O', 'g', 'g', 'S', 0, type};
    // Little-endian, so a granule position of -1 comes out as eight 0xFF bytes.
    for (int i = 0; i < 8; ++i) page.push_back(static_cast<std::uint8_t>(granule >> (8 * i)));
    for (int i = 0; i < 4; ++i) page.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
    page.insert(page.end(), 8, 0);  // sequence and CRC, not checked
    page.push_back(static_cast<std::uint8_t>(segments.size()));
    // The segment table has to stand before the packet data, since it tells a reader where the
    // packets end.
    for (const base::Bytes* part : {&page, &segments, &body}) {
      bytes_.insert(bytes_.end(), part->begin(), part->end());
    }
    return *this;
  }
  // A packet too long for one page, spread over pages of granule -1 and
  // ended on a page with `granule`, followed there by `after`.
  OggBuilder& Long(std::size_t size, std::int64_t granule, const base::Bytes& after) {
    // The fullest page possible: 255 segments of 255 bytes, 65025 in all.
    const std::size_t per_page = 255 * 255;
    std::size_t left = size;
    bool first = true;
    // A packet of 130060 bytes gives two full pages and 10 bytes on a last one. Header type 1
    // marks a page that begins with the rest of an earlier packet, so only the first page has type
    // 0.
    while (left > per_page) {
      Page(first ? 0 : 1, -1, {{base::Bytes(per_page, 0x44), false}});
      left -= per_page;
      first = false;
    }
    return Page(first ? 0 : 1, granule, {{base::Bytes(left, 0x44), true}, {after, true}});
  }
  // Vorbis headers at `rate`: identification (30 bytes), comment, setup.
  OggBuilder& VorbisHeaders(std::uint32_t rate, std::size_t comment = 20) {
    // Packet type 1, the name, version 0 and two channels; the rate follows at byte 12, lowest
    // byte first.
    base::Bytes id = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2};
    for (int i = 0; i < 4; ++i) id.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
    id.resize(30, 0);
    // Type 2 marks the first page of a stream, and the identification packet has that page to
    // itself.
    Page(0x02, 0, {{id, true}});
    return Page(0, 0, {{base::Bytes(comment, 3), true}, {base::Bytes(40, 5), true}});
  }
  const base::Bytes& Bytes() const { return bytes_; }

 private:
  base::Bytes bytes_;
};

TEST(OggReaderTest, APacketSpanningPagesComesOutWholeAndSeeksSkipItsTail) {
  OggBuilder b;
  // The long packet fills two pages of granule -1 and ends with 10 bytes on a third, where the
  // 50-byte packet follows it.
  b.VorbisHeaders(48000, 510)  // a comment of 2 x 255 bytes
      .Page(0, 1000, {{base::Bytes(100, 0xA1), true}})
      .Long(2 * 255 * 255 + 10, 3000, base::Bytes(50, 0xC3))
      .Page(0, 6000, {{base::Bytes(60, 0xD4), true}});
  mkv::MemorySource src(b.Bytes());
  auto r = openOgg(src, b.Bytes().size());
  ASSERT_TRUE(r) << r.error().Message();
  // Byte 2, the laced lengths 30 and 510 (255, 255, 0), then the packets.
  const base::Bytes& config = (*r)->Info.Config;
  EXPECT_EQ(base::Bytes(config.begin(), config.begin() + 5), (base::Bytes{2, 30, 255, 255, 0}));
  EXPECT_EQ(config.size(), 5u + 30 + 510 + 40);

  // 20833 and 62500 microseconds.
  const std::uint64_t t1 = micros(1000, 48000), t2 = micros(3000, 48000);
  // Packets are timed from the last known granule position before them, not one by one. The long
  // packet thus starts at t1, and the 50-byte one shares that time because it lies on the page
  // that ends the long one.
  EXPECT_THAT(readAll(**r), ElementsAre(ReadPacket{0, 100}, ReadPacket{t1, 2 * 255 * 255 + 10},
                                        ReadPacket{t1, 50}, ReadPacket{t2, 60}));
  EXPECT_EQ((*r)->Length, micros(6000, 48000));
  // Pages of granule -1 are no seek points: into the long packet is the
  // page that ends it, whose first packet is the long one's tail.
  auto at = (*r)->Seek(t1 + 1000);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, t1);
  EXPECT_THAT(readAll(**r), ElementsAre(ReadPacket{t1, 50}, ReadPacket{t2, 60}));
  // One microsecond before t1 falls back to the first page, from which the four packets come out
  // again.
  EXPECT_EQ((*r)->Seek(t1 - 1).value(), 0u);
  EXPECT_EQ(readAll(**r).size(), 4u);
}

TEST(OggReaderTest, PacketsBeyondSixteenMiB) {
  // One byte over the limit: 258 full pages and 767 bytes on one more.
  const std::size_t huge = kMaxSoundPacket + 1;
  OggBuilder later;
  later.VorbisHeaders(48000)
      .Page(0, 1000, {{base::Bytes(100, 1), true}})
      .Long(huge, 2000, base::Bytes(70, 2));
  mkv::MemorySource src(later.Bytes());
  auto r = openOgg(src, later.Bytes().size());
  ASSERT_TRUE(r) << r.error().Message();
  // The oversized packet is left out without an error, and the packet behind its tail on the same
  // page still comes out.
  EXPECT_THAT(readAll(**r), ElementsAre(ReadPacket{0, 100}, ReadPacket{micros(1000, 48000), 70}));

  // Here the oversized packet is the first of the stream, where the identification header belongs,
  // so no codec can be recognised.
  OggBuilder first;
  first.Long(huge, 0, base::Bytes(10, 3));
  base::Bytes bytes = first.Bytes();
  // Byte 5 of a page is its header type, which Long wrote as 0.
  bytes[5] = 0x02;  // the first page begins the stream
  mkv::MemorySource first_src(bytes);
  auto refused = openOgg(first_src, bytes.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Choose an OGG file with Vorbis or Opus sound.");
}

TEST(OggReaderTest, TimesThatDoNotFitSaturate) {
  OggBuilder b;
  b.VorbisHeaders(48000)
      .Page(0, 1000, {{base::Bytes(100, 1), true}})
      .Page(0, 0x7FFFFFFFFFFFFFFF, {{base::Bytes(60, 2), true}});
  mkv::MemorySource src(b.Bytes());
  auto r = openOgg(src, b.Bytes().size());
  ASSERT_TRUE(r) << r.error().Message();
  // 2^63 - 1 samples at 48 kHz are more microseconds than 64 bits hold.
  EXPECT_EQ((*r)->Length, ~std::uint64_t{0});
  // The last packet's time stays small, because it comes from the granule position of the page
  // before.
  EXPECT_THAT(readAll(**r), ElementsAre(ReadPacket{0, 100}, ReadPacket{micros(1000, 48000), 60}));
}

// What every reader does at the ends and in between.
TEST_F(SoundReadersTest, SeekAndTheEndOfTheStream) {
  const std::vector<std::pair<std::filesystem::path, Opener>> files = {
      {make("s.flac", tone(44100, 3) + "-c:a flac"), kOpenFLAC},
      {make("s.mp3", tone(44100, 3) + "-c:a libmp3lame -b:a 96k"), kOpenMP3},
      {make("s.ogg", tone(44100, 3) + "-c:a libvorbis"), kOpenOgg},
  };
  for (const auto& [path, open] : files) {
    SCOPED_TRACE(path.filename().string());
    // Through the file itself, as playback opens it.
    auto file = mkv::File::Open(path);
    ASSERT_TRUE(file);
    auto r = open(**file, (*file)->Stat()->Size);
    ASSERT_TRUE(r) << r.error().Message();
    const auto all = readAll(**r);
    ASSERT_GT(all.size(), 10u);
    // Reading past the end is no error and can be repeated.
    for (int i = 0; i < 2; ++i) EXPECT_EQ((*r)->Next().value(), std::nullopt) << "stays at the end";

    // Seeking still works once the end was reached, and position 0 brings back the whole stream.
    EXPECT_EQ((*r)->Seek(0).value(), all.front().At);
    EXPECT_EQ(readAll(**r), all);
    // The last packet starting at or before 1.5 s, and on from there.
    auto at = (*r)->Seek(1500000);
    ASSERT_TRUE(at);
    EXPECT_LE(*at, 1500000u);
    const auto rest = readAll(**r);
    ASSERT_FALSE(rest.empty());
    // The time Seek returns is that of the packet Next gives first.
    EXPECT_EQ(rest.front().At, *at);
    // The first packet later than the one found must lie beyond 1.5 s, or Seek stopped too early.
    // Comparing times rather than places in the list lets packets that share an Ogg page's time
    // count as one point.
    EXPECT_GT(
        std::find_if(all.begin(), all.end(), [&](const ReadPacket& p) { return p.At > *at; })->At,
        1500000u);
    EXPECT_EQ(rest.back(), all.back());
  }
}

// Cut or flipped files open and read to their end, or give one of the
// readers' own texts or a read error.
TEST_F(SoundReadersTest, DamagedFilesNeverCrash) {
  const std::vector<std::pair<base::Bytes, Opener>> files = {
      {testing::ReadAll(make("d.flac", tone(44100, 0.5) + "-c:a flac")), kOpenFLAC},
      {testing::ReadAll(make("d.mp3", tone(44100, 0.5) + "-c:a libmp3lame")), kOpenMP3},
      {testing::ReadAll(make("d.ogg", tone(44100, 0.5) + "-c:a libvorbis")), kOpenOgg},
      {testing::ReadAll(make("d.opus", tone(48000, 0.5) + "-c:a libopus")), kOpenOgg},
  };
  // Damage may show as a refusal at open, as an unexpected end of file, or not at all. Another
  // error text fails the test.
  const auto allowed = [](const base::Error& e) {
    const std::string& m = e.Message();
    return m == ErrChooseFLAC.Message() || m == ErrChooseMP3.Message() ||
           m == ErrChooseOgg.Message() || base::Is(e, base::ErrUnexpectedEOF);
  };
  // An allowed error is a proper outcome, at open or at a later packet, and ends the run early.
  // What must not happen is a crash or a reader that never finishes.
  auto exercise = [&](const base::Bytes& bytes, const Opener& open) {
    mkv::MemorySource src(bytes);
    auto r = open(src, bytes.size());
    if (!r) {
      EXPECT_TRUE(allowed(r.error())) << r.error().Message();
      return;
    }
    // Half a second of sound has far fewer packets than this bound, so reaching it means that the
    // reader no longer advances to an end.
    for (int i = 0; i < 100000; ++i) {
      auto p = (*r)->Next();
      if (!p) {
        EXPECT_TRUE(allowed(p.error())) << p.error().Message();
        return;
      }
      if (!*p) return;
    }
    ADD_FAILURE() << "no end";
  };
  // The fixed seed gives the same sequence in each run, so a failure can be repeated with the same
  // input files.
  std::mt19937 rng(11);
  for (const auto& [bytes, open] : files) {
    // A file of 6500 bytes gets a stride of 10 and is cut to 651 lengths, from empty to whole.
    // Below 1200 bytes the stride is 1 and every length is tried.
    const std::size_t stride = std::max<std::size_t>(1, bytes.size() / 600);
    for (std::size_t n = 0; n <= bytes.size(); n += stride) {
      exercise(base::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), open);
    }
    // Each round flips up to three single bits in a fresh copy; two that hit the same bit cancel
    // out.
    for (int i = 0; i < 300; ++i) {
      base::Bytes flipped = bytes;
      for (int k = 0; k < 3; ++k)
        flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
      exercise(flipped, open);
    }
  }
}

}  // namespace
}  // namespace quarn::presentation
