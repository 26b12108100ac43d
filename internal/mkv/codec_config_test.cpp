/*
 * Checks stream splitting, bit reading and record building against results that can be worked out
 * by hand. Parameter sets, OBUs and keyframes come from helpers in the testing namespace, and the
 * expected records are spelled out byte by byte instead of being read back through parseConfig.
 * Refusals are compared with the particular error, because av1Keyframe inserts a sequence header
 * on one of the two errors and gives up on the other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/mkv/codec_config_internal.h"
#include "internal/mkv/mkv_test_util.h"

namespace quarn::mkv {
namespace {

using testing::Cat;
using testing::StartCode;

// Spans have no equality operator, so the views are copied into byte vectors that can be compared
// and printed.
std::vector<base::Bytes> copies(const std::vector<ByteView>& units) {
  std::vector<base::Bytes> out;
  for (ByteView u : units) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(SplitAnnexB, UnitsAndRefusals) {
  struct Case {
    base::Bytes In;
    // An empty list can stand for a refusal because splitAnnexB never succeeds with no units.
    std::vector<base::Bytes> Want;  // empty: refused
  };
  // In the third row the 01 at index 8 has two zeros before it, so the first unit covers indexes 4
  // and 5; the 01 at index 13 has three, so the second is the single byte at 9.
  const std::vector<Case> cases = {
      {{0, 0, 1, 0x65}, {{0x65}}},
      {{0, 0, 0, 0, 1, 0x65, 0, 0}, {{0x65}}},
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}, {{0x67, 0x42}, {0x68}, {0x65}}},
      {{0, 0, 1, 0x65, 0, 0, 2, 7}, {{0x65, 0, 0, 2, 7}}},  // 00 00 02 does not split
      {{0x65, 0, 0, 1, 0x41}, {}},                          // data before the first start code
      {{0, 1, 0x65}, {}},                                   // one zero is no start code
      {{}, {}},
      {{0, 0, 1, 0, 0, 1, 0x65}, {}},  // empty unit between two start codes
      {{0, 0, 1, 0, 0}, {}},           // trailing zeros only
      {{0x65, 0x88}, {}},
  };
  for (const auto& c : cases) {
    auto units = splitAnnexB(c.In);
    if (c.Want.empty()) {
      ASSERT_FALSE(units.has_value()) << ::testing::PrintToString(c.In);
      EXPECT_TRUE(base::Is(units.error(), ErrInvalidConfig));
    } else {
      ASSERT_TRUE(units.has_value()) << ::testing::PrintToString(c.In);
      EXPECT_EQ(copies(*units), c.Want) << ::testing::PrintToString(c.In);
    }
  }
}

TEST(LengthPrefixed, FourByteLengths) {
  // The units are views, so the bytes need named owners that live until the comparison.
  const base::Bytes a{1, 2, 3}, b{4};
  const std::vector<ByteView> units{a, b};
  EXPECT_EQ(lengthPrefixed(units), (base::Bytes{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 1, 4}));
}

TEST(Bits, ExpGolomb) {
  struct Case {
    std::string Code;
    std::uint64_t Want;
  };
  // The last row has three zeros, the 1 and the suffix 000, which gives 0 + 8 - 1 = 7.
  for (const Case& c :
       std::vector<Case>{{"1", 0}, {"010", 1}, {"011", 2}, {"00100", 3}, {"0001000", 7}}) {
    testing::BitWriter w;
    for (char ch : c.Code) w.Put(ch == '1' ? 1 : 0, 1);
    const base::Bytes bytes = w.Finish();
    Bits bits(bytes);
    EXPECT_EQ(bits.Ue(), c.Want) << c.Code;
    EXPECT_FALSE(bits.Failed()) << c.Code;
  }
  // Forty zero bits are more than the limit, so the code is refused by its count of zeros while
  // data is still left.
  const base::Bytes zeros(5, 0);  // 32 zero bits and more
  Bits long_code(zeros);
  EXPECT_EQ(long_code.Ue(), 0U);
  EXPECT_TRUE(long_code.Failed());
  const base::Bytes cut{0x00};  // the data ends inside the code
  Bits short_code(cut);
  short_code.Ue();
  EXPECT_TRUE(short_code.Failed());
}

TEST(Bits, RunningOutIsSticky) {
  // The bits are 101 00101: the first read takes 101, and the five left over are again 5.
  const base::Bytes b{0xA5};
  Bits bits(b);
  EXPECT_EQ(bits.Read(3), 5U);
  EXPECT_EQ(bits.Read(6), 0U);  // only 5 left
  EXPECT_TRUE(bits.Failed());
  EXPECT_EQ(bits.Read(5), 5U);  // position unchanged, flag stays
  EXPECT_TRUE(bits.Failed());
}

TEST(MakeConfig, AVCRecord) {
  // Profile and level differ between the two units, so picking the wrong one would show in the
  // head of the record as well as in the stored SPS.
  const base::Bytes old_sps = testing::H264SPS(77, 31);
  const base::Bytes sps = testing::H264SPS(100, 40);
  const base::Bytes pps = testing::H264PPS();
  // Two SPS units: the later one is used.
  const base::Bytes key = Cat(
      {StartCode(), old_sps, StartCode(), sps, StartCode(), pps, StartCode(), testing::H264IDR()});
  auto config = makeConfig(proto::Codec::kH264, key);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  // A zero high byte and one low byte are enough for the lengths, as the units are shorter than
  // 256 bytes.
  base::Bytes want{1, 100, 0xC0, 40, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(sps.size())};
  want = Cat({want, sps, {1, 0, static_cast<std::uint8_t>(pps.size())}, pps});
  EXPECT_EQ(*config, want);
}

TEST(MakeConfig, Refusals) {
  struct Case {
    const char* Name;
    proto::Codec Codec;
    base::Bytes Key;
    const base::Error* Want;
  };
  testing::HEVCSPSSpec seven_sub_layers;
  // Seven still fits the 3-bit field but is one above the accepted maximum of 6.
  seven_sub_layers.MaxSubLayersMinus1 = 7;
  testing::HEVCSPSSpec deep;
  // A value of 8 does not fit the 3-bit depth field: 0xF8 | 8 is still 0xF8, which would read as a
  // depth of 8 bits.
  deep.LumaDepthMinus8 = 8;
  // The short HEVC SPS passes the 4-byte minimum in nalConfig but leaves 2 of the 13 bytes
  // hevcConfig needs. The forbidden bit and the overlong size both stop the OBU walk before a
  // sequence header is accepted, so they report a missing one. Codec 4 matches no case in
  // makeConfig.
  const std::vector<Case> cases = {
      {"h264 sps of 3 bytes", proto::Codec::kH264,
       Cat({StartCode(), {0x67, 66, 0}, StartCode(), testing::H264PPS()}), &ErrInvalidConfig},
      {"h264 without pps", proto::Codec::kH264,
       Cat({StartCode(), testing::H264SPS(), StartCode(), testing::H264IDR()}), &ErrInvalidConfig},
      {"h264 not annex b", proto::Codec::kH264, testing::H264SPS(), &ErrInvalidConfig},
      {"hevc without vps", proto::Codec::kHEVC,
       Cat({StartCode(), testing::HEVCSPS(), StartCode(), testing::HEVCPPS()}), &ErrInvalidConfig},
      {"hevc eight sub-layers", proto::Codec::kHEVC, testing::HEVCKeyframe(seven_sub_layers),
       &ErrInvalidConfig},
      {"hevc bit depth 16", proto::Codec::kHEVC, testing::HEVCKeyframe(deep), &ErrInvalidConfig},
      {"hevc short sps", proto::Codec::kHEVC,
       Cat({StartCode(),
            testing::HEVCVPS(),
            StartCode(),
            {0x42, 0x01, 0x01, 0x60},
            StartCode(),
            testing::HEVCPPS()}),
       &ErrInvalidConfig},
      {"av1 profile 1", proto::Codec::kAV1, testing::AV1Sequence(1), &ErrInvalidConfig},
      {"av1 without sequence header", proto::Codec::kAV1,
       Cat({testing::AV1TemporalDelimiter(), testing::AV1Frame()}), &ErrMissingAV1Sequence},
      {"av1 forbidden bit", proto::Codec::kAV1, Cat({{0x80}, testing::AV1Sequence()}),
       &ErrMissingAV1Sequence},
      {"av1 size field past 8 bytes",
       proto::Codec::kAV1,
       {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       &ErrMissingAV1Sequence},
      {"unknown codec", static_cast<proto::Codec>(4), testing::H264Keyframe(), &ErrInvalidConfig},
  };
  for (const auto& c : cases) {
    auto config = makeConfig(c.Codec, c.Key);
    ASSERT_FALSE(config.has_value()) << c.Name;
    EXPECT_TRUE(base::Is(config.error(), *c.Want)) << c.Name << ": " << config.error().Message();
  }
}

TEST(MakeConfig, HEVCRecordKeepsTheWireUnits) {
  testing::HEVCSPSSpec spec;
  // These settings switch on the optional parts of the SPS: sub-layer flags, the extra bit after
  // chroma format 3 and the four window offsets. Skipping a wrong number of bits would spoil the
  // bit depths that are read after them.
  spec.MaxSubLayersMinus1 = 2;
  spec.Chroma = 3;
  spec.LumaDepthMinus8 = 2;
  spec.ChromaDepthMinus8 = 2;
  spec.ConformanceWindow = true;
  const base::Bytes sps = testing::HEVCSPS(spec);
  // The profile bytes 00 00 00 were escaped on the wire.
  const base::Bytes escape{0, 0, 3};
  // Without an escape in the SPS the test would pass even if rbsp removed nothing, so its presence
  // is asserted first.
  ASSERT_NE(std::search(sps.begin(), sps.end(), escape.begin(), escape.end()), sps.end());
  auto config = makeConfig(proto::Codec::kHEVC, testing::HEVCKeyframe(spec));
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  const base::Bytes& c = *config;
  ASSERT_GT(c.size(), 23U);
  EXPECT_EQ(c[0], 1);
  // The record holds the 12 general bytes unescaped, unlike the SPS stored further on.
  EXPECT_EQ(base::Bytes(c.begin() + 1, c.begin() + 13),
            base::Bytes(spec.General.begin(), spec.General.end()));
  // Chroma 3 makes 0xFC into 0xFF, and a depth field of 2 makes 0xF8 into 0xFA.
  EXPECT_EQ(base::Bytes(c.begin() + 13, c.begin() + 23),
            (base::Bytes{0xF0, 0x00, 0xFC, 0xFF, 0xFA, 0xFA, 0, 0, (3 << 3) | (1 << 2) | 3, 3}));
  const base::Bytes vps = testing::HEVCVPS(), pps = testing::HEVCPPS();
  // One array is its type, a 16-bit count of 1, a 16-bit length and the unit.
  auto array = [](std::uint8_t type, const base::Bytes& unit) {
    return Cat({{type, 0, 1, 0, static_cast<std::uint8_t>(unit.size())}, unit});
  };
  EXPECT_EQ(base::Bytes(c.begin() + 23, c.end()),
            Cat({array(0xA0, vps), array(0xA1, sps), array(0xA2, pps)}));
}

TEST(MakeConfig, AV1Record) {
  // Level 9 is above 7, so the tier bit is coded and can show up in the record.
  const base::Bytes seq = testing::AV1Sequence(0, 9, 1);
  auto config = makeConfig(proto::Codec::kAV1,
                           Cat({testing::AV1TemporalDelimiter(), seq, testing::AV1Frame()}));
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  // Only the sequence header OBU follows the four head bytes; the delimiter and the frame are left
  // out.
  EXPECT_EQ(*config, Cat({{0x81, 9, 0x80 | 0x0C, 0}, seq}));
}

TEST(AV1Keyframe, InsertsTheSequenceHeaderWhenMissing) {
  const base::Bytes seq = testing::AV1Sequence();
  const base::Bytes td = testing::AV1TemporalDelimiter(), frame = testing::AV1Frame();
  struct Case {
    const char* Name;
    base::Bytes In, Want;
  };
  // The last row shows that a packet with its own sequence header comes back unchanged, without a
  // second one.
  const std::vector<Case> cases = {
      {"behind the temporal delimiter", Cat({td, frame}), Cat({td, seq, frame})},
      {"in front of another OBU", frame, Cat({seq, frame})},
      {"already present", Cat({td, seq, frame}), Cat({td, seq, frame})},
  };
  for (const auto& c : cases) {
    auto out = av1Keyframe(c.In, seq);
    ASSERT_TRUE(out.has_value()) << c.Name;
    EXPECT_EQ(*out, c.Want) << c.Name;
  }
  // A sequence header of profile 2 is present but not accepted, so the error must come through
  // instead of the good header being inserted.
  auto refused = av1Keyframe(Cat({td, testing::AV1Sequence(2), frame}), seq);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidConfig));
}

TEST(CodecID, MatroskaNames) {
  EXPECT_EQ(codecID(proto::Codec::kAV1), "V_AV1");
  EXPECT_EQ(codecID(proto::Codec::kHEVC), "V_MPEGH/ISO/HEVC");
  EXPECT_EQ(codecID(proto::Codec::kH264), "V_MPEG4/ISO/AVC");
  // Zero matches none of the cases, which leads to the empty name.
  EXPECT_EQ(codecID(static_cast<proto::Codec>(0)), "");
}

}  // namespace
}  // namespace quarn::mkv
