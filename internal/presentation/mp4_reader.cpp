/*
 * Reads MP4 files: walks the box tree, turns the first usable video track and the first playable
 * sound track into flat sample lists, and hands the samples out as packets. openMP4 makes one
 * MP4Reader per track tried, and readTrack fills it from the sample tables or, when these are
 * empty, from the fragments. The sound reader is kept inside the video reader's Info and gets a
 * time shift so that both share one time line. Next and Seek work on the finished lists and share
 * the current index.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "internal/presentation/mp4_reader_internal.h"

namespace quarn::presentation {

namespace {

constexpr std::uint64_t kMP4MaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMP4MaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMP4MaxHeaderPayload = 128;  // tkhd, mdhd
constexpr std::uint64_t kMP4MaxStsz = 0x40000c;
constexpr std::uint64_t kMP4MaxWire = 0x1000000;

// A read inside the box tree that runs out means the size lied.
base::Status mp4ReadAt(mkv::Source& src, std::span<std::uint8_t> buf, std::uint64_t at) {
  // Other errors pass through unchanged, so a failing source is not reported here as a bad file.
  auto r = mkv::ReadFullAt(src, buf, at);
  if (!r && base::Is(r.error(), base::ErrUnexpectedEOF)) return base::Fail(ErrInvalidMP4);
  return r;
}

// A table of n-byte entries: its payload and entry count.
struct MP4Table {
  base::Bytes Payload;
  std::uint32_t Count = 0;
  // Skips the version word and the count. Nothing is checked: `i` must be below Count and `n` the
  // entry size given to mp4Table.
  const std::uint8_t* Entry(std::size_t i, std::size_t n) const {
    return Payload.data() + 8 + i * n;
  }
};

// Loads a table of at most 2^20 entries. The payload must hold exactly Count entries, computed in
// 64 bits, so that Entry stays inside it: two 8-byte entries need 8 + 16 = 24 bytes.
base::Result<MP4Table> mp4Table(mkv::Source& src, const mp4::Box& box, std::uint64_t n) {
  QUARN_ASSIGN_OR_RETURN(base::Bytes p, mp4::readPayload(src, box, n * 1048576 + 8));
  if (p.size() < 8) return base::Fail(ErrInvalidMP4);
  MP4Table t;
  t.Count = mp4::be32(p, 4);
  if (p.size() - 8 != std::uint64_t{t.Count} * n) return base::Fail(ErrInvalidMP4);
  t.Payload = std::move(p);
  return t;
}

std::uint32_t mp4Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Track ID and rotation from "tkhd"; both 0 when it cannot be read.
struct MP4TrackHeader {
  std::uint32_t ID = 0;
  std::uint16_t Rotation = 0;
};

MP4TrackHeader mp4TrackHeader(mkv::Source& src, const mp4::Boxes& trak) {
  auto p = mp4::readPayload(src, trak, "tkhd", kMP4MaxHeaderPayload);
  // Not a failure of the track: ID 0 is refused only by MP4Reader::fragments, the one place that
  // needs it.
  if (!p || p->size() < 80 || (*p)[0] > 1) return {};
  const bool v1 = (*p)[0] == 1;
  // Version 1 widens three time fields from 4 to 8 bytes: two lie before the track ID (12 becomes
  // 20), all three before the matrix (40 becomes 52).
  const std::size_t m = v1 ? 52 : 40;
  MP4TrackHeader h;
  h.ID = mp4::be32(*p, v1 ? 20 : 12);
  const std::uint32_t a = mp4::be32(*p, m), b = mp4::be32(*p, m + 4);
  const std::uint32_t c = mp4::be32(*p, m + 12), d = mp4::be32(*p, m + 16);
  // 1 and -1 in 16.16 fixed point. Only exact quarter turns are recognised; scaled or mirrored
  // matrices keep rotation 0.
  constexpr std::uint32_t kOne = 0x00010000, kMinusOne = 0xFFFF0000;
  if (a == 0 && b == kOne && c == kMinusOne && d == 0) h.Rotation = 90;
  if (a == kMinusOne && b == 0 && c == 0 && d == kMinusOne) h.Rotation = 180;
  if (a == 0 && b == kMinusOne && c == kOne && d == 0) h.Rotation = 270;
  return h;
}

base::Result<mp4::Boxes> mp4Children(mkv::Source& src, const mp4::Boxes& boxes,
                                     std::string_view kind) {
  const mp4::Box* box = mp4::findBox(boxes, kind);
  if (box == nullptr) return base::Fail(ErrInvalidMP4);
  return mp4::readBoxes(src, box->Start, box->End);
}

}  // namespace

namespace mp4 {

// No bounds check here or in be64: callers test the size first.
std::uint32_t be32(base::ByteView b, std::size_t at) { return mp4Get32(b.data() + at); }

std::uint64_t be64(base::ByteView b, std::size_t at) {
  return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}

// Lists the boxes lying side by side in [from, to) without descending into them. They must fill
// the range exactly; a remainder under 8 bytes is refused. Boxes come out in file order without
// overlap, which the binary searches over `mdats` rely on.
base::Result<Boxes> readBoxes(mkv::Source& src, std::uint64_t from, std::uint64_t to) {
  Boxes out;
  std::uint64_t at = from;
  while (at < to) {
    const std::uint64_t left = to - at;
    if (left < 8 || out.size() == kMP4MaxBoxes) return base::Fail(ErrInvalidMP4);
    std::array<std::uint8_t, 16> h{};
    QUARN_RETURN_IF_ERROR(mp4ReadAt(src, std::span(h).first(left >= 16 ? 16 : 8), at));
    std::uint64_t size = be32(h, 0);
    std::uint64_t header = 8;
    // Size 1 means that the real size follows in 64 bits, size 0 that the box runs to the end of
    // the range.
    if (size == 1) {
      if (left < 16) return base::Fail(ErrInvalidMP4);
      size = be64(h, 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // Compared with what is left, never added to the start first.
    if (size < header || size > left) return base::Fail(ErrInvalidMP4);
    // `At` is the start of the header and `Start` that of the payload. The size is at least that
    // of the header, so `at` moves on each time and the loop ends.
    out.push_back({std::string(h.begin() + 4, h.begin() + 8), at, at + header, at + size});
    at += size;
  }
  return out;
}

// Returns the first match, as a pointer into `boxes` that is good only as long as the list is
// unchanged.
const Box* findBox(const Boxes& boxes, std::string_view kind) {
  auto it = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) { return b.Kind == kind; });
  return it == boxes.end() ? nullptr : &*it;
}

base::Result<base::Bytes> readPayload(mkv::Source& src, const Box& box, std::uint64_t max) {
  const std::uint64_t n = box.End - box.Start;
  // Tested before the buffer is allocated, so a huge stated size costs no memory.
  if (n > max) return base::Fail(ErrInvalidMP4);
  base::Bytes out(static_cast<std::size_t>(n));
  QUARN_RETURN_IF_ERROR(mp4ReadAt(src, out, box.Start));
  return out;
}

base::Result<base::Bytes> readPayload(mkv::Source& src, const Boxes& boxes, std::string_view kind,
                                      std::uint64_t max) {
  const Box* box = findBox(boxes, kind);
  if (box == nullptr) return base::Fail(ErrInvalidMP4);
  return readPayload(src, *box, max);
}

// Tells whether the bytes lie in a single "mdat": the search finds the first one ending behind
// `offset`, which must also start at or before it. With a payload from 100 to 200, offset 150
// takes 50 bytes but not 51.
bool inMdat(const Boxes& mdats, std::int64_t offset, std::uint64_t size) {
  if (offset < 0) return false;
  const auto at = static_cast<std::uint64_t>(offset);
  auto it =
      std::partition_point(mdats.begin(), mdats.end(), [&](const Box& b) { return b.End <= at; });
  return it != mdats.end() && it->Start <= at && size <= it->End - at;
}

// Ticks to microseconds, rounded down; the largest value stands for a negative time, a zero scale
// or an overflow. Whole seconds and the rest are converted apart, so that the product cannot
// overflow: 135000 ticks at 90000 are 1 second and 45000 ticks, or 1500000.
std::uint64_t micros(std::int64_t t, std::uint32_t s) {
  if (t < 0 || s == 0) return kMP4MaxU64;
  const auto u = static_cast<std::uint64_t>(t);
  const std::uint64_t q = u / s, r = u % s;
  if (q > 18446744073708ULL) return kMP4MaxU64;
  return q * 1000000 + r * 1000000 / s;
}

}  // namespace mp4

base::Result<std::unique_ptr<MP4Reader>> openMP4(mkv::Source& src, std::uint64_t size) {
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes top, mp4::readBoxes(src, 0, size));
  const mp4::Box* moov = mp4::findBox(top, "moov");
  if (mp4::findBox(top, "ftyp") == nullptr || moov == nullptr) return base::Fail(ErrInvalidMP4);
  mp4::Boxes mdats;
  for (const auto& b : top) {
    if (b.Kind == "mdat") mdats.push_back(b);
  }
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes movie, mp4::readBoxes(src, moov->Start, moov->End));
  const mp4::Box* mvex = mp4::findBox(movie, "mvex");

  std::unique_ptr<MP4Reader> video;
  std::optional<base::Error> failed;
  // Shared by the attempts on all tracks, so the limit on fragments holds for the whole file.
  std::size_t visits = 0;
  for (const auto& trak : movie) {
    if (trak.Kind != "trak") continue;
    std::unique_ptr<MP4Reader> r(new MP4Reader(src));
    auto read = r->readTrack(trak, "vide", mvex, top, mdats, visits);
    if (!read) {
      // A broken video track does not end the search; its error is reported only if no later one
      // can be read.
      failed = read.error();
    } else if (*read) {
      video = std::move(r);
      break;
    }
  }
  if (video == nullptr) return base::Fail(failed.value_or(ErrMP4Video));

  for (const auto& trak : movie) {
    if (trak.Kind != "trak") continue;
    std::unique_ptr<MP4Reader> r(new MP4Reader(src));
    auto read = r->readTrack(trak, "soun", mvex, top, mdats, visits);
    if (!read) {
      // A broken sound track is passed over; one that cannot be played
      // says why.
      if (base::As<NoSound>(read.error()) != nullptr) video->Info.SoundErr = read.error();
      continue;
    }
    if (!*read) continue;
    // The video starts at its earliest presentation time; the sound moves
    // with it, later when that time is negative.
    const std::int64_t origin = video->origin_;
    // INT64_MIN has no positive counterpart, so it is replaced instead of negated.
    const std::int64_t magnitude = origin >= 0           ? origin
                                   : origin == INT64_MIN ? kMP4MaxI64
                                                         : -origin;
    // Uses the video's time scale, which may differ from the sound's. An origin of 7200 ticks at
    // 90000 gives a shift of 80000 microseconds, an origin of -3600 one of -40000.
    const std::uint64_t back = mp4::micros(magnitude, video->scale_);
    const auto span = static_cast<std::int64_t>(std::min<std::uint64_t>(back, kMP4MaxI64));
    r->shift_ = origin >= 0 ? span : -span;
    // Must come before the move, which leaves `r` empty.
    video->Info.Sound = r->sound_;
    video->Info.SoundReader = std::move(r);
    video->Info.SoundErr.reset();
    break;
  }
  return video;
}

// Fills this reader from one track. False means that the track has another handler, so the caller
// can pass over it without an error.
base::Result<bool> MP4Reader::readTrack(const mp4::Box& trak, std::string_view handler,
                                        const mp4::Box* mvex, const mp4::Boxes& top,
                                        const mp4::Boxes& mdats, std::size_t& visits) {
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes track, mp4::readBoxes(src_, trak.Start, trak.End));
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes media, mp4Children(src_, track, "mdia"));
  const mp4::Box* hdlr = mp4::findBox(media, "hdlr");
  // The handler type is at bytes 8 to 11; the name behind it is not read, so its length does not
  // matter.
  if (hdlr == nullptr || hdlr->End - hdlr->Start < 12) return base::Fail(ErrInvalidMP4);
  std::array<std::uint8_t, 12> h{};
  QUARN_RETURN_IF_ERROR(mp4ReadAt(src_, h, hdlr->Start));
  if (std::string_view(reinterpret_cast<const char*>(h.data()) + 8, 4) != handler) return false;

  QUARN_ASSIGN_OR_RETURN(base::Bytes mdhd,
                         mp4::readPayload(src_, media, "mdhd", kMP4MaxHeaderPayload));
  if (mdhd.size() < 20 || mdhd[0] > 1 || (mdhd[0] == 1 && mdhd.size() < 32)) {
    return base::Fail(ErrInvalidMP4);
  }
  scale_ = mp4::be32(mdhd, mdhd[0] == 0 ? 12 : 20);
  if (scale_ == 0) return base::Fail(ErrInvalidMP4);

  const MP4TrackHeader tkhd = mp4TrackHeader(src_, track);
  Info.Rotation = tkhd.Rotation;

  QUARN_ASSIGN_OR_RETURN(mp4::Boxes minf, mp4Children(src_, media, "minf"));
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes stbl, mp4Children(src_, minf, "stbl"));
  const mp4::Box* stsd = mp4::findBox(stbl, "stsd");
  if (stsd == nullptr) return base::Fail(ErrInvalidMP4);
  // Comes before the sample tables, so that a codec that cannot be played is reported as such even
  // when the tables are broken too.
  QUARN_RETURN_IF_ERROR(handler == "soun" ? soundDescription(*stsd) : videoDescription(*stsd));

  // An empty sample table in a movie with extends: the samples are in the
  // fragments.
  const mp4::Box* stsz = mp4::findBox(stbl, "stsz");
  if (mvex != nullptr && stsz != nullptr && stsz->End - stsz->Start == 12) {
    std::array<std::uint8_t, 12> z{};
    QUARN_RETURN_IF_ERROR(mp4ReadAt(src_, z, stsz->Start));
    if (mp4::be32(z, 8) == 0) {
      QUARN_RETURN_IF_ERROR(fragments(tkhd.ID, *mvex, top, mdats, visits));
      return true;
    }
  }
  // Order matters: sampleSizes sets the length of samples_, chunkOffsets needs the sizes, and the
  // last two check their counts against that length.
  QUARN_RETURN_IF_ERROR(sampleSizes(stbl));
  QUARN_RETURN_IF_ERROR(chunkOffsets(stbl, mdats));
  QUARN_RETURN_IF_ERROR(timing(stbl));
  QUARN_RETURN_IF_ERROR(syncSamples(stbl));
  return true;
}

base::Status MP4Reader::videoDescription(const mp4::Box& stsd) {
  std::array<std::uint8_t, 8> head{};
  if (stsd.End - stsd.Start <= 7) return base::Fail(ErrInvalidMP4);
  QUARN_RETURN_IF_ERROR(mp4ReadAt(src_, head, stsd.Start));
  // A single sample entry is required, which is why chunkOffsets accepts no description index but
  // 1.
  if (mp4::be32(head, 4) != 1) return base::Fail(ErrInvalidMP4);
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes entries, mp4::readBoxes(src_, stsd.Start + 8, stsd.End));
  if (entries.size() != 1) return base::Fail(ErrInvalidMP4);
  const mp4::Box& entry = entries[0];

  proto::Codec codec = proto::Codec::kH264;
  std::string_view config;
  if (entry.Kind == "hev1" || entry.Kind == "hvc1") {
    codec = proto::Codec::kHEVC;
    config = "hvcC";
  } else if (entry.Kind == "av01") {
    codec = proto::Codec::kAV1;
    config = "av1C";
  } else if (entry.Kind == "avc1" || entry.Kind == "avc3") {
    config = "avcC";
  } else {
    return base::Fail(ErrMP4Video);
  }

  if (entry.End - entry.Start < 78) return base::Fail(ErrInvalidMP4);
  std::array<std::uint8_t, 78> e{};
  QUARN_RETURN_IF_ERROR(mp4ReadAt(src_, e, entry.Start));
  const unsigned ref = std::uint32_t{e[6]} << 8 | e[7];
  const unsigned width = std::uint32_t{e[24]} << 8 | e[25];
  const unsigned height = std::uint32_t{e[26]} << 8 | e[27];
  if (ref != 1 || width < 1 || width > 8192 || height < 1 || height > 8192) {
    return base::Fail(ErrInvalidMP4);
  }
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes inner, mp4::readBoxes(src_, entry.Start + 78, entry.End));
  QUARN_ASSIGN_OR_RETURN(base::Bytes record, mp4::readPayload(src_, inner, config, kMP4MaxConfig));
  auto unpack = mkv::PacketUnpacker(codec, record);
  if (!unpack) return base::Fail(ErrInvalidMP4);
  unpack_ = std::move(*unpack);
  Info.Video = mkv::Video{};
  Info.Video.Codec = codec;
  Info.Video.Width = static_cast<std::uint16_t>(width);
  Info.Video.Height = static_cast<std::uint16_t>(height);
  return base::Ok();
}

base::Status MP4Reader::sampleSizes(const mp4::Boxes& stbl) {
  QUARN_ASSIGN_OR_RETURN(base::Bytes p, mp4::readPayload(src_, stbl, "stsz", kMP4MaxStsz));
  if (p.size() < 12 || mp4::be32(p, 0) != 0) return base::Fail(ErrInvalidMP4);
  const std::uint32_t fixed = mp4::be32(p, 4);
  const std::uint32_t count = mp4::be32(p, 8);
  if (count < 1 || count > kMP4MaxSamples) return base::Fail(ErrInvalidMP4);
  // With a common size there is no table; otherwise 3 samples need 12 + 4 * 3 = 24 bytes.
  if (p.size() != (fixed != 0 ? 12 : 12 + 4 * std::uint64_t{count})) {
    return base::Fail(ErrInvalidMP4);
  }
  samples_.assign(count, mp4::Sample{});
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = fixed != 0 ? fixed : mp4::be32(p, 12 + 4 * std::size_t{i});
    if (size < 1 || size > kMP4MaxSampleSize) return base::Fail(ErrInvalidMP4);
    samples_[i].Size = size;
  }
  return base::Ok();
}

base::Status MP4Reader::chunkOffsets(const mp4::Boxes& stbl, const mp4::Boxes& mdats) {
  const mp4::Box* stco = mp4::findBox(stbl, "stco");
  const mp4::Box* co64 = mp4::findBox(stbl, "co64");
  if (stco == nullptr && co64 == nullptr) return base::Fail(ErrInvalidMP4);
  const std::size_t width = stco != nullptr ? 4 : 8;
  QUARN_ASSIGN_OR_RETURN(MP4Table offsets, mp4Table(src_, stco != nullptr ? *stco : *co64, width));
  const mp4::Box* stsc_box = mp4::findBox(stbl, "stsc");
  if (stsc_box == nullptr) return base::Fail(ErrInvalidMP4);
  QUARN_ASSIGN_OR_RETURN(MP4Table stsc, mp4Table(src_, *stsc_box, 12));
  const std::uint32_t chunks = offsets.Count;
  if (stsc.Count < 1) return base::Fail(ErrInvalidMP4);
  // Every entry must name a later chunk than the one before, starting with chunk 1 and staying
  // within the chunks. The walk below therefore has an entry for each chunk and moves on by at
  // most one.
  for (std::uint32_t i = 0; i < stsc.Count; ++i) {
    const std::uint8_t* e = stsc.Entry(i, 12);
    const std::uint32_t first = mp4Get32(e);
    if (first < 1 || first > chunks || (i == 0 && first != 1) ||
        (i > 0 && first <= mp4Get32(stsc.Entry(i - 1, 12))) || mp4Get32(e + 4) == 0 ||
        mp4Get32(e + 8) != 1) {
      return base::Fail(ErrInvalidMP4);
    }
  }

  std::size_t placed = 0;
  std::uint32_t entry = 0;
  // An entry holds for its chunk and those after it until the next entry: (1, 3 samples) and (3, 2
  // samples) over 4 chunks give 3, 3, 2 and 2, so 10 samples.
  for (std::uint32_t k = 1; k <= chunks; ++k) {
    if (entry + 1 < stsc.Count && mp4Get32(stsc.Entry(entry + 1, 12)) == k) ++entry;
    const std::uint8_t* o = offsets.Entry(k - 1, width);
    const std::uint64_t offset =
        width == 4 ? mp4Get32(o) : std::uint64_t{mp4Get32(o)} << 32 | mp4Get32(o + 4);
    const std::uint32_t per_chunk = mp4Get32(stsc.Entry(entry, 12) + 4);
    if (offset > static_cast<std::uint64_t>(kMP4MaxI64) || per_chunk > samples_.size() - placed) {
      return base::Fail(ErrInvalidMP4);
    }
    // A chunk must lie in one "mdat"; `at` stays at or below its end, so the subtraction in the
    // loop does not wrap.
    auto mdat = std::partition_point(mdats.begin(), mdats.end(),
                                     [&](const mp4::Box& b) { return b.End <= offset; });
    if (mdat == mdats.end() || mdat->Start > offset) return base::Fail(ErrInvalidMP4);
    std::uint64_t at = offset;
    for (std::uint32_t i = 0; i < per_chunk; ++i) {
      mp4::Sample& s = samples_[placed++];
      if (s.Size > mdat->End - at) return base::Fail(ErrInvalidMP4);
      s.Offset = static_cast<std::int64_t>(at);
      at += s.Size;
    }
  }
  if (placed != samples_.size()) return base::Fail(ErrInvalidMP4);
  return base::Ok();
}

base::Status MP4Reader::timing(const mp4::Boxes& stbl) {
  const mp4::Box* stts_box = mp4::findBox(stbl, "stts");
  if (stts_box == nullptr) return base::Fail(ErrInvalidMP4);
  QUARN_ASSIGN_OR_RETURN(MP4Table stts, mp4Table(src_, *stts_box, 8));
  if (mp4::be32(stts.Payload, 0) != 0) return base::Fail(ErrInvalidMP4);
  std::size_t placed = 0;
  std::int64_t sum = 0;
  // Run lengths of durations: (2, 1000) and (1, 500) give decode times 0, 1000 and 2000 and a
  // total of 2500.
  for (std::uint32_t i = 0; i < stts.Count; ++i) {
    const std::uint32_t count = mp4Get32(stts.Entry(i, 8));
    const std::uint32_t delta = mp4Get32(stts.Entry(i, 8) + 4);
    if (count == 0 || delta == 0 || count > samples_.size() - placed) {
      return base::Fail(ErrInvalidMP4);
    }
    // At most 2^20 samples of 2^32 ticks: the sum stays far inside 63 bits.
    for (std::uint32_t j = 0; j < count; ++j, ++placed) {
      samples_[placed].DTS = samples_[placed].PTS = sum;
      sum += delta;
    }
  }
  if (placed != samples_.size()) return base::Fail(ErrInvalidMP4);

  // Without this table presentation times equal decode times. With it each sample must get an
  // offset, signed in version 1.
  if (const mp4::Box* ctts_box = mp4::findBox(stbl, "ctts"); ctts_box != nullptr) {
    QUARN_ASSIGN_OR_RETURN(MP4Table ctts, mp4Table(src_, *ctts_box, 8));
    const std::uint8_t version = ctts.Payload[0];
    if (version > 1) return base::Fail(ErrInvalidMP4);
    placed = 0;
    for (std::uint32_t i = 0; i < ctts.Count; ++i) {
      const std::uint32_t count = mp4Get32(ctts.Entry(i, 8));
      const std::uint32_t raw = mp4Get32(ctts.Entry(i, 8) + 4);
      if (count == 0 || count > samples_.size() - placed) return base::Fail(ErrInvalidMP4);
      const std::int64_t offset =
          version == 0 ? std::int64_t{raw} : std::int64_t{static_cast<std::int32_t>(raw)};
      for (std::uint32_t j = 0; j < count; ++j) samples_[placed++].PTS += offset;
    }
    if (placed != samples_.size()) return base::Fail(ErrInvalidMP4);
  }
  return normalise(sum);
}

base::Status MP4Reader::syncSamples(const mp4::Boxes& stbl) {
  keys_.clear();
  // The table counts samples from 1, in strictly ascending order, which also rules out 0. Without
  // a table every sample is a sync sample.
  if (const mp4::Box* stss_box = mp4::findBox(stbl, "stss"); stss_box != nullptr) {
    QUARN_ASSIGN_OR_RETURN(MP4Table stss, mp4Table(src_, *stss_box, 4));
    if (mp4::be32(stss.Payload, 0) != 0) return base::Fail(ErrInvalidMP4);
    keys_.reserve(stss.Count);
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < stss.Count; ++i) {
      const std::uint32_t n = mp4Get32(stss.Entry(i, 4));
      if (n <= previous || n > samples_.size()) return base::Fail(ErrInvalidMP4);
      previous = n;
      samples_[n - 1].Key = true;
      keys_.push_back(n - 1);
    }
  } else {
    keys_.resize(samples_.size());
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      samples_[i].Key = true;
      keys_[i] = static_cast<std::uint32_t>(i);
    }
  }
  // Seek relies on a non-empty list whose first key is the first sample, so that an early position
  // still finds somewhere to start.
  if (keys_.empty() || keys_[0] != 0) return base::Fail(ErrInvalidMP4);
  return base::Ok();
}

// Closing step of both ways of collecting samples, called once all presentation times are set.
// Sets origin_, which Next subtracts from video times and openMP4 turns into the shift of the
// sound.
base::Status MP4Reader::normalise(std::int64_t total) {
  if (samples_.empty() || total < 0) return base::Fail(ErrInvalidMP4);
  const auto [low, high] = std::minmax_element(
      samples_.begin(), samples_.end(), [](const auto& a, const auto& b) { return a.PTS < b.PTS; });
  origin_ = low->PTS;
  const std::uint64_t duration = mp4::micros(total, scale_);
  if (duration < 1 || duration > kMP4MaxMicros) return base::Fail(ErrInvalidMP4);
  // The conversion only grows with the time: the latest sample bounds them
  // all.
  std::int64_t span = 0;
  // A very late and a negative time can lie further apart than 63 bits hold.
  if (__builtin_sub_overflow(high->PTS, origin_, &span) ||
      mp4::micros(span, scale_) > kMP4MaxMicros) {
    return base::Fail(ErrInvalidMP4);
  }
  Info.DurationUS = duration;
  return base::Ok();
}

base::Result<std::optional<mkv::Packet>> MP4Reader::Next() {
  if (index_ >= samples_.size()) return std::nullopt;
  const mp4::Sample& s = samples_[index_];
  base::Bytes data(s.Size);
  if (!mkv::ReadFullAt(src_, data, static_cast<std::uint64_t>(s.Offset))) {
    return base::Fail(ErrInvalidMP4);
  }
  mkv::Packet p;
  p.Keyframe = s.Key;
  if (sound_) {
    std::uint64_t t = mp4::micros(s.PTS, scale_);
    // Follows the video's start: with a shift of 80000, a sound at 100000 comes out at 20000 and
    // one at 50000 at 0. A negative shift delays it instead, up to the largest value.
    if (shift_ >= 0) {
      const auto back = static_cast<std::uint64_t>(shift_);
      t = t > back ? t - back : 0;
    } else {
      const std::uint64_t later = -static_cast<std::uint64_t>(shift_);
      t = t > kMP4MaxU64 - later ? kMP4MaxU64 : t + later;
    }
    p.AtMicros = p.SendAtMicros = t;
    p.Audio = true;
    p.Data = std::move(data);
  } else {
    auto wire = unpack_(data, s.Key);
    if (!wire || wire->empty() || wire->size() > kMP4MaxWire) return base::Fail(ErrInvalidMP4);
    // Counted from the earliest presentation time, so not negative; the decode time is not moved.
    p.AtMicros = mp4::micros(s.PTS - origin_, scale_);
    p.SendAtMicros = mp4::micros(s.DTS, scale_);
    p.Data = std::move(*wire);
  }
  // Reached only on success, so a failed call leaves the position where it was.
  ++index_;
  return p;
}

base::Result<std::uint64_t> MP4Reader::Seek(std::uint64_t position) {
  if (sound_) {
    // The reverse of the shift in Next, from the common time line back to the track's own.
    if (shift_ >= 0) {
      const auto ahead = static_cast<std::uint64_t>(shift_);
      position = position > kMP4MaxU64 - ahead ? kMP4MaxU64 : position + ahead;
    } else {
      const std::uint64_t back = -static_cast<std::uint64_t>(shift_);
      position = position > back ? position - back : 0;
    }
  }
  // Finds the last key whose decode time is at or before the position: with keys at 0, 480000 and
  // 960000, position 500000 goes to 480000. Decode times ascend along keys_, which the search
  // needs.
  auto it = std::partition_point(keys_.begin(), keys_.end(), [&](std::uint32_t k) {
    return mp4::micros(samples_[k].DTS, scale_) <= position;
  });
  index_ = it == keys_.begin() ? keys_[0] : *(it - 1);
  return mp4::micros(samples_[index_].DTS, scale_);
}

}  // namespace quarn::presentation
