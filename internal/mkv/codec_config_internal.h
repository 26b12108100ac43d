// Conversions between the wire video form (Annex-B H.264/HEVC, AV1 OBUs) and
// the configuration records that containers keep (avcC, hvcC, av1C), shared by
// the folder's writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/mkv/codec_config.h"
#include "internal/proto/core_messages.h"

namespace quarn::mkv {

using ByteView = std::span<const std::uint8_t>;

// Largest configuration record a container may hold.
inline constexpr std::size_t kMaxConfigRecord = 262144;
// Largest sequence header OBU placed in an av1C (record stays within the above).
inline constexpr std::size_t kMaxAV1Sequence = 262140;
// Largest parameter set in an avcC or hvcC (16-bit length).
inline constexpr std::size_t kMaxParameterSet = 65535;
// Largest wire packet unpack makes.
inline constexpr std::size_t kMaxUnpacked = 16777216;

// Reads bits most significant first. Running out sets a sticky flag, leaves
// the position alone and yields 0; parsers check Failed at the end.
class Bits {
 public:
  explicit Bits(ByteView data, std::size_t bit_position = 0)
      : data_(data), position_(bit_position) {}

  // n at most 64.
  std::uint64_t Read(unsigned n);
  void Skip(std::size_t n);
  // One unsigned Exp-Golomb code; 32 or more leading zeros fail.
  std::uint64_t Ue();
  bool Failed() const { return failed_; }
  std::size_t Remaining() const;

 private:
  ByteView data_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// The Matroska codec identifier of a codec; empty for an unknown one.
std::string codecID(proto::Codec codec);

// The NAL units of an Annex-B stream as views into `data`.
base::Result<std::vector<ByteView>> splitAnnexB(ByteView data);

// NAL units behind 4-byte big-endian lengths: a container sample.
base::Bytes lengthPrefixed(std::span<const ByteView> units);

// 00 00 00 01 and the unit appended to `out`.
void annexB(base::Bytes& out, ByteView unit);
// The unit's 16-bit length and the unit appended to `out`; the caller keeps
// units within kMaxParameterSet.
void appendConfigNAL(base::Bytes& out, ByteView unit);
// The bytes without emulation prevention bytes.
base::Bytes rbsp(ByteView data);
// One leb128 number of at most 8 bytes and the count of bytes it used; a
// count of 0 when it is not well formed.
std::pair<std::uint64_t, std::size_t> leb(ByteView data);

// The configuration record (avcC, hvcC or av1C) of a wire keyframe.
base::Result<base::Bytes> makeConfig(proto::Codec codec, ByteView keyframe);
// avcC (H.264) or hvcC (HEVC) from the NAL units of one keyframe.
base::Result<base::Bytes> nalConfig(proto::Codec codec, std::span<const ByteView> units);
base::Result<base::Bytes> hevcConfig(ByteView vps, ByteView sps, ByteView pps);
// The av1C of the first sequence header OBU in a wire AV1 packet;
// ErrMissingAV1Sequence when there is none.
base::Result<base::Bytes> av1Config(ByteView data);
base::Result<base::Bytes> av1SequenceConfig(ByteView obu, ByteView payload);
// The keyframe, with `sequence` (a whole sequence header OBU) inserted when it
// carries none (behind a leading temporal delimiter).
base::Result<base::Bytes> av1Keyframe(ByteView keyframe, ByteView sequence);

// A container's configuration record, read for unpacking its samples.
struct CodecConfig {
  proto::Codec Codec = proto::Codec::kH264;
  // The record as the container stored it: the caller's bytes, not copied.
  ByteView Private;
  // Every NAL unit of the record behind 00 00 00 01, in record order;
  // empty for AV1.
  base::Bytes Annex;
  // Width of the big-endian length in front of each unit of a sample (1 to
  // 4); 0 for AV1.
  int LengthSize = 0;
};

base::Result<CodecConfig> parseConfig(proto::Codec codec, ByteView record);
// The wire form of one container sample: a keyframe gets the record's
// parameter sets (AV1: its sequence header when it has none of its own).
base::Result<base::Bytes> unpack(const CodecConfig& config, ByteView sample, bool keyframe);

}  // namespace quarn::mkv
