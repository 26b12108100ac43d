/*
 * Builds the configuration record a container stores for a codec out of one wire keyframe, and
 * supplies the bit and byte helpers for that work. makeConfig picks the path: H.264 and HEVC data
 * is split into NAL units, from which nalConfig selects the parameter sets, while AV1 data is
 * walked OBU by OBU until a sequence header turns up. The HEVC and AV1 paths then parse fields
 * through Bits, whose failure flag has to be checked before a parsed value goes into a record.
 * Units passed between the steps are views into the caller's bytes, which must outlive the call.
 */
#include <algorithm>
#include <array>
#include <optional>

#include "internal/mkv/codec_config_internal.h"

namespace quarn::mkv {

std::size_t Bits::Remaining() const {
  const std::size_t total = data_.size() * 8;
  // A start position beyond the end yields 0 here instead of wrapping around.
  return position_ < total ? total - position_ : 0;
}

std::uint64_t Bits::Read(unsigned n) {
  if (n > 64 || n > Remaining()) {
    failed_ = true;
    return 0;
  }
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++position_) {
    const unsigned bit = (data_[position_ / 8] >> (7 - position_ % 8)) & 1U;
    v = (v << 1) | bit;
  }
  return v;
}

void Bits::Skip(std::size_t n) {
  if (n > Remaining()) {
    failed_ = true;
    return;
  }
  position_ += n;
}

std::uint64_t Bits::Ue() {
  unsigned zeros = 0;
  for (;;) {
    if (Remaining() == 0) {
      failed_ = true;
      return 0;
    }
    if (Read(1) == 1) break;
    if (++zeros == 32) {
      failed_ = true;
      return 0;
    }
  }
  // For the code 00100, two zeros are counted and the suffix 00 gives 0 + 4 - 1 = 3. When the
  // suffix is cut short, Read sets the flag and the sum returned means nothing.
  return Read(zeros) + ((std::uint64_t{1} << zeros) - 1);
}

std::string codecID(proto::Codec codec) {
  switch (codec) {
    case proto::Codec::kAV1:
      return "V_AV1";
    case proto::Codec::kHEVC:
      return "V_MPEGH/ISO/HEVC";
    case proto::Codec::kH264:
      return "V_MPEG4/ISO/AVC";
  }
  return "";
}

base::Result<std::vector<ByteView>> splitAnnexB(ByteView data) {
  std::vector<ByteView> units;
  std::optional<std::size_t> start;  // first byte of the current unit
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t b = data[i];
    if (b == 0) {
      ++zeros;
      continue;
    }
    if (b == 1 && zeros >= 2) {
      // All zeros before the 01 count as part of the start code, so zeros that trail the previous
      // unit are dropped from it. In 00 00 01 65 00 00 00 01 41 the second 01 is at index 7 with
      // three zeros, so the first unit ends at 4.
      const std::size_t code = i - zeros;
      if (!start) {
        if (code != 0) return base::Fail(ErrInvalidConfig);
      } else {
        if (code == *start) return base::Fail(ErrInvalidConfig);
        units.push_back(data.subspan(*start, code - *start));
      }
      start = i + 1;
    }
    zeros = 0;
  }
  if (!start) return base::Fail(ErrInvalidConfig);
  // Zeros still being counted when the data ends are padding, not part of the last unit.
  const std::size_t end = data.size() - zeros;
  if (end <= *start) return base::Fail(ErrInvalidConfig);
  units.push_back(data.subspan(*start, end - *start));
  return units;
}

base::Bytes lengthPrefixed(std::span<const ByteView> units) {
  std::size_t total = 0;
  for (ByteView u : units) total += 4 + u.size();
  base::Bytes out;
  out.reserve(total);
  for (ByteView u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

void annexB(base::Bytes& out, ByteView unit) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), unit.begin(), unit.end());
}

void appendConfigNAL(base::Bytes& out, ByteView unit) {
  const auto n = static_cast<std::uint16_t>(unit.size());
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), unit.begin(), unit.end());
}

base::Bytes rbsp(ByteView data) {
  base::Bytes out;
  out.reserve(data.size());
  int zeros = 0;
  for (std::uint8_t b : data) {
    if (b == 3 && zeros >= 2) {
      // The count restarts after a dropped 03, so 00 00 03 00 00 03 becomes four zeros.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::pair<std::uint64_t, std::size_t> leb(ByteView data) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < data.size(); ++i) {
    // Low groups come first: E5 8E 26 gives 101 + (14 << 7) + (38 << 14) = 624485 from 3 bytes.
    // Eight bytes carry at most 56 bits, so the shift cannot overflow.
    v |= std::uint64_t{data[i] & 0x7FU} << (7 * i);
    if ((data[i] & 0x80) == 0) return {v, i + 1};
  }
  return {0, 0};
}

base::Result<base::Bytes> makeConfig(proto::Codec codec, ByteView keyframe) {
  switch (codec) {
    case proto::Codec::kAV1:
      return av1Config(keyframe);
    case proto::Codec::kHEVC:
    case proto::Codec::kH264: {
      QUARN_ASSIGN_OR_RETURN(const auto units, splitAnnexB(keyframe));
      return nalConfig(codec, units);
    }
  }
  return base::Fail(ErrInvalidConfig);
}

base::Result<base::Bytes> nalConfig(proto::Codec codec, std::span<const ByteView> units) {
  const bool hevc = codec == proto::Codec::kHEVC;
  if (!hevc && codec != proto::Codec::kH264) return base::Fail(ErrInvalidConfig);
  std::optional<ByteView> vps, sps, pps;
  // A later parameter set of the same type replaces an earlier one. The type sits in different
  // bits: 0x67 & 0x1F is 7 for an H.264 SPS, and (0x42 >> 1) & 0x3F is 33 for an HEVC one.
  for (ByteView u : units) {
    if (u.empty()) continue;
    if (hevc) {
      const int type = (u[0] >> 1) & 0x3F;
      if (type == 32) vps = u;
      if (type == 33) sps = u;
      if (type == 34) pps = u;
    } else {
      const int type = u[0] & 0x1F;
      if (type == 7) sps = u;
      if (type == 8) pps = u;
    }
  }
  // The avcC head copies SPS bytes 1 to 3, hence the minimum of four bytes.
  if (!sps || sps->size() < 4 || !pps || (hevc && !vps)) return base::Fail(ErrInvalidConfig);
  if (sps->size() > kMaxParameterSet || pps->size() > kMaxParameterSet ||
      (vps && vps->size() > kMaxParameterSet)) {
    return base::Fail(ErrInvalidConfig);
  }
  if (hevc) return hevcConfig(*vps, *sps, *pps);
  // Profile, compatibility and level come straight from the SPS. The low bits of 0xFF announce
  // 4-byte unit lengths, as lengthPrefixed writes them, and those of 0xE1 a count of one SPS.
  base::Bytes out{1, (*sps)[1], (*sps)[2], (*sps)[3], 0xFF, 0xE1};
  appendConfigNAL(out, *sps);
  out.push_back(1);
  appendConfigNAL(out, *pps);
  return out;
}

base::Result<base::Bytes> hevcConfig(ByteView vps, ByteView sps, ByteView pps) {
  if (sps.size() < 2 || vps.size() > kMaxParameterSet || sps.size() > kMaxParameterSet ||
      pps.size() > kMaxParameterSet) {
    return base::Fail(ErrInvalidConfig);
  }
  // Fields are read from an unescaped copy without the 2-byte NAL header; the record itself gets
  // the units as they came.
  const base::Bytes raw = rbsp(sps.subspan(2));
  if (raw.size() < 13) return base::Fail(ErrInvalidConfig);
  const unsigned max_sub_layers_minus1 = (raw[0] >> 1) & 7;
  const unsigned nesting = raw[0] & 1;

  // Bit 104 follows the 13 bytes checked above: one byte of ids and sub-layer count, then 12 bytes
  // of general profile, tier and level.
  Bits bits(raw, 104);
  std::array<bool, 8> profile_present{}, level_present{};
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = bits.Read(1) != 0;
    level_present[i] = bits.Read(1) != 0;
  }
  if (max_sub_layers_minus1 > 0) {
    // The flag pairs are padded to eight whenever there are sub-layers: a value of 2 reads two
    // pairs and skips six, 16 bits in all.
    for (unsigned i = max_sub_layers_minus1; i < 8; ++i) bits.Skip(2);
  }
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) bits.Skip(88);
    if (level_present[i]) bits.Skip(8);
  }
  bits.Ue();  // sps_seq_parameter_set_id
  const std::uint64_t chroma = bits.Ue();
  if (chroma == 3) bits.Skip(1);
  bits.Ue();  // width
  bits.Ue();  // height
  if (bits.Read(1) != 0) {
    for (int i = 0; i < 4; ++i) bits.Ue();
  }
  const std::uint64_t luma_depth = bits.Ue();
  const std::uint64_t chroma_depth = bits.Ue();
  // A failed read yields 0, which looks like a valid field, so the flag is tested along with the
  // ranges. The limits also keep each value inside its 2-bit or 3-bit field below, clear of the
  // fixed bits.
  if (bits.Failed() || chroma > 3 || luma_depth > 7 || chroma_depth > 7 ||
      max_sub_layers_minus1 > 6) {
    return base::Fail(ErrInvalidConfig);
  }

  // The fixed 23-byte head, filled in place: g++ 12 at -O3 misreads inserts
  // into a short vector of known size as out of bounds.
  std::array<std::uint8_t, 23> head{};
  head[0] = 1;  // configurationVersion
  std::copy(raw.begin() + 1, raw.begin() + 13, head.begin() + 1);
  head[13] = 0xF0;
  head[14] = 0x00;
  head[15] = 0xFC;
  head[16] = static_cast<std::uint8_t>(0xFC | chroma);
  head[17] = static_cast<std::uint8_t>(0xF8 | luma_depth);
  head[18] = static_cast<std::uint8_t>(0xF8 | chroma_depth);
  head[19] = 0;
  head[20] = 0;
  // With max_sub_layers_minus1 of 2 and nesting set this is 24 + 4 + 3 = 0x1F; the final 3 means
  // 4-byte unit lengths.
  head[21] = static_cast<std::uint8_t>(((max_sub_layers_minus1 + 1) << 3) | (nesting << 2) | 3);
  head[22] = 3;  // numOfArrays
  base::Bytes out;
  out.reserve(head.size() + 3 * 5 + vps.size() + sps.size() + pps.size());
  out.assign(head.begin(), head.end());
  // Each type byte is 0x80 plus the NAL type, 32, 33 or 34.
  const std::array<std::pair<std::uint8_t, ByteView>, 3> arrays{
      {{0xA0, vps}, {0xA1, sps}, {0xA2, pps}}};
  for (const auto& [type, unit] : arrays) {
    out.insert(out.end(), {type, 0, 1});
    appendConfigNAL(out, unit);
  }
  return out;
}

base::Result<base::Bytes> av1Config(ByteView data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t header = data[pos];
    const std::size_t header_size = (header & 0x04) != 0 ? 2 : 1;
    // A malformed OBU ends the walk, so the caller sees a missing sequence header rather than an
    // invalid configuration.
    if (data.size() - pos < header_size || (header & 0x81) != 0) break;
    std::size_t p = pos + header_size;
    // Without a size field the OBU runs to the end of the data.
    std::uint64_t size = data.size() - p;
    if ((header & 0x02) != 0) {
      const auto [value, used] = leb(data.subspan(p));
      if (used == 0) break;
      p += used;
      size = value;
    }
    const int type = (header >> 3) & 0x0F;
    // Only a temporal delimiter (type 2) may be empty.
    if (size == 0 && type != 2) break;
    if (size > data.size() - p) break;
    if (type == 1) {
      // The record stores the whole OBU with its header, while parsing starts at the payload.
      return av1SequenceConfig(data.subspan(pos, p + size - pos), data.subspan(p, size));
    }
    pos = p + size;
  }
  return base::Fail(ErrMissingAV1Sequence);
}

base::Result<base::Bytes> av1SequenceConfig(ByteView obu, ByteView payload) {
  Bits bits(payload);
  const std::uint64_t profile = bits.Read(3);
  bits.Skip(1);  // still_picture
  std::uint64_t level = 0, tier = 0;
  if (bits.Read(1) != 0) {  // reduced_still_picture_header
    level = bits.Read(5);
  } else {
    bool decoder_model = false;
    unsigned n = 0;
    if (bits.Read(1) != 0) {  // timing_info_present_flag
      bits.Skip(64);
      if (bits.Read(1) != 0) bits.Ue();  // equal_picture_interval
      decoder_model = bits.Read(1) != 0;
      if (decoder_model) {
        n = static_cast<unsigned>(bits.Read(5)) + 1;
        bits.Skip(42);
      }
    }
    const bool display_delay = bits.Read(1) != 0;
    const std::uint64_t points = bits.Read(5) + 1;
    // Each operating point has to be read through to find the next one, but level and tier come
    // from the first. The flag check ends the loop early on cut data.
    for (std::uint64_t i = 0; i < points && !bits.Failed(); ++i) {
      bits.Skip(12);
      const std::uint64_t point_level = bits.Read(5);
      // The tier bit is coded only for levels above 7.
      const std::uint64_t point_tier = point_level > 7 ? bits.Read(1) : 0;
      if (decoder_model && bits.Read(1) != 0) {
        bits.Skip(n);
        // Two delays of n bits each and one single-bit flag, 2n + 1 bits together.
        bits.Skip(n + 1);
      }
      if (display_delay && bits.Read(1) != 0) bits.Skip(4);
      if (i == 0) {
        level = point_level;
        tier = point_tier;
      }
    }
  }
  if (bits.Failed() || profile != 0 || obu.size() > kMaxAV1Sequence) {
    return base::Fail(ErrInvalidConfig);
  }
  // Profile is 0 at this point, so the level fills the second byte alone. A tier of 1 turns the
  // third byte into 0x8C.
  base::Bytes out{0x81, static_cast<std::uint8_t>(level),
                  static_cast<std::uint8_t>(tier << 7 | 0x0C), 0};
  out.insert(out.end(), obu.begin(), obu.end());
  return out;
}

base::Result<base::Bytes> av1Keyframe(ByteView keyframe, ByteView sequence) {
  auto config = av1Config(keyframe);
  if (config) return base::Bytes(keyframe.begin(), keyframe.end());
  // A sequence header that is present but refused is an error; inserting another in front would
  // not mend the packet.
  if (!base::Is(config.error(), ErrMissingAV1Sequence)) return base::Fail(config.error());
  base::Bytes out;
  out.reserve(keyframe.size() + sequence.size());
  std::size_t rest = 0;
  // A temporal delimiter has to stay first in its temporal unit, so the sequence header goes
  // behind it.
  if (keyframe.size() >= 2 && keyframe[0] == 0x12 && keyframe[1] == 0x00) {
    out.insert(out.end(), {0x12, 0x00});
    rest = 2;
  }
  out.insert(out.end(), sequence.begin(), sequence.end());
  out.insert(out.end(), keyframe.begin() + static_cast<std::ptrdiff_t>(rest), keyframe.end());
  return out;
}

}  // namespace quarn::mkv
