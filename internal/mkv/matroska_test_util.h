// Matroska files of our own for the reader's tests: EBML elements, blocks,
// and a builder that lays out a Segment with its Cues pointing at its
// Clusters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/stream.h"

namespace quarn::mkv::testing {

// An element identifier as it stands in the file.
inline base::Bytes ElementID(std::uint32_t id) {
  base::Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty() || (id >> shift) != 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return out;
}

// A size field: the shortest form, or 8 bytes.
inline base::Bytes SizeField(std::uint64_t n, bool long_form = false) {
  std::size_t length = 1;
  while (!long_form && length < 8 && n >= (std::uint64_t{1} << (7 * length)) - 1) ++length;
  if (long_form) length = 8;
  base::Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[length - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  out[0] |= static_cast<std::uint8_t>(0x80 >> (length - 1));
  return out;
}

inline base::Bytes Element(std::uint32_t id, const base::Bytes& data) {
  base::Bytes out = ElementID(id);
  const base::Bytes size = SizeField(data.size());
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// An element whose size is "unknown" (every value bit of 8 bytes set).
inline base::Bytes UnknownSize(std::uint32_t id, const base::Bytes& data) {
  base::Bytes out = ElementID(id);
  out.insert(out.end(), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline base::Bytes Uint(std::uint32_t id, std::uint64_t v, std::size_t width = 0) {
  base::Bytes data;
  for (int shift = 56; shift >= 0; shift -= 8) {
    if (!data.empty() || (v >> shift) != 0 ||
        (width != 0 && static_cast<std::size_t>(shift / 8) < width)) {
      data.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  return Element(id, data);
}
inline base::Bytes Float(std::uint32_t id, double v) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, sizeof v);
  base::Bytes data;
  for (int shift = 56; shift >= 0; shift -= 8)
    data.push_back(static_cast<std::uint8_t>(bits >> shift));
  return Element(id, data);
}
inline base::Bytes Text(std::uint32_t id, std::string_view s) {
  return Element(id, base::Bytes(s.begin(), s.end()));
}
inline base::Bytes Join(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline base::Bytes Join(const std::vector<base::Bytes>& parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A block's head and payload: track number, relative time, flags.
inline base::Bytes BlockData(std::uint64_t track, std::int16_t relative, std::uint8_t flags,
                             const base::Bytes& payload) {
  base::Bytes out = SizeField(track);
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(relative) >> 8));
  out.push_back(static_cast<std::uint8_t>(relative));
  out.push_back(flags);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline base::Bytes SimpleBlock(std::uint64_t track, std::int16_t relative, std::uint8_t flags,
                               const base::Bytes& payload) {
  return Element(0xA3, BlockData(track, relative, flags, payload));
}
inline base::Bytes Cluster(std::uint64_t timecode, std::initializer_list<base::Bytes> blocks) {
  return Element(0x1F43B675, Join({Uint(0xE7, timecode), Join(blocks)}));
}

struct TrackSpec {
  std::uint64_t Type = 1;
  std::uint64_t Number = 1;
  std::string CodecID;
  base::Bytes Private;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  double Rate = 0;
  std::uint64_t Channels = 0;
};
inline base::Bytes TrackEntry(const TrackSpec& t) {
  std::vector<base::Bytes> parts = {Uint(0x83, t.Type), Uint(0xD7, t.Number),
                                    Text(0x86, t.CodecID)};
  if (!t.Private.empty()) parts.push_back(Element(0x63A2, t.Private));
  if (t.Type == 1)
    parts.push_back(Element(0xE0, Join({Uint(0xB0, t.Width), Uint(0xBA, t.Height)})));
  if (t.Type == 2) {
    parts.push_back(Element(0xE1, Join({Float(0xB5, t.Rate), Uint(0x9F, t.Channels)})));
  }
  return Element(0xAE, Join(parts));
}

// A file: the EBML header, then a Segment of `Head` (Info, Tracks ...),
// Cues for `Points` (or the Cues first), the Clusters and `Tail`.
struct MatroskaBuilder {
  std::string DocType = "matroska";
  std::size_t HeaderPadding = 0;  // Void bytes in the EBML header
  bool SegmentUnknown = false;
  bool WithCues = true;
  bool CuesFirst = false;  // Cues before `Head`
  std::vector<base::Bytes> Head;
  std::vector<base::Bytes> Clusters;
  struct Point {
    std::uint64_t Tick = 0;
    // The Cluster it points at, or a raw position from the Segment's data.
    std::optional<std::size_t> Cluster;
    std::uint64_t Raw = 0;
    std::uint64_t Track = 0;  // 0: none given
    bool AtEnd = false;       // points at the Segment's end
  };
  std::vector<Point> Points;
  std::vector<base::Bytes> Tail;

  base::Bytes Build() const {
    base::Bytes header_data = Text(0x4282, DocType);
    if (HeaderPadding > 0)
      header_data = Join({header_data, Element(0xEC, base::Bytes(HeaderPadding, 0))});
    const base::Bytes head = Join(Head);
    std::uint64_t segment_size = 0;
    // Positions are written 8 bytes wide, so the Cues' size does not
    // depend on them.
    auto cues = [&](const std::vector<std::uint64_t>& offsets) {
      std::vector<base::Bytes> points;
      for (const Point& p : Points) {
        const std::uint64_t position =
            p.AtEnd ? segment_size : (p.Cluster ? offsets.at(*p.Cluster) : p.Raw);
        std::vector<base::Bytes> where;
        if (p.Track != 0) where.push_back(Uint(0xF7, p.Track));
        where.push_back(Uint(0xF1, position, 8));
        points.push_back(Element(0xBB, Join({Uint(0xB3, p.Tick, 8), Element(0xB7, Join(where))})));
      }
      return WithCues ? Element(0x1C53BB6B, Join(points)) : base::Bytes{};
    };
    std::vector<std::uint64_t> offsets(Clusters.size(), 0);
    std::uint64_t at = head.size() + cues(offsets).size();
    for (std::size_t i = 0; i < Clusters.size(); ++i) {
      offsets[i] = at;
      at += Clusters[i].size();
    }
    segment_size = at + Join(Tail).size();
    const base::Bytes segment_data = CuesFirst
                                         ? Join({cues(offsets), head, Join(Clusters), Join(Tail)})
                                         : Join({head, cues(offsets), Join(Clusters), Join(Tail)});
    return Join({Element(0x1A45DFA3, header_data), SegmentUnknown
                                                       ? UnknownSize(0x18538067, segment_data)
                                                       : Element(0x18538067, segment_data)});
  }
};

}  // namespace quarn::mkv::testing
