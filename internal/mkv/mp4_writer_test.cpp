/*
 * Writes short recordings into a sink in memory, then parses the finished bytes and checks boxes,
 * samples and times. The helpers at the top build packets and read box fields by byte offset, so
 * the tests see the file as a player would. A test that inspects the index makes a writer, stores
 * a keyframe first, and calls Finalize before it looks up anything under moov, which is not
 * written until then. Refused packets are checked by their error and by what the sink holds
 * afterwards, and a sink that fails on demand covers output errors.
 */
#include "internal/mkv/mp4_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mkv/codec_config.h"
#include "internal/mkv/mkv_test_util.h"

namespace quarn::mkv {
namespace {

using testing::Cat;
using testing::Find;
using testing::Get;

// With fps 0 the writer gets no frame rate and times follow the packets; the default of 30 makes
// one frame 90000 / 30 = 3000 ticks. No visible size is set, so the coded 64x48 is also the
// displayed size.
Video h264(std::uint16_t fps = 30) {
  return Video{.Codec = proto::Codec::kH264, .Width = 64, .Height = 48, .FPS = fps};
}

Packet packet(std::uint64_t at, bool key, base::Bytes data) {
  return Packet{.AtMicros = at, .Keyframe = key, .Data = std::move(data)};
}

Packet key(std::uint64_t at) { return packet(at, true, testing::H264Keyframe()); }
Packet delta(std::uint64_t at) { return packet(at, false, testing::H264Delta()); }

// The stts entries as (count, delta) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> stts(const base::Bytes& file) {
  // A missing box gives an empty list, so the comparison in the test fails instead of the lookup
  // crashing.
  auto box = Find(file, "moov/trak/mdia/minf/stbl/stts");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (!box) return out;
  const std::uint64_t n = Get(box->Body, 4, 4);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Four bytes of version and flags and four of count come first, then 8 bytes an entry: entry 1
    // has its count at 16 and its delta at 20.
    out.emplace_back(Get(box->Body, 8 + 8 * i, 4), Get(box->Body, 12 + 8 * i, 4));
  }
  return out;
}

// Duration field of mvhd, tkhd or mdhd, by the box's version.
std::uint64_t duration(const base::Bytes& file, const char* path) {
  auto box = Find(file, path);
  if (!box) return 0;
  const bool tkhd = std::string(path).ends_with("tkhd");
  // Version 1 has two 8-byte dates before the duration, version 0 two 4-byte ones. Then come 4
  // bytes of time scale, or in tkhd 8 bytes of track ID and reserved space. So mvhd has its
  // duration at 24 or 16, tkhd at 28 or 20.
  if (box->Body[0] == 1) return Get(box->Body, 4 + 16 + (tkhd ? 8 : 4), 8);
  return Get(box->Body, 4 + 8 + (tkhd ? 8 : 4), 4);
}

TEST(Video, Valid) {
  struct Case {
    const char* Name;
    Video V;
    bool Want;
  };
  // Starts from a valid 1920x1080 picture and applies one change, so a refusal can only come from
  // the field the case names.
  const auto v = [](auto change) {
    Video video{.Codec = proto::Codec::kHEVC, .Width = 1920, .Height = 1080, .FPS = 30};
    change(video);
    return video;
  };
  // The limits are tested on both sides. In "visible wraps" 65535 + 1 would be 0 in 16 bits and
  // pass; in "visible too high" 1 + 1080 = 1081 exceeds the height by one.
  const std::vector<Case> cases = {
      {"plain", v([](Video&) {}), true},
      {"8192 square", v([](Video& x) { x.Width = x.Height = 8192; }), true},
      {"8193 wide", v([](Video& x) { x.Width = 8193; }), false},
      {"zero high", v([](Video& x) { x.Height = 0; }), false},
      {"240 fps", v([](Video& x) { x.FPS = 240; }), true},
      {"241 fps", v([](Video& x) { x.FPS = 241; }), false},
      {"visible 0 at 0", v([](Video& x) { x.VisibleWidth = 0; }), true},
      {"visible wraps", v([](Video& x) { x.VisibleX = 65535, x.VisibleWidth = 1; }), false},
      {"visible too high", v([](Video& x) { x.VisibleY = 1, x.VisibleHeight = 1080; }), false},
      {"codec 0", v([](Video& x) { x.Codec = static_cast<proto::Codec>(0); }), false},
      {"codec 4", v([](Video& x) { x.Codec = static_cast<proto::Codec>(4); }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.V.Valid(), c.Want) << c.Name;
    BufferSink sink;
    auto writer = NewMP4Writer(sink, c.V);
    // NewMP4Writer must agree with Valid in each case, so a bad description is refused before any
    // packet arrives.
    EXPECT_EQ(writer.has_value(), c.Want) << c.Name;
    if (!writer) {
      EXPECT_TRUE(base::Is(writer.error(), ErrInvalidVideoFormat));
    }
  }
}

TEST(MP4Writer, FileLayoutAndIndex) {
  BufferSink sink;
  auto writer = NewMP4Writer(sink, h264());
  ASSERT_TRUE(writer.has_value());
  // The first packet's time becomes zero in the file: 1000, 34333 and 67667 are stored as 0, 33333
  // and 66667 microseconds, and the end as 100000.
  ASSERT_TRUE(writer->Write(key(1000)));
  ASSERT_TRUE(writer->Write(delta(1000 + 33333)));
  ASSERT_TRUE(writer->Write(key(1000 + 66667)));
  ASSERT_TRUE(writer->Finalize(1000 + 100000));
  const base::Bytes& file = sink.Data();

  const base::Bytes ftyp = Cat({{0, 0, 0, 28},
                                {'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0},
                                {'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'm', 'p', '4', '1'}});
  ASSERT_GE(file.size(), 44U);
  EXPECT_EQ(base::Bytes(file.begin(), file.begin() + 28), ftyp);
  const auto top = testing::Boxes(file);
  ASSERT_EQ(top.size(), 3U);
  EXPECT_EQ(top[1].Type, "mdat");
  // A 16-byte header is the 64-bit size form of a box; the usual one takes 8 bytes.
  EXPECT_EQ(top[1].HeaderSize, 16U);
  EXPECT_EQ(top[2].Type, "moov");

  // Samples are the units behind 4-byte lengths, found where co64 says.
  auto stsz = Find(file, "moov/trak/mdia/minf/stbl/stsz");
  auto co64 = Find(file, "moov/trak/mdia/minf/stbl/co64");
  auto stss = Find(file, "moov/trak/mdia/minf/stbl/stss");
  ASSERT_TRUE(stsz && co64 && stss);
  // In stsz the count sits at 8 and the sizes start at 12, after the common sample size field; in
  // co64 the count sits at 4 and the offsets start at 8.
  ASSERT_EQ(Get(stsz->Body, 8, 4), 3U);
  // Start codes give way to 4-byte big-endian lengths, and the parameter sets stay in the sample:
  // (4 + 7) + (4 + 4) + (4 + 5) = 28 bytes.
  const base::Bytes want_key = Cat({{0, 0, 0, 7},
                                    testing::H264SPS(),
                                    {0, 0, 0, 4},
                                    testing::H264PPS(),
                                    {0, 0, 0, 5},
                                    testing::H264IDR()});
  const base::Bytes want_delta = Cat({{0, 0, 0, 4}, testing::H264Slice()});
  const std::vector<base::Bytes> want = {want_key, want_delta, want_key};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t size = Get(stsz->Body, 12 + 4 * i, 4);
    const std::uint64_t offset = Get(co64->Body, 8 + 8 * i, 8);
    ASSERT_LE(offset + size, file.size());
    EXPECT_EQ(base::Bytes(file.begin() + offset, file.begin() + offset + size), want[i]) << i;
  }
  // The first sample follows 28 bytes of ftyp and 16 of mdat header.
  EXPECT_EQ(Get(co64->Body, 8, 8), 44U);
  EXPECT_EQ(Get(stss->Body, 4, 4), 2U);  // samples 1 and 3
  EXPECT_EQ(Get(stss->Body, 8, 4), 1U);
  EXPECT_EQ(Get(stss->Body, 12, 4), 3U);

  // Ticks 0, 3000, 6000 and an end of 100 ms: D = 9000.
  EXPECT_EQ(stts(file), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3000}}));
  // mvhd and tkhd count milliseconds, mdhd counts 90 kHz ticks: 100 ms is 100 in the first two and
  // 100 * 90 = 9000 in the last.
  EXPECT_EQ(duration(file, "moov/mvhd"), 100U);
  EXPECT_EQ(duration(file, "moov/trak/tkhd"), 100U);
  EXPECT_EQ(duration(file, "moov/trak/mdia/mdhd"), 9000U);

  // The +8 skips the version, flags and entry count of stsd; the +78 below skips the fixed fields
  // of a video sample entry to reach its child boxes.
  auto entry = Find(file, "moov/trak/mdia/minf/stbl/stsd+8/avc1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(Get(entry->Body, 24, 2), 64U);
  EXPECT_EQ(Get(entry->Body, 26, 2), 48U);
  auto avcc = Find(entry->Body, "+78/avcC");
  ASSERT_TRUE(avcc.has_value());
  EXPECT_EQ(avcc->Body[1], 66);
  // The whole picture is visible, so no clean aperture is written.
  EXPECT_FALSE(Find(entry->Body, "+78/clap").has_value());
  auto hdlr = Find(file, "moov/trak/mdia/hdlr");
  ASSERT_TRUE(hdlr.has_value());
  // The name starts after 24 bytes of fixed fields. The explicit length 13 keeps the closing zero
  // byte in the expected string, which a plain literal would lose.
  EXPECT_EQ(std::string(hdlr->Body.begin() + 24, hdlr->Body.end()),
            std::string("Quarn Zirare\0", 13));
}

// Checks how packet times become sample durations: each sample lasts until the next one starts,
// and the last until the end given to Finalize, with one tick as the least.
TEST(MP4Writer, Timing) {
  struct Case {
    const char* Name;
    std::uint16_t FPS;
    std::vector<std::uint64_t> At;
    std::uint64_t End;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Want;
  };
  // At 30 fps, 1000 microseconds is still frame 0, so that sample moves to frame 1, and 66667 is
  // frame 2: starts 0, 3000, 6000. Without a rate, 40000 microseconds is 3600 ticks and an end of
  // 100000 is 9000, which leaves 5400 for the last sample. Two packets at the same time without a
  // rate start one tick apart.
  const std::vector<Case> cases = {
      // Both fall on frame 0: the second takes frame 1.
      {"same frame", 30, {0, 1000, 66667}, 0, {{2, 3000}, {1, 1}}},
      {"no frame rate, same time", 0, {500, 500}, 0, {{2, 1}}},
      {"no frame rate", 0, {0, 40000}, 100000, {{1, 3600}, {1, 5400}}},
      // An end before the last packet: the last sample lasts one tick.
      {"end before the last packet", 30, {0, 33333}, 10, {{1, 3000}, {1, 1}}},
  };
  for (const auto& c : cases) {
    BufferSink sink;
    auto writer = NewMP4Writer(sink, h264(c.FPS));
    ASSERT_TRUE(writer.has_value());
    for (std::size_t i = 0; i < c.At.size(); ++i) {
      ASSERT_TRUE(writer->Write(i == 0 ? key(c.At[i]) : delta(c.At[i]))) << c.Name;
    }
    ASSERT_TRUE(writer->Finalize(c.End));
    EXPECT_EQ(stts(sink.Data()), c.Want) << c.Name;
  }
}

TEST(MP4Writer, CleanApertureForAVisibleRectangle) {
  BufferSink sink;
  auto writer = NewMP4Writer(sink, Video{.Codec = proto::Codec::kH264,
                                         .Width = 1920,
                                         .Height = 1088,
                                         .VisibleWidth = 1920,
                                         .VisibleHeight = 1080,
                                         .FPS = 30});
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->Write(key(0)));
  ASSERT_TRUE(writer->Finalize(0));
  const base::Bytes& file = sink.Data();
  auto entry = Find(file, "moov/trak/mdia/minf/stbl/stsd+8/avc1");
  ASSERT_TRUE(entry.has_value());
  // The sample entry keeps the coded height of 1088, while tkhd below carries the displayed 1080.
  EXPECT_EQ(Get(entry->Body, 26, 2), 1088U);
  auto clap = Find(entry->Body, "+78/clap");
  auto pasp = Find(entry->Body, "+78/pasp");
  ASSERT_TRUE(clap && pasp);
  // Four fractions: width, height, and the horizontal and vertical distance from the coded centre
  // to the visible centre. Vertically that is 1080/2 - 1088/2 = -4, written as -8 over 2.
  const std::vector<std::uint32_t> want = {1920, 1, 1080, 1, 0, 2, static_cast<std::uint32_t>(-8),
                                           2};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Get(clap->Body, 4 * i, 4), want[i]) << i;
  EXPECT_EQ(Get(pasp->Body, 0, 4), 1U);
  EXPECT_EQ(Get(pasp->Body, 4, 4), 1U);
  auto tkhd = Find(file, "moov/trak/tkhd");
  ASSERT_TRUE(tkhd.has_value());
  // The displayed size is in the last 8 bytes of tkhd, as 16.16 fixed point, hence the shift.
  EXPECT_EQ(Get(tkhd->Body, tkhd->Body.size() - 8, 4), 1920U << 16);
  EXPECT_EQ(Get(tkhd->Body, tkhd->Body.size() - 4, 4), 1080U << 16);
}

TEST(MP4Writer, Refusals) {
  BufferSink sink;
  auto writer = NewMP4Writer(sink, h264());
  ASSERT_TRUE(writer.has_value());
  auto st = writer->Write(delta(0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotKeyframeStart));
  // The refusal comes before the file header is written, so the sink is still empty.
  EXPECT_TRUE(sink.Data().empty());

  st = writer->Write(packet(0, true, {}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidPacket));
  // One byte over 16 MiB. The bytes hold no start code either, yet the packet error is expected,
  // not the configuration error.
  st = writer->Write(packet(0, true, base::Bytes(16777217, 1)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidPacket));
  // A keyframe without parameter sets gives nothing to build the configuration record from.
  st = writer->Write(packet(0, true, Cat({testing::StartCode(), testing::H264IDR()})));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidConfig));

  ASSERT_TRUE(writer->Write(key(100)));
  ASSERT_TRUE(writer->Write(delta(100)));  // same time is fine
  // Taken after two accepted packets; the refused ones that follow must not add a byte.
  const std::size_t size = sink.Data().size();
  st = writer->Write(delta(99));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrTimestampBackward));
  st = writer->Write(packet(200, false, {0x41, 0x9A}));  // not Annex B
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidConfig));
  EXPECT_EQ(sink.Data().size(), size);
  ASSERT_TRUE(writer->Write(delta(200)));  // still usable

  ASSERT_TRUE(writer->Finalize(300));
  // A copy, not a reference: it must keep the first result. A second Finalize that ran with 900
  // would change the durations, and the comparison at the end would show it.
  const base::Bytes finished = sink.Data();
  EXPECT_TRUE(writer->Finalize(900));
  st = writer->Write(delta(400));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidPacket));
  EXPECT_EQ(sink.Data(), finished);
}

TEST(MP4Writer, FinalizeWithoutSamplesWritesNothing) {
  BufferSink sink;
  auto writer = NewMP4Writer(sink, h264());
  ASSERT_TRUE(writer.has_value());
  // A refused packet does not count as a sample, so Finalize has nothing to complete.
  ASSERT_FALSE(writer->Write(delta(0)));
  EXPECT_TRUE(writer->Finalize(1000));
  EXPECT_TRUE(sink.Data().empty());
}

TEST(MP4Writer, AV1Samples) {
  const base::Bytes seq = testing::AV1Sequence();
  const base::Bytes td = testing::AV1TemporalDelimiter(), frame = testing::AV1Frame();
  BufferSink sink;
  auto writer = NewMP4Writer(sink, Video{.Codec = proto::Codec::kAV1, .Width = 64, .Height = 48});
  ASSERT_TRUE(writer.has_value());
  // The temporal delimiter is dropped from the sample; the sequence header stays in it.
  ASSERT_TRUE(writer->Write(packet(0, true, Cat({td, seq, frame}))));
  // Without its temporal delimiter this packet is empty. It is refused with ErrPacketTooLarge and
  // gets no index entry, so three samples remain of four writes.
  auto st = writer->Write(packet(10, false, td));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrPacketTooLarge));
  ASSERT_TRUE(writer->Write(packet(20, false, Cat({td, frame}))));
  // The writer puts the sequence header kept from the first keyframe in front, so each keyframe
  // can be decoded on its own.
  ASSERT_TRUE(writer->Write(packet(30, true, Cat({td, frame}))));  // no sequence header
  ASSERT_TRUE(writer->Finalize(40));

  const base::Bytes& file = sink.Data();
  auto co64 = Find(file, "moov/trak/mdia/minf/stbl/co64");
  auto stsz = Find(file, "moov/trak/mdia/minf/stbl/stsz");
  ASSERT_TRUE(co64 && stsz);
  const std::vector<base::Bytes> want = {Cat({seq, frame}), frame, Cat({seq, frame})};
  ASSERT_EQ(Get(stsz->Body, 8, 4), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::uint64_t offset = Get(co64->Body, 8 + 8 * i, 8),
                        size = Get(stsz->Body, 12 + 4 * i, 4);
    EXPECT_EQ(base::Bytes(file.begin() + offset, file.begin() + offset + size), want[i]) << i;
  }
  auto av1c = Find(file, "moov/trak/mdia/minf/stbl/stsd+8/av01/+78/av1C");
  ASSERT_TRUE(av1c.has_value());
  // The sequence header follows the 4 fixed bytes of av1C.
  EXPECT_EQ(base::Bytes(av1c->Body.begin() + 4, av1c->Body.end()), seq);
}

TEST(MP4Writer, LongRecordingVersionsEachHeader) {
  BufferSink sink;
  auto writer = NewMP4Writer(sink, h264(0));
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->Write(key(0)));
  // 14 hours: more than 2^32 ticks, far fewer milliseconds.
  const std::uint64_t end = 14ULL * 3600 * 1000000;
  ASSERT_TRUE(writer->Finalize(end));
  const base::Bytes& file = sink.Data();
  // 50400 s * 90000 = 4536000000 ticks exceeds 2^32 - 1, so mdhd needs 64-bit fields. The same
  // time is 50400000 ms, which fits the 32-bit form of the other two headers.
  EXPECT_EQ(Find(file, "moov/trak/mdia/mdhd")->Body[0], 1);
  EXPECT_EQ(Find(file, "moov/mvhd")->Body[0], 0);
  EXPECT_EQ(Find(file, "moov/trak/tkhd")->Body[0], 0);
  EXPECT_EQ(duration(file, "moov/trak/mdia/mdhd"), end / 1000000 * 90000);
  EXPECT_EQ(duration(file, "moov/mvhd"), end / 1000);
}

TEST(MP4Writer, HugeTimestampsSaturate) {
  BufferSink sink;
  auto writer = NewMP4Writer(sink, h264(240));
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->Write(key(0)));
  // The largest 64-bit time, given twice: multiplied by 240 or by 90 it no longer fits 64 bits.
  ASSERT_TRUE(writer->Write(delta(~0ULL)));
  ASSERT_TRUE(writer->Write(delta(~0ULL)));
  ASSERT_TRUE(writer->Finalize(~0ULL));
  const auto entries = stts(sink.Data());
  ASSERT_FALSE(entries.empty());
  // Exact values are left open; the rule held here is that no sample gets a zero duration.
  for (const auto& [count, delta] : entries) EXPECT_GE(delta, 1U);
}

// Fails every write after the first `ok` ones.
class FailingSink final : public WriteSeeker {
 public:
  explicit FailingSink(int ok) : ok_(ok) {}
  base::Status Write(std::span<const std::uint8_t> data) override {
    // The count drops on each call: with 2, the first two writes see 2 and 1 and pass, the third
    // sees 0 and fails, as do all later ones. A failed write stores nothing.
    if (ok_-- <= 0) return base::Fail("disk full");
    return inner_.Write(data);
  }
  base::Status Seek(std::int64_t position) override { return inner_.Seek(position); }
  base::Result<std::int64_t> Position() override { return inner_.Position(); }

 private:
  int ok_;
  BufferSink inner_;
};

TEST(MP4Writer, SinkErrorsAreReturned) {
  FailingSink header_fails(0);
  auto writer = NewMP4Writer(header_fails, h264());
  ASSERT_TRUE(writer.has_value());
  auto st = writer->Write(key(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  // The header may be half written: the writer refuses to go on.
  st = writer->Write(key(0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidPacket));

  // Two writes are enough for the file header and the first keyframe, so the delta is the packet
  // that meets the failure.
  FailingSink sample_fails(2);
  writer = NewMP4Writer(sample_fails, h264());
  ASSERT_TRUE(writer->Write(key(0)));
  st = writer->Write(delta(10));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
}

}  // namespace
}  // namespace quarn::mkv
