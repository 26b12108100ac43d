#include <memory>
#include <utility>

#include "internal/mkv/codec_config.h"
#include "internal/mkv/codec_config_internal.h"

namespace quarn::mkv {

namespace {

std::size_t be16(ByteView b, std::size_t at) { return std::size_t{b[at]} << 8 | b[at + 1]; }

// `count` units behind 2-byte lengths from `at` on, each appended to the
// annex; false when one is empty or does not fit.
bool takeUnits(ByteView record, std::size_t& at, std::size_t count, base::Bytes& annex) {
  for (std::size_t i = 0; i < count; ++i) {
    if (record.size() - at < 2) return false;
    const std::size_t n = be16(record, at);
    at += 2;
    if (n == 0 || n > record.size() - at) return false;
    annexB(annex, record.subspan(at, n));
    at += n;
  }
  return true;
}

}  // namespace

base::Result<CodecConfig> parseConfig(proto::Codec codec, ByteView record) {
  CodecConfig c;
  c.Codec = codec;
  c.Private = record;
  const auto invalid = [] { return base::Fail(ErrInvalidConfig); };
  switch (codec) {
    case proto::Codec::kAV1:
      if (record.size() <= 3 || record[0] != 0x81) return invalid();
      return c;
    case proto::Codec::kHEVC: {
      if (record.size() <= 22 || record[0] != 1) return invalid();
      c.LengthSize = (record[21] & 3) + 1;
      std::size_t at = 23;
      for (unsigned array = 0; array < record[22]; ++array) {
        if (record.size() - at < 3) return invalid();
        const std::size_t units = be16(record, at + 1);
        at += 3;
        // Every unit of every array, whatever its type (SEI included).
        if (!takeUnits(record, at, units, c.Annex)) return invalid();
      }
      break;
    }
    case proto::Codec::kH264: {
      if (record.size() <= 6 || record[0] != 1) return invalid();
      c.LengthSize = (record[4] & 3) + 1;
      std::size_t at = 6;
      if (!takeUnits(record, at, record[5] & 0x1FU, c.Annex)) return invalid();
      if (at >= record.size()) return invalid();
      const std::size_t pps = record[at++];
      if (!takeUnits(record, at, pps, c.Annex)) return invalid();
      break;  // High-profile extension bytes may follow
    }
    default:
      return invalid();
  }
  if (c.Annex.empty()) return invalid();
  return c;
}

base::Result<base::Bytes> unpack(const CodecConfig& c, ByteView sample, bool keyframe) {
  if (c.Codec == proto::Codec::kAV1) {
    if (keyframe && c.Private.size() > 4) return av1Keyframe(sample, c.Private.subspan(4));
    return base::Bytes(sample.begin(), sample.end());
  }
  // One buffer, the parameter sets first: a keyframe gets them all even
  // when it carries its own.
  base::Bytes out;
  out.reserve((keyframe ? c.Annex.size() : 0) + sample.size() + 16);
  if (keyframe) out = c.Annex;
  const std::size_t width = static_cast<std::size_t>(c.LengthSize);
  std::size_t at = 0;
  while (at < sample.size()) {
    if (sample.size() - at < width) return base::Fail(ErrInvalidConfig);
    std::size_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = n << 8 | sample[at + i];
    at += width;
    if (n == 0 || n > sample.size() - at) return base::Fail(ErrInvalidConfig);
    annexB(out, sample.subspan(at, n));
    at += n;
    if (out.size() > kMaxUnpacked) return base::Fail(ErrInvalidConfig);
  }
  return out;
}

base::Result<UnpackFunc> PacketUnpacker(proto::Codec codec, base::ByteView record) {
  if (record.size() > kMaxConfigRecord) return base::Fail(ErrInvalidConfig);
  // The function keeps its own copy of the record, which the configuration
  // views; neither changes once bound.
  auto owned = std::make_shared<const base::Bytes>(record.begin(), record.end());
  QUARN_ASSIGN_OR_RETURN(CodecConfig config, parseConfig(codec, *owned));
  return UnpackFunc([owned, config = std::move(config)](base::ByteView sample, bool keyframe) {
    return unpack(config, sample, keyframe);
  });
}

}  // namespace quarn::mkv
