/*
 * Tests the widening on parameter sets built bit by bit, and on a real encoder stream. A SetSpec
 * describes a set, vps() and sps() turn it into an escaped unit, and packet() puts the start codes
 * in front. Input and expected output come from the same specs with other buffering values, so a
 * stray change to another bit fails the comparison. The bit writer and the escaping are separate
 * from the code under test, so an error there is not mirrored in the expected bytes. The stream
 * test decodes the same packets with and without widening and compares the pictures.
 */
#include "client/internal/avcodec/hevc_dpb_internal.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/streams_test_util.h"

namespace quarn::avcodec {
namespace {

// Writes RBSP bits most significant first, as the standard lays them out.
class Bits {
 public:
  void Put(std::uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void Ue(std::uint32_t v) {
    // v + 1 is written in its n binary digits behind n - 1 zeros: 4 becomes 5 = 101, so 00101.
    const std::uint64_t x = std::uint64_t{v} + 1;
    const int n = std::bit_width(x);
    Put(0, n - 1);
    Put(x, n);
  }
  // rbsp_trailing_bits: the stop bit and zero bits to the byte boundary.
  base::Bytes Finish() {
    // The stop bit makes the last byte non-zero, so the escaped payload needs no 03 at its end.
    bit(1);
    while (count_ % 8 != 0) bit(0);
    return bytes_;
  }

 private:
  void bit(std::uint64_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  base::Bytes bytes_;
  std::size_t count_ = 0;
};

// Emulation prevention as the standard defines it.
base::Bytes escaped(const base::Bytes& rbsp) {
  base::Bytes out;
  int zeros = 0;
  for (std::uint8_t c : rbsp) {
    // Equality is enough: a third zero gets an 03 in front and restarts the count at 1, so it
    // never goes past 2.
    if (zeros == 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The defaults give a plain set with no lower sub-layers; a test changes just the fields it is
// about.
struct SetSpec {
  int SubLayers = 0;  // max_sub_layers_minus1
  bool OrderingInfo = true;
  // max_dec_pic_buffering_minus1 of each entry present: SubLayers + 1
  // entries with ordering info, else one.
  std::vector<std::uint32_t> Buffering = {2};
  // (profile present, level present) per sub-layer below the highest.
  std::vector<std::pair<bool, bool>> SubLayerFlags;
  bool ZeroProfile = false;  // general profile bytes all zero: forces 00 00 03 in the unit
  std::uint32_t ChromaFormat = 1;
  bool Window = false;
  // pic_width_in_luma_samples; with OverlongWidth written with 32 leading
  // zeros, one more than Exp-Golomb codes may have.
  std::uint32_t Width = 64;
  bool OverlongWidth = false;
};

// Both forms of the general part are 96 bits long, 3 x 32 or 8 + 32 + 8 + 40 + 8, the length that
// the widening copies without looking inside.
void profileTierLevel(Bits& b, const SetSpec& s) {
  if (s.ZeroProfile) {
    b.Put(0, 32);
    b.Put(0, 32);
    b.Put(0, 32);
  } else {
    b.Put(0x01, 8);         // profile space, tier, profile_idc 1
    b.Put(0x60000000, 32);  // compatibility flags
    b.Put(0x90, 8);         // progressive, frame-only
    b.Put(0, 40);
    b.Put(93, 8);  // level 3.1
  }
  for (int j = 0; j < s.SubLayers; ++j) {
    // A sub-layer without an entry in SubLayerFlags counts as having neither part.
    auto [profile, level] = j < static_cast<int>(s.SubLayerFlags.size())
                                ? s.SubLayerFlags[j]
                                : std::pair<bool, bool>{false, false};
    b.Put(profile ? 1 : 0, 1);
    b.Put(level ? 1 : 0, 1);
  }
  if (s.SubLayers > 0) b.Put(0, 2 * (8 - s.SubLayers));
  for (int j = 0; j < s.SubLayers; ++j) {
    if (j < static_cast<int>(s.SubLayerFlags.size()) && s.SubLayerFlags[j].first) {
      // 40 + 48 = 88 bits of mixed pattern, so a copy of the wrong length would shift what
      // follows.
      b.Put(0x2A5A5A5A5ULL, 40);
      b.Put(0x0F0F0F0F0F0FULL, 48);
    }
    if (j < static_cast<int>(s.SubLayerFlags.size()) && s.SubLayerFlags[j].second) {
      b.Put(90, 8);
    }
  }
}

// Writes one triple for each value and does not check the count, so Buffering must hold the number
// of entries that SubLayers and OrderingInfo call for, or the set reads as something else.
void ordering(Bits& b, const SetSpec& s) {
  b.Put(s.OrderingInfo ? 1 : 0, 1);
  for (std::uint32_t v : s.Buffering) {
    b.Ue(v);
    b.Ue(1);  // max_num_reorder_pics
    b.Ue(2);  // max_latency_increase_plus1
  }
}

base::Bytes vps(const SetSpec& s) {
  Bits b;
  // 4 + 2 + 6 = 12 bits stand before the sub-layer count; in an SPS it is the 4 bits of the id
  // alone.
  b.Put(0, 4);  // vps_video_parameter_set_id
  b.Put(3, 2);  // base layer internal, available
  b.Put(0, 6);  // vps_max_layers_minus1
  b.Put(s.SubLayers, 3);
  b.Put(1, 1);
  b.Put(0xFFFF, 16);
  profileTierLevel(b, s);
  ordering(b, s);
  b.Put(0, 6);  // vps_max_layer_id
  b.Ue(0);      // vps_num_layer_sets_minus1
  b.Put(0, 1);  // vps_timing_info_present_flag
  b.Put(0, 1);  // vps_extension_flag
  // The two header bytes go in front after escaping, as the widening takes them off before it
  // unescapes. 0x40 >> 1 is type 32.
  base::Bytes unit{0x40, 0x01};
  base::Bytes payload = escaped(b.Finish());
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

base::Bytes sps(const SetSpec& s) {
  Bits b;
  b.Put(0, 4);  // sps_video_parameter_set_id
  b.Put(s.SubLayers, 3);
  b.Put(1, 1);
  profileTierLevel(b, s);
  b.Ue(0);  // sps_seq_parameter_set_id
  b.Ue(s.ChromaFormat);
  if (s.ChromaFormat == 3) b.Put(0, 1);
  // 32 zeros, a 1 and 32 more bits make a complete but too long code; the reader gives up at the
  // 32nd zero.
  if (s.OverlongWidth) {
    b.Put(0, 32);
    b.Put(1, 1);
    b.Put(0, 32);
  } else {
    b.Ue(s.Width);
  }
  b.Ue(48);
  b.Put(s.Window ? 1 : 0, 1);
  if (s.Window) {
    b.Ue(0);
    b.Ue(1);
    b.Ue(0);
    b.Ue(2);
  }
  b.Ue(0);
  b.Ue(0);
  b.Ue(4);
  ordering(b, s);
  // The rest of an SPS, which must come through bit for bit.
  b.Ue(0);
  b.Ue(1);
  b.Put(0x2D3, 10);
  b.Ue(17);
  base::Bytes unit{0x42, 0x01};
  base::Bytes payload = escaped(b.Finish());
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

// Type 34 by its first byte (0x44 >> 1): the walk passes over it and goes on to the next unit.
const base::Bytes kPPS = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
// 0x26 >> 1 is 19, below 32, so this unit ends the walk. It has 00 00 03 inside, which must come
// through as it is.
const base::Bytes kSlice = {0x26, 0x01, 0xAF, 0x00, 0x00, 0x03, 0x01, 0x7E, 0x55, 0x80};

// Units behind four-byte start codes, the last one behind a three-byte code.
base::Bytes packet(const std::vector<base::Bytes>& units, bool short_codes = false) {
  base::Bytes out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!short_codes && i + 1 < units.size()) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), units[i].begin(), units[i].end());
  }
  return out;
}

SetSpec withBuffering(std::vector<std::uint32_t> values, SetSpec s = {}) {
  s.Buffering = std::move(values);
  return s;
}

bool contains(const base::Bytes& b, const base::Bytes& pattern) {
  return std::search(b.begin(), b.end(), pattern.begin(), pattern.end()) != b.end();
}

TEST(WidenHEVCBuffer, RaisesVPSAndSPSAndKeepsTheRest) {
  struct Case {
    std::string Name;
    base::Bytes In, Want;
  };
  SetSpec layered;
  // Two lower sub-layers, the first with the 88-bit part and the second with the 8-bit one, so
  // Buffering needs three values.
  layered.SubLayers = 2;
  layered.SubLayerFlags = {{true, false}, {false, true}};
  SetSpec highest_only = layered;
  // Without ordering info one entry stands for all sub-layers, hence the single value in that
  // case.
  highest_only.OrderingInfo = false;
  SetSpec chroma444;
  chroma444.ChromaFormat = 3;
  chroma444.Window = true;
  SetSpec zeros;
  zeros.ZeroProfile = true;
  SetSpec widest;
  widest.Width = 0xFFFFFFFE;  // 31 leading zeros: the longest code allowed

  // The zero-profile case must stay last: the checks behind the loop read it through cases.back().
  const std::vector<Case> cases = {
      {"VPS 2 and SPS 4", packet({vps(withBuffering({2})), sps(withBuffering({4})), kPPS, kSlice}),
       packet({vps(withBuffering({5})), sps(withBuffering({5})), kPPS, kSlice})},
      {"three-byte start codes",
       packet({vps(withBuffering({0})), sps(withBuffering({1})), kSlice}, true),
       packet({vps(withBuffering({5})), sps(withBuffering({5})), kSlice}, true)},
      {"only the SPS is low", packet({vps(withBuffering({6})), sps(withBuffering({3})), kSlice}),
       packet({vps(withBuffering({6})), sps(withBuffering({5})), kSlice})},
      {"every sub-layer entry",
       packet({vps(withBuffering({1, 7, 3}, layered)), sps(withBuffering({4, 4, 4}, layered)),
               kSlice}),
       packet({vps(withBuffering({5, 7, 5}, layered)), sps(withBuffering({5, 5, 5}, layered)),
               kSlice})},
      {"highest sub-layer only",
       packet(
           {vps(withBuffering({3}, highest_only)), sps(withBuffering({2}, highest_only)), kSlice}),
       packet(
           {vps(withBuffering({5}, highest_only)), sps(withBuffering({5}, highest_only)), kSlice})},
      {"4:4:4 with conformance window",
       packet({vps(withBuffering({2})), sps(withBuffering({2}, chroma444)), kSlice}),
       packet({vps(withBuffering({5})), sps(withBuffering({5}, chroma444)), kSlice})},
      {"sets after the first slice stay",
       packet({vps(withBuffering({2})), sps(withBuffering({4})), kSlice, vps(withBuffering({2})),
               sps(withBuffering({4})), kSlice}),
       packet({vps(withBuffering({5})), sps(withBuffering({5})), kSlice, vps(withBuffering({2})),
               sps(withBuffering({4})), kSlice})},
      {"longest Exp-Golomb code",
       packet({vps(withBuffering({2})), sps(withBuffering({4}, widest)), kSlice}),
       packet({vps(withBuffering({5})), sps(withBuffering({5}, widest)), kSlice})},
      {"emulation prevention removed and inserted",
       packet({vps(withBuffering({2}, zeros)), sps(withBuffering({4}, zeros)), kSlice}),
       packet({vps(withBuffering({5}, zeros)), sps(withBuffering({5}, zeros)), kSlice})},
  };
  for (const Case& c : cases) {
    // A case whose two packets are equal would pass without any widening.
    ASSERT_NE(c.In, c.Want) << c.Name;
    EXPECT_EQ(WidenHEVCBuffer(c.In), c.Want) << c.Name;
  }
  // The zero profile really puts escapes on both sides of the rewrite.
  EXPECT_TRUE(contains(cases.back().In, {0, 0, 3, 0}));
  EXPECT_TRUE(contains(cases.back().Want, {0, 0, 3, 0}));
}

// A packet left alone must come back in its own memory, not as an equal copy; the pointer
// comparison checks this.
TEST(WidenHEVCBuffer, ReturnsTheSameBufferWhenNothingChanges) {
  // Half the unit ends within the profile bytes, so the reader runs out; the VPS in front, though
  // widened by then, must be dropped as well.
  base::Bytes truncated_sps = sps(withBuffering({4}));
  truncated_sps.resize(truncated_sps.size() / 2);
  // Clearing two bytes takes the stop bit and also the end of the last ordering code, so the
  // reader runs out of bits inside it.
  base::Bytes no_stop_bit = vps(withBuffering({2}));
  no_stop_bit.back() = 0;
  no_stop_bit[no_stop_bit.size() - 2] = 0;
  // One byte short of the four that the widening asks of a unit.
  const base::Bytes tiny_vps = {0x40, 0x01, 0x0C};
  SetSpec overlong;
  overlong.OverlongWidth = true;

  struct Case {
    std::string Name;
    base::Bytes In;
  };
  for (const Case& c : std::vector<Case>{
           {"already wide", packet({vps(withBuffering({5})), sps(withBuffering({9})), kSlice})},
           {"SPS without VPS", packet({sps(withBuffering({1})), kPPS, kSlice})},
           {"truncated SPS after a VPS that would widen",
            packet({vps(withBuffering({2})), truncated_sps, kSlice})},
           {"unit of three bytes", packet({tiny_vps, sps(withBuffering({2})), kSlice})},
           {"Exp-Golomb code of 32 zeros",
            packet({vps(withBuffering({2})), sps(withBuffering({2}, overlong)), kSlice})},
           {"no stop bit", packet({no_stop_bit, kSlice})},
           {"slice first", packet({kSlice, vps(withBuffering({2})), sps(withBuffering({2}))})},
           {"no start code", vps(withBuffering({2}))},
           {"start code at the end", base::Bytes{0, 0, 0, 1, 0x40}},
           {"empty", {}},
       }) {
    base::Bytes in = c.In;
    const std::uint8_t* data = in.data();
    base::Bytes out = WidenHEVCBuffer(std::move(in));
    EXPECT_EQ(out, c.In) << c.Name;
    EXPECT_EQ(out.data(), data) << c.Name << ": copied";
  }
}

TEST(WidenHEVCBuffer, RealEncoderStreamDecodesTheSame) {
  auto stream = testing::Encode(testing::Spec("hevc", 3));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  if (!stream->Unavailable.empty()) GTEST_SKIP() << stream->Unavailable;
  const base::Bytes& key = stream->Packets[0];
  base::Bytes wide = WidenHEVCBuffer(key);
  ASSERT_NE(wide, key) << "x265's low-latency stream announces a small buffer";
  // Widening what is wide already changes nothing.
  EXPECT_EQ(WidenHEVCBuffer(wide), wide);

  auto plain = New("hevc");
  auto widened = New("hevc");
  ASSERT_TRUE(plain.has_value() && widened.has_value());
  // Both decoders get the untouched packets; only this one has widening switched on.
  widened->SetWidenHEVC(true);
  for (std::size_t i = 0; i < stream->Packets.size(); ++i) {
    const auto pts = static_cast<std::int64_t>(i);
    ASSERT_TRUE(plain->Submit(stream->Packets[i], pts).has_value());
    ASSERT_TRUE(widened->Submit(stream->Packets[i], pts).has_value());
    // One picture is expected for each packet, before the next is submitted.
    auto a = plain->ReceiveNV12();
    auto b = widened->ReceiveNV12();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_EQ(a->Data, b->Data) << "frame " << i;
    EXPECT_EQ(b->PTS, pts);
  }
}

TEST(NeedsWiderHEVCBuffer, OnlyHEVCFromDX12Encoders) {
  EXPECT_TRUE(NeedsWiderHEVCBuffer("hevc", "Microsoft DX12 Encoder MFT"));
  EXPECT_FALSE(NeedsWiderHEVCBuffer("h264", "Microsoft DX12 Encoder MFT"));
  EXPECT_FALSE(NeedsWiderHEVCBuffer("hevc", "NVIDIA NVENC"));
  // The name is matched with its case, so this spelling is no match.
  EXPECT_FALSE(NeedsWiderHEVCBuffer("hevc", "dx12 encoder"));
}

}  // namespace
}  // namespace quarn::avcodec
