// A box builder for the MP4 reader's tests: a file as a tree of boxes that a
// test edits before it is written out, progressive and fragmented files of
// one video track and optionally one sound track, and sample entries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/stream.h"
#include "internal/mkv/mkv_test_util.h"
#include "internal/mkv/source.h"
#include "internal/presentation/mp4_reader_internal.h"

namespace quarn::presentation::testing {

inline void PutU16(base::Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(base::Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void PutU64(base::Bytes& b, std::uint64_t v) {
  PutU32(b, static_cast<std::uint32_t>(v >> 32));
  PutU32(b, static_cast<std::uint32_t>(v));
}
inline std::uint32_t Get32(const base::Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void SetU32(base::Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Version and flags of a full box, then the rest.
inline base::Bytes Full(std::uint8_t version, std::uint32_t flags, const base::Bytes& rest = {}) {
  base::Bytes b;
  PutU32(b, std::uint32_t{version} << 24 | (flags & 0xFFFFFF));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
inline base::Bytes U32s(std::initializer_list<std::uint32_t> values) {
  base::Bytes b;
  for (auto v : values) PutU32(b, v);
  return b;
}

struct MP4Node {
  std::string Kind;
  base::Bytes Body;  // payload in front of the children
  std::vector<MP4Node> Kids;
  bool Large = false;  // a 64-bit size

  // The first box at the path below this one ("trak/mdia/mdhd").
  MP4Node* Find(std::string_view path) {
    const auto slash = path.find('/');
    const std::string_view head = path.substr(0, slash);
    for (auto& k : Kids) {
      if (k.Kind != head) continue;
      return slash == std::string_view::npos ? &k : k.Find(path.substr(slash + 1));
    }
    return nullptr;
  }
  void Remove(std::string_view kind) {
    std::erase_if(Kids, [&](const MP4Node& k) { return k.Kind == kind; });
  }
  std::uint64_t Size() const {
    std::uint64_t n = (Large ? 16 : 8) + Body.size();
    for (const auto& k : Kids) n += k.Size();
    return n;
  }
  void Write(base::Bytes& out) const {
    if (Large) {
      PutU32(out, 1);
    } else {
      PutU32(out, static_cast<std::uint32_t>(Size()));
    }
    out.insert(out.end(), Kind.begin(), Kind.end());
    if (Large) PutU64(out, Size());
    out.insert(out.end(), Body.begin(), Body.end());
    for (const auto& k : Kids) k.Write(out);
  }
};

inline MP4Node Node(std::string kind, base::Bytes body = {}, std::vector<MP4Node> kids = {}) {
  return MP4Node{std::move(kind), std::move(body), std::move(kids)};
}

// A whole file: its top-level boxes.
struct MP4Tree {
  std::vector<MP4Node> Top;
  MP4Node* Find(std::string_view path) {
    const auto slash = path.find('/');
    for (auto& k : Top) {
      if (k.Kind != path.substr(0, slash)) continue;
      return slash == std::string_view::npos ? &k : k.Find(path.substr(slash + 1));
    }
    return nullptr;
  }
  base::Bytes Bytes() const {
    base::Bytes out;
    for (const auto& k : Top) k.Write(out);
    return out;
  }
};

// avcC of the H.264 units of mkv_test_util.h.
inline base::Bytes AVCRecord() {
  const base::Bytes sps = mkv::testing::H264SPS(), pps = mkv::testing::H264PPS();
  base::Bytes r = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  PutU16(r, static_cast<std::uint32_t>(sps.size()));
  r.insert(r.end(), sps.begin(), sps.end());
  r.push_back(1);
  PutU16(r, static_cast<std::uint32_t>(pps.size()));
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

// A visual sample entry of 78 bytes and its configuration box.
inline MP4Node VideoEntry(std::string kind, std::uint16_t width, std::uint16_t height,
                          std::string config_kind, base::Bytes record) {
  base::Bytes e(78, 0);
  e[7] = 1;  // data reference index
  e[24] = static_cast<std::uint8_t>(width >> 8);
  e[25] = static_cast<std::uint8_t>(width);
  e[26] = static_cast<std::uint8_t>(height >> 8);
  e[27] = static_cast<std::uint8_t>(height);
  return Node(std::move(kind), e, {Node(std::move(config_kind), std::move(record))});
}
inline MP4Node AVC1Entry(std::uint16_t width = 320, std::uint16_t height = 240) {
  return VideoEntry("avc1", width, height, "avcC", AVCRecord());
}

// A sound sample entry: 28 bytes (plus 16 or 36 for QuickTime versions 1
// and 2), then its boxes.
inline MP4Node SoundEntry(std::string kind, std::uint16_t channels, std::uint32_t rate,
                          std::vector<MP4Node> kids, std::uint16_t version = 0) {
  base::Bytes e(28, 0);
  e[7] = 1;
  e[8] = static_cast<std::uint8_t>(version >> 8);
  e[9] = static_cast<std::uint8_t>(version);
  e[16] = static_cast<std::uint8_t>(channels >> 8);
  e[17] = static_cast<std::uint8_t>(channels);
  e[19] = 16;
  SetU32(e, 24, rate << 16);
  e.resize(version == 1 ? 44 : version == 2 ? 64 : 28, 0);
  return Node(std::move(kind), e, std::move(kids));
}

// An MPEG-4 descriptor with a one-byte size.
inline base::Bytes Descriptor(std::uint8_t tag, const base::Bytes& body) {
  base::Bytes d = {tag, static_cast<std::uint8_t>(body.size())};
  d.insert(d.end(), body.begin(), body.end());
  return d;
}
// "esds" payload: ES descriptor holding a decoder configuration of the
// object type and, when given, decoder specific information.
inline base::Bytes ESDS(std::uint8_t object, const base::Bytes& specific,
                        bool with_specific = true) {
  base::Bytes config = {object, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (with_specific) {
    const base::Bytes dsi = Descriptor(5, specific);
    config.insert(config.end(), dsi.begin(), dsi.end());
  }
  base::Bytes es = {0, 1, 0};  // ES ID, flags
  const base::Bytes dcd = Descriptor(4, config);
  es.insert(es.end(), dcd.begin(), dcd.end());
  const base::Bytes sl = Descriptor(6, {2});
  es.insert(es.end(), sl.begin(), sl.end());
  return Full(0, 0, Descriptor(3, es));
}
inline MP4Node MP4AEntry(std::uint8_t object, base::Bytes specific, std::uint16_t channels = 2,
                         std::uint32_t rate = 44100) {
  return SoundEntry("mp4a", channels, rate, {Node("esds", ESDS(object, specific))});
}

struct MP4TestSample {
  base::Bytes Data;
  std::uint32_t Duration = 3000;
  std::int32_t Offset = 0;  // composition offset
  bool Key = true;
};

struct MP4TestTrack {
  std::string Handler = "vide";
  std::uint32_t ID = 1;
  std::uint32_t Scale = 90000;
  MP4Node Entry = AVC1Entry();
  std::vector<MP4TestSample> Samples;
};

// An H.264 sample: its NAL units behind 4-byte lengths.
inline base::Bytes AVCSample(std::initializer_list<base::Bytes> units) {
  base::Bytes out;
  for (const auto& u : units) {
    PutU32(out, static_cast<std::uint32_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Key, delta, delta, key, delta ... of `n` samples, 1/30 s each, a key every
// `gop`.
inline MP4TestTrack VideoTrack(std::size_t n, std::size_t gop = 3) {
  MP4TestTrack t;
  for (std::size_t i = 0; i < n; ++i) {
    const bool key = i % gop == 0;
    t.Samples.push_back(
        {key ? AVCSample({mkv::testing::H264IDR()}) : AVCSample({mkv::testing::H264Slice()}), 3000,
         0, key});
  }
  return t;
}
inline MP4TestTrack SoundTrackOf(std::size_t n, MP4Node entry = MP4AEntry(0x40, {0x12, 0x10})) {
  MP4TestTrack t;
  t.Handler = "soun";
  t.ID = 2;
  t.Scale = 44100;
  t.Entry = std::move(entry);
  for (std::size_t i = 0; i < n; ++i) {
    t.Samples.push_back({base::Bytes{0x21, static_cast<std::uint8_t>(i), 0x33}, 1024, 0, true});
  }
  return t;
}

inline MP4Node TrackHeader(std::uint32_t id,
                           std::array<std::uint32_t, 4> abcd = {0x10000, 0, 0, 0x10000}) {
  base::Bytes b(80, 0);
  SetU32(b, 12, id);
  SetU32(b, 40, abcd[0]);
  SetU32(b, 44, abcd[1]);
  SetU32(b, 52, abcd[2]);
  SetU32(b, 56, abcd[3]);
  SetU32(b, 72, 0x40000000);
  return Node("tkhd", b);
}

inline MP4Node MediaHeader(std::uint32_t scale) {
  base::Bytes b(20, 0);
  SetU32(b, 12, scale);
  return Node("mdhd", b);
}

inline MP4Node Handler(const std::string& kind) {
  base::Bytes b(24, 0);
  for (std::size_t i = 0; i < 4 && i < kind.size(); ++i)
    b[8 + i] = static_cast<std::uint8_t>(kind[i]);
  return Node("hdlr", b);
}

// trak with an empty or a filled stbl; `first` is the file offset of the
// track's one chunk.
inline MP4Node Trak(const MP4TestTrack& t, std::uint64_t first, bool fragmented) {
  MP4Node stbl = Node("stbl");
  stbl.Kids.push_back(Node("stsd", U32s({0, 1}), {t.Entry}));
  if (fragmented) {
    stbl.Kids.push_back(Node("stts", U32s({0, 0})));
    stbl.Kids.push_back(Node("stsc", U32s({0, 0})));
    stbl.Kids.push_back(Node("stsz", U32s({0, 0, 0})));
    stbl.Kids.push_back(Node("stco", U32s({0, 0})));
  } else {
    const auto n = static_cast<std::uint32_t>(t.Samples.size());
    base::Bytes stts = U32s({0, n}), ctts = U32s({0x01000000, n}), stsz = U32s({0, 0, n});
    base::Bytes stss = U32s({0, 0});
    std::uint32_t keys = 0;
    bool offsets = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto& s = t.Samples[i];
      PutU32(stts, 1);
      PutU32(stts, s.Duration);
      PutU32(ctts, 1);
      PutU32(ctts, static_cast<std::uint32_t>(s.Offset));
      offsets |= s.Offset != 0;
      PutU32(stsz, static_cast<std::uint32_t>(s.Data.size()));
      if (s.Key) {
        PutU32(stss, i + 1);
        ++keys;
      }
    }
    SetU32(stss, 4, keys);
    stbl.Kids.push_back(Node("stts", stts));
    if (offsets) stbl.Kids.push_back(Node("ctts", ctts));
    if (keys != n) stbl.Kids.push_back(Node("stss", stss));
    stbl.Kids.push_back(Node("stsc", U32s({0, 1, 1, n, 1})));
    stbl.Kids.push_back(Node("stsz", stsz));
    stbl.Kids.push_back(Node("stco", U32s({0, 1, static_cast<std::uint32_t>(first)})));
  }
  return Node("trak", {},
              {TrackHeader(t.ID), Node("mdia", {},
                                       {MediaHeader(t.Scale), Handler(t.Handler),
                                        Node("minf", {}, {Node("dinf"), std::move(stbl)})})});
}

inline MP4Node FileType() { return Node("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}); }

// ftyp, mdat (every track's samples, one chunk a track), moov.
inline MP4Tree Progressive(const std::vector<MP4TestTrack>& tracks) {
  MP4Tree tree;
  tree.Top.push_back(FileType());
  MP4Node mdat = Node("mdat");
  const std::uint64_t start = tree.Top[0].Size() + 8;
  std::vector<std::uint64_t> firsts;
  for (const auto& t : tracks) {
    firsts.push_back(start + mdat.Body.size());
    for (const auto& s : t.Samples) mdat.Body.insert(mdat.Body.end(), s.Data.begin(), s.Data.end());
  }
  tree.Top.push_back(std::move(mdat));
  MP4Node moov = Node("moov", {}, {Node("mvhd", base::Bytes(100, 0))});
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    moov.Kids.push_back(Trak(tracks[i], firsts[i], false));
  }
  tree.Top.push_back(std::move(moov));
  return tree;
}

// ftyp, moov with mvex, then one moof and mdat for every `per` samples of
// each track: a traf per track with default-base-is-moof, a tfdt and one
// trun carrying every field but the first-sample flags.
inline MP4Tree Fragmented(const std::vector<MP4TestTrack>& tracks, std::size_t per) {
  MP4Tree tree;
  tree.Top.push_back(FileType());
  MP4Node moov = Node("moov", {}, {Node("mvhd", base::Bytes(100, 0))});
  MP4Node mvex = Node("mvex");
  for (const auto& t : tracks) {
    moov.Kids.push_back(Trak(t, 0, true));
    mvex.Kids.push_back(Node("trex", Full(0, 0, U32s({t.ID, 1, 0, 0, 0}))));
  }
  moov.Kids.push_back(std::move(mvex));
  tree.Top.push_back(std::move(moov));
  std::vector<std::uint64_t> decode(tracks.size(), 0);
  std::size_t longest = 0;
  for (const auto& t : tracks) longest = std::max(longest, t.Samples.size());
  for (std::size_t from = 0; from < longest; from += per) {
    MP4Node moof = Node("moof", {}, {Node("mfhd", Full(0, 0, U32s({1})))});
    MP4Node mdat = Node("mdat");
    std::vector<std::size_t> data_at;  // where each traf's data begins in mdat
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
      const auto& t = tracks[ti];
      if (from >= t.Samples.size()) continue;
      const std::size_t to = std::min(t.Samples.size(), from + per);
      base::Bytes run = Full(1, 0xF01, U32s({static_cast<std::uint32_t>(to - from), 0}));
      for (std::size_t i = from; i < to; ++i) {
        const auto& s = t.Samples[i];
        PutU32(run, s.Duration);
        PutU32(run, static_cast<std::uint32_t>(s.Data.size()));
        PutU32(run, s.Key ? 0x02000000 : 0x01010000);
        PutU32(run, static_cast<std::uint32_t>(s.Offset));
        mdat.Body.insert(mdat.Body.end(), s.Data.begin(), s.Data.end());
      }
      data_at.push_back(mdat.Body.size());
      moof.Kids.push_back(Node("traf", {},
                               {Node("tfhd", Full(0, 0x020000, U32s({t.ID}))),
                                Node("tfdt", Full(1, 0, {})), Node("trun", run)}));
      PutU64(moof.Kids.back().Kids[1].Body, decode[ti]);
      for (std::size_t i = from; i < to; ++i) decode[ti] += t.Samples[i].Duration;
    }
    // Data offsets from the moof's first byte, now that its size is known.
    std::size_t end_before = 0;
    for (std::size_t k = 1; k < moof.Kids.size(); ++k) {
      auto& trun = moof.Kids[k].Kids[2].Body;
      const std::size_t end = data_at[k - 1];
      SetU32(trun, 8, static_cast<std::uint32_t>(moof.Size() + 8 + end_before));
      end_before = end;
    }
    tree.Top.push_back(std::move(moof));
    tree.Top.push_back(std::move(mdat));
  }
  return tree;
}

// Every prefix of the file, but only every 97th inside a top-level "mdat"
// payload, and `flips` copies with one byte changed at a seeded place; the
// first that goes against the reader's contract, or "".
inline std::string CheckMP4(const base::Bytes& bytes);
inline std::string CheckMP4Damage(const base::Bytes& bytes, int flips) {
  std::vector<std::pair<std::size_t, std::size_t>> mdats;
  for (const auto& box : mkv::testing::Boxes(bytes)) {
    if (box.Type == "mdat") {
      const auto start = static_cast<std::size_t>(box.Body.data() - bytes.data());
      mdats.emplace_back(start, start + box.Body.size());
    }
  }
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    bool skip = false;
    for (auto [from, to] : mdats) skip |= n > from && n < to && (n - from) % 97 != 0;
    if (skip) continue;
    const std::string wrong = CheckMP4(base::Bytes(bytes.begin(), bytes.begin() + n));
    if (!wrong.empty()) return "cut at " + std::to_string(n) + ": " + wrong;
  }
  std::uint32_t seed = 69;
  for (int i = 0; i < flips; ++i) {
    seed = seed * 1664525 + 1013904223;
    base::Bytes damaged = bytes;
    const std::size_t at = (seed >> 8) % damaged.size();
    damaged[at] ^= static_cast<std::uint8_t>(1 + (seed >> 24) % 255);
    const std::string wrong = CheckMP4(damaged);
    if (!wrong.empty()) return "flip at " + std::to_string(at) + ": " + wrong;
  }
  return "";
}

// Opens the bytes as an MP4 file, reads both readers to their ends with a
// few seeks between, and says what went against the reader's contract: it
// gives only its two texts (or a failed read) on opening and the general
// one on reading, its sound reason is a NoSound, and a seek never fails.
// Empty when all was well.
inline std::string CheckMP4(const base::Bytes& bytes) {
  mkv::MemorySource src(bytes);
  auto r = openMP4(src, bytes.size());
  if (!r) {
    const std::string& m = r.error().Message();
    if (m == ErrInvalidMP4.Message() || m == ErrMP4Video.Message() ||
        base::Is(r.error(), base::ErrUnexpectedEOF)) {
      return "";
    }
    return "open: " + m;
  }
  const VideoInfo& info = (*r)->Info;
  if (info.SoundErr && base::As<NoSound>(*info.SoundErr) == nullptr) {
    return "sound: " + info.SoundErr->Message();
  }
  if (!info.Video.Valid() || info.DurationUS == 0) return "video description";
  std::vector<mkv::PacketReader*> readers = {r->get()};
  if (info.SoundReader) readers.push_back(info.SoundReader.get());
  for (mkv::PacketReader* reader : readers) {
    for (std::uint64_t to : {std::uint64_t{0}, std::uint64_t{700000}, ~std::uint64_t{0}}) {
      if (!reader->Seek(to)) return "seek failed";
      for (int i = 0; i < 1000000; ++i) {
        auto p = reader->Next();
        if (!p) {
          if (p.error().Message() != ErrInvalidMP4.Message()) return "next: " + p.error().Message();
          break;
        }
        if (!*p) break;
        if ((*p)->Data.empty() || (*p)->Audio != (reader != r->get())) return "packet";
      }
    }
  }
  return "";
}

// Every packet a reader gives until its end; a read error fails the test and
// ends the list.
inline std::vector<mkv::Packet> DrainPackets(mkv::PacketReader& r) {
  std::vector<mkv::Packet> out;
  for (;;) {
    auto p = r.Next();
    EXPECT_TRUE(p) << p.error().Message();
    if (!p || !*p) return out;
    out.push_back(std::move(**p));
  }
}

}  // namespace quarn::presentation::testing
