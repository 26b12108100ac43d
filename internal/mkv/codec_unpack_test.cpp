/*
 * Checks how codec configuration records are parsed and how stored samples are unpacked to wire
 * form, for H.264, HEVC and AV1. Small helpers build length prefixes and an avcC by hand, so that
 * a test can break one field at a time. The Unpack tests parse a record with parseConfig and give
 * the config to unpack with a sample and a keyframe flag. In wire form a start code stands before
 * each H.264 or HEVC unit, and keyframes get the record's parameter sets in front. The last test
 * takes the same path through the function that PacketUnpacker returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mkv/codec_config.h"
#include "internal/mkv/codec_config_internal.h"
#include "internal/mkv/mkv_test_util.h"
#include "internal/mkv/mp4_writer.h"

namespace quarn::mkv {
namespace {

using testing::Cat;
using testing::StartCode;

base::Bytes len16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
base::Bytes len32(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// An avcC with the given length size, one SPS and one PPS.
base::Bytes avcC(int length_size = 4) {
  const base::Bytes sps = testing::H264SPS(), pps = testing::H264PPS();
  // The fifth byte keeps the length size less one in its low two bits: 4 gives 0xFF and 2 gives
  // 0xFD. The low five bits of 0xE1 are the SPS count, 1.
  return Cat({{1, 66, 0xC0, 30, static_cast<std::uint8_t>(0xFC | (length_size - 1)), 0xE1},
              len16(sps.size()),
              sps,
              {1},
              len16(pps.size()),
              pps});
}

// Folds a result into one string, so that a single comparison checks either the output's size or
// the error text.
std::string outcome(const base::Result<base::Bytes>& r) {
  return r ? "ok " + std::to_string(r->size()) : r.error().Message();
}

TEST(ParseConfig, RecordsAcceptedAndRefused) {
  const base::Bytes sps = testing::H264SPS(), pps = testing::H264PPS();
  // Ends right after the SPS, where the byte with the PPS count is due.
  const base::Bytes no_pps_count = Cat({{1, 66, 0xC0, 30, 0xFF, 0xE1}, len16(sps.size()), sps});
  const base::Bytes high = Cat({avcC(), {0xFD, 0xF8, 0xF8, 0}});  // chroma, depths, no SPS ext
  const base::Bytes empty_unit = Cat({{1, 66, 0xC0, 30, 0xFF, 0xE1}, len16(0), {0}});
  base::Bytes version0 = avcC();
  version0[0] = 0;
  // The length field claims one byte more than the record has left.
  const base::Bytes too_long = Cat({{1, 66, 0xC0, 30, 0xFF, 0xE1}, len16(sps.size() + 1), sps});
  struct Case {
    const char* Name;
    proto::Codec Codec;
    base::Bytes Record;
    bool Accepted;
  };
  // Codec 0 is what the Matroska reader passes for a codec ID it does not know, so the reader
  // relies on the refusal in the last case.
  const std::vector<Case> cases = {
      {"avcC", proto::Codec::kH264, avcC(), true},
      {"avcC without the PPS count", proto::Codec::kH264, no_pps_count, false},
      {"avcC with High-profile extension bytes", proto::Codec::kH264, high, true},
      {"avcC with an empty unit", proto::Codec::kH264, empty_unit, false},
      {"avcC with a unit past its end", proto::Codec::kH264, too_long, false},
      {"avcC of version 0", proto::Codec::kH264, version0, false},
      {"av1C of 4 bytes", proto::Codec::kAV1, {0x81, 8, 0x0C, 0}, true},
      {"av1C of 3 bytes", proto::Codec::kAV1, {0x81, 8, 0x0C}, false},
      {"av1C without its marker", proto::Codec::kAV1, {0x01, 8, 0x0C, 0}, false},
      {"no codec", static_cast<proto::Codec>(0), avcC(), false},
  };
  for (const Case& c : cases) {
    auto config = parseConfig(c.Codec, c.Record);
    EXPECT_EQ(config.has_value(), c.Accepted) << c.Name;
    // The text is the same whichever part of the record is wrong.
    if (!config) {
      EXPECT_EQ(config.error().Message(), "mkv: invalid codec configuration") << c.Name;
    }
  }
}

TEST(Unpack, SamplesBecomeWireForm) {
  auto config = parseConfig(proto::Codec::kH264, avcC());
  ASSERT_TRUE(config);
  const base::Bytes idr = testing::H264IDR();
  const base::Bytes annex = Cat({StartCode(), testing::H264SPS(), StartCode(), testing::H264PPS()});
  // The sample's 4-byte length gives way to a start code; the keyframe flag decides whether the
  // SPS and PPS come first.
  EXPECT_EQ(*unpack(*config, Cat({len32(idr.size()), idr}), true), Cat({annex, StartCode(), idr}));
  EXPECT_EQ(*unpack(*config, Cat({len32(idr.size()), idr}), false), Cat({StartCode(), idr}));
  // An empty sample is no error: as a keyframe it gives the parameter sets alone, otherwise 0
  // bytes.
  EXPECT_EQ(*unpack(*config, {}, true), annex);
  EXPECT_EQ(outcome(unpack(*config, {}, false)), "ok 0");
  // A unit of length 0 is refused even with bytes after it.
  EXPECT_EQ(outcome(unpack(*config, Cat({len32(0), idr}), false)),
            "mkv: invalid codec configuration");
  EXPECT_EQ(outcome(unpack(*config, Cat({len32(idr.size() + 1), idr}), false)),
            "mkv: invalid codec configuration");

  auto two = parseConfig(proto::Codec::kH264, avcC(2));
  ASSERT_TRUE(two);
  // With 2-byte lengths the output outgrows the input: 2 + 5 bytes of sample become 4 + 5 = 9.
  EXPECT_EQ(outcome(unpack(*two, Cat({len16(idr.size()), idr}), false)), "ok 9");
  // The lone byte after the unit is too short for another 2-byte length.
  EXPECT_EQ(outcome(unpack(*two, Cat({len16(idr.size()), idr, {7}}), false)),
            "mkv: invalid codec configuration");

  // The output may reach 16 MiB exactly.
  for (const std::size_t unit : {std::size_t{16777212}, std::size_t{16777213}}) {
    // One unit fills the sample. Its 4-byte length is replaced by a 4-byte start code, so 16777212
    // + 4 = 16777216 just fits and one byte more is refused.
    base::Bytes sample = len32(unit);
    sample.resize(4 + unit, 0x41);
    EXPECT_EQ(outcome(unpack(*config, sample, false)),
              unit == 16777212 ? "ok 16777216" : "mkv: invalid codec configuration");
  }
}

TEST(Unpack, EveryUnitOfAnHVCCArrayGoesInFrontOfKeyframes) {
  const base::Bytes key = testing::HEVCKeyframe();
  auto record = makeConfig(proto::Codec::kHEVC, key);
  ASSERT_TRUE(record) << record.error().Message();
  // A fourth array of SEI units (type 39).
  const base::Bytes sei = {0x4E, 0x01, 0x05, 0x02, 0xAA, 0x80};
  base::Bytes with_sei = *record;
  // Byte 22 of an hvcC counts its arrays. Without the change, the array appended below would lie
  // past the counted ones.
  with_sei[22] = 4;
  // The array header is the unit type, 0x27 = 39, and a 16-bit count of 1; the unit follows its
  // own 16-bit length.
  with_sei = Cat({with_sei, {0x27, 0, 1}, len16(sei.size()), sei});
  auto config = parseConfig(proto::Codec::kHEVC, with_sei);
  ASSERT_TRUE(config);
  const base::Bytes idr = testing::HEVCIDR();
  auto wire = unpack(*config, Cat({len32(idr.size()), idr}), true);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, Cat({StartCode(), testing::HEVCVPS(), StartCode(), testing::HEVCSPS(),
                        StartCode(), testing::HEVCPPS(), StartCode(), sei, StartCode(), idr}));
}

TEST(Unpack, AV1KeyframesGetTheRecordsSequenceHeader) {
  const base::Bytes frame = testing::AV1Frame();
  const base::Bytes four = {0x81, 8, 0x0C, 0};
  auto bare = parseConfig(proto::Codec::kAV1, four);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*unpack(*bare, frame, true), frame) << "a record without a header adds none";
  // Bytes after the four fixed ones are the record's own OBUs, here the sequence header that
  // keyframes get.
  const base::Bytes record = Cat({{0x81, 8, 0x0C, 0}, testing::AV1Sequence()});
  auto config = parseConfig(proto::Codec::kAV1, record);
  ASSERT_TRUE(config);
  EXPECT_EQ(*unpack(*config, frame, true), Cat({testing::AV1Sequence(), frame}));
  EXPECT_EQ(*unpack(*config, frame, false), frame);
}

// The samples the MP4 writer stores read back as the wire keyframe: the
// record's parameter sets, then every unit of the keyframe.
TEST(Unpack, RoundTripsTheMP4WritersSamples) {
  struct Case {
    proto::Codec Codec;
    base::Bytes Key;
    base::Bytes Want;
  };
  const base::Bytes h264 = testing::H264Keyframe();
  const base::Bytes hevc = testing::HEVCKeyframe();
  const base::Bytes av1 =
      Cat({testing::AV1TemporalDelimiter(), testing::AV1Sequence(), testing::AV1Frame()});
  // The H.264 and HEVC parameter sets come twice, once from the record and once from the keyframe
  // itself. The AV1 result has a single sequence header and no temporal delimiter.
  const std::vector<Case> cases = {
      {proto::Codec::kH264, h264,
       Cat({StartCode(), testing::H264SPS(), StartCode(), testing::H264PPS(), h264})},
      {proto::Codec::kHEVC, hevc,
       Cat({StartCode(), testing::HEVCVPS(), StartCode(), testing::HEVCSPS(), StartCode(),
            testing::HEVCPPS(), hevc})},
      {proto::Codec::kAV1, av1, Cat({testing::AV1Sequence(), testing::AV1Frame()})},
  };
  for (const Case& c : cases) {
    BufferSink sink;
    auto writer = NewMP4Writer(sink, Video{.Codec = c.Codec, .Width = 64, .Height = 48});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Write(Packet{.AtMicros = 0, .Keyframe = true, .Data = c.Key}));
    ASSERT_TRUE(writer->Finalize(40000));
    // With one packet written, the body of mdat is exactly one sample and can go to unpack whole.
    const auto mdat = testing::Find(sink.Data(), "mdat");
    ASSERT_TRUE(mdat);
    auto record = makeConfig(c.Codec, c.Key);
    ASSERT_TRUE(record);
    auto config = parseConfig(c.Codec, *record);
    ASSERT_TRUE(config);
    auto wire = unpack(*config, mdat->Body, true);
    ASSERT_TRUE(wire) << wire.error().Message();
    EXPECT_EQ(*wire, c.Want) << static_cast<int>(c.Codec);
  }
}

TEST(PacketUnpacker, BindsRecordsUpTo256KiB) {
  // Bytes after the PPS are not read, so any length of them is valid.
  for (const std::size_t size : {std::size_t{262144}, std::size_t{262145}}) {
    // 262144 is 256 KiB, the size that must still bind; one byte more must not.
    base::Bytes record = avcC();
    record.resize(size, 0);
    auto unpacker = PacketUnpacker(proto::Codec::kH264, record);
    EXPECT_EQ(unpacker.has_value(), size == 262144) << size;
    if (!unpacker) continue;
    record.assign(record.size(), 0xEE);  // the function keeps its own copy
    const base::Bytes idr = testing::H264IDR();
    auto wire = (*unpacker)(Cat({len32(idr.size()), idr}), true);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, Cat({StartCode(), testing::H264SPS(), StartCode(), testing::H264PPS(),
                          StartCode(), idr}));
  }
  // A record of another codec is refused when it is bound, before a sample is given.
  EXPECT_FALSE(PacketUnpacker(proto::Codec::kHEVC, avcC()));
}

}  // namespace
}  // namespace quarn::mkv
