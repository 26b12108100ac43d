// Builders of small H.264/HEVC/AV1 parameter sets and a reader of MP4 boxes
// for the folder's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/stream.h"

namespace quarn::mkv::testing {

// Writes bits most significant first.
class BitWriter {
 public:
  BitWriter& Put(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((value >> i) & 1U);
    return *this;
  }
  BitWriter& Ue(std::uint64_t value) {
    const std::uint64_t v = value + 1;
    unsigned n = 0;
    while ((v >> (n + 1)) != 0) ++n;
    Put(0, n);
    return Put(v, n + 1);
  }
  // Pads with a stop bit and zeros to a whole byte (rbsp_trailing_bits).
  base::Bytes Finish() {
    bit(1);
    while (count_ % 8 != 0) bit(0);
    return bytes_;
  }

 private:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  base::Bytes bytes_;
  std::size_t count_ = 0;
};

inline base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline base::Bytes StartCode() { return {0, 0, 0, 1}; }

// H.264 units: SPS (profile 66, level 30 by default), PPS, IDR slice.
inline base::Bytes H264SPS(std::uint8_t profile = 66, std::uint8_t level = 30) {
  return {0x67, profile, 0xC0, level, 0xDA, 0x02, 0x80};
}
inline base::Bytes H264PPS() { return {0x68, 0xCE, 0x3C, 0x80}; }
inline base::Bytes H264IDR() { return {0x65, 0x88, 0x84, 0x00, 0x33}; }
inline base::Bytes H264Slice() { return {0x41, 0x9A, 0x02, 0x0C}; }

inline base::Bytes H264Keyframe() {
  return Cat({StartCode(), H264SPS(), StartCode(), H264PPS(), StartCode(), H264IDR()});
}
inline base::Bytes H264Delta() { return Cat({StartCode(), H264Slice()}); }

struct HEVCSPSSpec {
  unsigned MaxSubLayersMinus1 = 0;
  unsigned Chroma = 1;
  unsigned LumaDepthMinus8 = 0;
  unsigned ChromaDepthMinus8 = 0;
  bool ConformanceWindow = false;
  // General profile_tier_level bytes (12), written as they stand.
  std::vector<std::uint8_t> General = {0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5D};
};

// `raw` with emulation prevention bytes, as an encoder puts it on the wire.
inline base::Bytes Escape(const base::Bytes& raw) {
  base::Bytes out;
  int zeros = 0;
  for (std::uint8_t b : raw) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// An HEVC SPS unit (NAL header 0x42 0x01), escaped as on the wire.
inline base::Bytes HEVCSPS(const HEVCSPSSpec& s = {}) {
  BitWriter w;
  w.Put(0, 4).Put(s.MaxSubLayersMinus1, 3).Put(1, 1);
  for (std::uint8_t b : s.General) w.Put(b, 8);
  for (unsigned i = 0; i < s.MaxSubLayersMinus1; ++i) w.Put(0, 2);  // no sub-layer info
  if (s.MaxSubLayersMinus1 > 0) {
    for (unsigned i = s.MaxSubLayersMinus1; i < 8; ++i) w.Put(0, 2);
  }
  w.Ue(0).Ue(s.Chroma);
  if (s.Chroma == 3) w.Put(0, 1);
  w.Ue(64).Ue(48).Put(s.ConformanceWindow ? 1 : 0, 1);
  if (s.ConformanceWindow) w.Ue(0).Ue(1).Ue(0).Ue(2);
  w.Ue(s.LumaDepthMinus8).Ue(s.ChromaDepthMinus8).Ue(4);
  return Cat({{0x42, 0x01}, Escape(w.Finish())});
}
inline base::Bytes HEVCVPS() { return {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF}; }
inline base::Bytes HEVCPPS() { return {0x44, 0x01, 0xC1, 0x72, 0xB4}; }
inline base::Bytes HEVCIDR() { return {0x26, 0x01, 0xAF, 0x06, 0xB8}; }

inline base::Bytes HEVCKeyframe(const HEVCSPSSpec& s = {}) {
  return Cat({StartCode(), HEVCVPS(), StartCode(), HEVCSPS(s), StartCode(), HEVCPPS(), StartCode(),
              HEVCIDR()});
}

// An AV1 sequence header OBU (with its size field) of the given profile and
// level; reduced_still_picture_header off, one operating point.
inline base::Bytes AV1Sequence(unsigned profile = 0, unsigned level = 8, unsigned tier = 1) {
  BitWriter w;
  w.Put(profile, 3).Put(0, 1).Put(0, 1);  // still_picture, reduced header
  w.Put(0, 1);                            // timing_info_present_flag
  w.Put(0, 1).Put(0, 5);                  // display delay, one operating point
  w.Put(0, 12).Put(level, 5);
  if (level > 7) w.Put(tier, 1);
  w.Put(0x2A, 8);  // some of the rest of the header
  base::Bytes payload = w.Finish();
  base::Bytes obu{0x0A, static_cast<std::uint8_t>(payload.size())};
  obu.insert(obu.end(), payload.begin(), payload.end());
  return obu;
}
inline base::Bytes AV1TemporalDelimiter() { return {0x12, 0x00}; }
inline base::Bytes AV1Frame() { return {0x32, 0x03, 0x10, 0x20, 0x30}; }

// One box found in an MP4 byte string.
struct Box {
  std::string Type;
  std::size_t Offset = 0;  // of the box header
  std::size_t HeaderSize = 8;
  std::span<const std::uint8_t> Body;
};

inline std::uint64_t Get(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// The boxes directly inside `data` (whose first byte is at `base`); a box
// that does not fit ends the list.
inline std::vector<Box> Boxes(std::span<const std::uint8_t> data, std::size_t base = 0) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (data.size() - at >= 8) {
    std::uint64_t size = Get(data, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (data.size() - at < 16) break;
      size = Get(data, at + 8, 8);
      header = 16;
    }
    if (size < header || size > data.size() - at) break;
    out.push_back(Box{std::string(reinterpret_cast<const char*>(&data[at + 4]), 4), base + at,
                      header, data.subspan(at + header, size - header)});
    at += size;
  }
  return out;
}

// The box at `path` ("moov/trak/mdia/mdhd"). "name+N" skips N bytes of the
// box's body before its children ("stsd+8/avc1"); a leading "+N/" does so
// for `data` itself.
inline std::optional<Box> Find(std::span<const std::uint8_t> data, std::string_view path) {
  std::optional<Box> found;
  std::size_t skip = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    std::size_t next_skip = 0;
    if (const std::size_t plus = name.find('+'); plus != std::string_view::npos) {
      next_skip = std::stoul(std::string(name.substr(plus + 1)));
      name = name.substr(0, plus);
    }
    if (name.empty()) {  // "+N/child": skip N bytes of the current body
      skip = next_skip;
      continue;
    }
    if (skip > data.size()) return std::nullopt;
    found.reset();
    for (const Box& b : Boxes(data.subspan(skip))) {
      if (b.Type == name) {
        found = b;
        break;
      }
    }
    if (!found) return std::nullopt;
    data = found->Body;
    skip = next_skip;
  }
  return found;
}

}  // namespace quarn::mkv::testing
