// The samples of a fragmented track: the movie extends defaults, then every
// track fragment of the track in the top-level "moof" boxes, in file order.
#include <limits>

#include "internal/presentation/mp4_reader_internal.h"

namespace quarn::presentation {

namespace {

constexpr std::int64_t kFragMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kFragMaxTfhd = 40;
constexpr std::uint64_t kFragMaxTfdt = 12;
// Sixteen bytes of header, offset and first flags, then up to 2^20 samples of four 4-byte fields:
// 16 + 16 * 1048576.
constexpr std::uint64_t kFragMaxTrun = 0x1000010;

constexpr std::uint32_t kTfhdBaseOffset = 0x000001;
constexpr std::uint32_t kTfhdDescription = 0x000002;
constexpr std::uint32_t kTfhdDuration = 0x000008;
constexpr std::uint32_t kTfhdSize = 0x000010;
constexpr std::uint32_t kTfhdFlags = 0x000020;
constexpr std::uint32_t kTfhdKnown = 0x03003B;  // also duration-is-empty, default-base-is-moof
constexpr std::uint32_t kTfhdBaseIsMoof = 0x020000;

constexpr std::uint32_t kTrunDataOffset = 0x001;
constexpr std::uint32_t kTrunFirstFlags = 0x004;
constexpr std::uint32_t kTrunDuration = 0x100;
constexpr std::uint32_t kTrunSize = 0x200;
constexpr std::uint32_t kTrunFlags = 0x400;
constexpr std::uint32_t kTrunComposition = 0x800;
constexpr std::uint32_t kTrunKnown = 0xF05;

// What a sample gets when its run leaves a field out: taken from "trex", then overridden per
// fragment by "tfhd".
struct FragDefaults {
  std::uint32_t Duration = 0;
  std::uint32_t Size = 0;
  std::uint32_t Flags = 0;
};

// One "traf" of the track while its runs are read.
struct FragState {
  FragDefaults Defaults;
  // File offset from which the data offsets of the runs are counted.
  std::int64_t Base = 0;
  // Where the next sample's bytes start; empty until the first run, then kept so that a run
  // without an offset follows on from the last.
  std::optional<std::int64_t> Position;
  std::int64_t DecodeTime = 0;
};

// Finds the one "trex" of the track. A second one, or none, is refused, as is a malformed one of
// another track met on the way.
base::Result<FragDefaults> fragTrex(mkv::Source& src, const mp4::Boxes& mvex, std::uint32_t id) {
  std::optional<FragDefaults> found;
  for (const auto& box : mvex) {
    if (box.Kind != "trex") continue;
    QUARN_ASSIGN_OR_RETURN(base::Bytes p, mp4::readPayload(src, box, 24));
    if (p.size() != 24 || mp4::be32(p, 0) != 0) return base::Fail(ErrInvalidMP4);
    if (mp4::be32(p, 4) != id) continue;
    if (found || mp4::be32(p, 8) != 1) return base::Fail(ErrInvalidMP4);
    found = FragDefaults{mp4::be32(p, 12), mp4::be32(p, 16), mp4::be32(p, 20)};
  }
  if (!found) return base::Fail(ErrInvalidMP4);
  return *found;
}

// Reads the "tfhd" fields behind the track ID into the state.
base::Status fragHeader(base::ByteView p, std::int64_t moof_at, bool first_traf, FragState& st) {
  const std::uint32_t flags = mp4::be32(p, 0) & 0xFFFFFF;
  if ((flags & ~kTfhdKnown) != 0) return base::Fail(ErrInvalidMP4);
  std::size_t at = 8;
  // Returns where a field of n bytes starts and moves past it. `at` stays within the payload, so
  // the subtraction does not wrap.
  auto take = [&](std::size_t n) -> std::optional<std::size_t> {
    if (p.size() - at < n) return std::nullopt;
    at += n;
    return at - n;
  };
  // An explicit offset wins, then the start of the "moof". Without either flag a later "traf"
  // would count from the end of the data before it, which is not supported here, so only the first
  // may omit both.
  if ((flags & kTfhdBaseOffset) != 0) {
    auto o = take(8);
    if (!o || mp4::be64(p, *o) > static_cast<std::uint64_t>(kFragMaxI64)) {
      return base::Fail(ErrInvalidMP4);
    }
    st.Base = static_cast<std::int64_t>(mp4::be64(p, *o));
  } else if ((flags & kTfhdBaseIsMoof) != 0 || first_traf) {
    st.Base = moof_at;
  } else {
    return base::Fail(ErrInvalidMP4);
  }
  // The fields lie in the box in this order and each is present only with its flag, so the list
  // must not be reordered.
  for (std::uint32_t flag : {kTfhdDescription, kTfhdDuration, kTfhdSize, kTfhdFlags}) {
    if ((flags & flag) == 0) continue;
    auto o = take(4);
    if (!o) return base::Fail(ErrInvalidMP4);
    const std::uint32_t v = mp4::be32(p, *o);
    if (flag == kTfhdDescription && v != 1) return base::Fail(ErrInvalidMP4);
    if (flag == kTfhdDuration) st.Defaults.Duration = v;
    if (flag == kTfhdSize) st.Defaults.Size = v;
    if (flag == kTfhdFlags) st.Defaults.Flags = v;
  }
  if (at != p.size()) return base::Fail(ErrInvalidMP4);
  return base::Ok();
}

// Sync unless marked non-sync or depending on other samples.
bool fragSync(std::uint32_t flags) { return (flags & 0x10000) == 0 && ((flags >> 24) & 3) != 1; }

// One "trun": its samples appended in decode order, sync samples to `keys`.
base::Status fragRun(base::ByteView p, FragState& st, const mp4::Boxes& mdats,
                     std::vector<mp4::Sample>& samples, std::vector<std::uint32_t>& keys) {
  if (p.size() < 8 || p[0] > 1) return base::Fail(ErrInvalidMP4);
  const bool v1 = p[0] == 1;
  const std::uint32_t flags = mp4::be32(p, 0) & 0xFFFFFF;
  const std::uint32_t count = mp4::be32(p, 4);
  if (count < 1 || count > kMP4MaxSamples - samples.size()) return base::Fail(ErrInvalidMP4);
  if ((flags & ~kTrunKnown) != 0 || ((flags & kTrunFirstFlags) != 0 && (flags & kTrunFlags) != 0)) {
    return base::Fail(ErrInvalidMP4);
  }
  std::size_t at = 8;
  // An offset places the run anew; without one it continues behind the previous run, or starts at
  // the base if it is the first.
  if ((flags & kTrunDataOffset) != 0) {
    if (p.size() - at < 4) return base::Fail(ErrInvalidMP4);
    const auto offset = static_cast<std::int32_t>(mp4::be32(p, at));
    at += 4;
    std::int64_t position = 0;
    if (__builtin_add_overflow(st.Base, std::int64_t{offset}, &position)) {
      return base::Fail(ErrInvalidMP4);
    }
    st.Position = position;
  } else if (!st.Position) {
    st.Position = st.Base;
  }
  std::optional<std::uint32_t> first_flags;
  if ((flags & kTrunFirstFlags) != 0) {
    if (p.size() - at < 4) return base::Fail(ErrInvalidMP4);
    first_flags = mp4::be32(p, at);
    at += 4;
  }
  // The length must match exactly, so the reads in the loop need no checks: flags 0x301 and 3
  // samples make 8 + 4 + 3 * 2 * 4 = 36 bytes.
  unsigned fields = 0;
  for (std::uint32_t f : {kTrunDuration, kTrunSize, kTrunFlags, kTrunComposition}) {
    if ((flags & f) != 0) ++fields;
  }
  // In 64 bits: a count near 2^32 must not wrap the product.
  if (p.size() - at != std::uint64_t{count} * 4 * fields) return base::Fail(ErrInvalidMP4);

  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t duration = st.Defaults.Duration;
    std::uint32_t size = st.Defaults.Size;
    std::uint32_t sample_flags = i == 0 && first_flags ? *first_flags : st.Defaults.Flags;
    std::int64_t composition = 0;
    // These reads follow the order of the fields in the box, each moving `at` on by one field.
    if ((flags & kTrunDuration) != 0) duration = mp4::be32(p, std::exchange(at, at + 4));
    if ((flags & kTrunSize) != 0) size = mp4::be32(p, std::exchange(at, at + 4));
    if ((flags & kTrunFlags) != 0) sample_flags = mp4::be32(p, std::exchange(at, at + 4));
    if ((flags & kTrunComposition) != 0) {
      const std::uint32_t raw = mp4::be32(p, std::exchange(at, at + 4));
      // Version 1 offsets are signed: 0xFFFFFC00 is -1024 there but 4294966272 in version 0.
      composition = v1 ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
    }
    const std::int64_t position = *st.Position;
    // The larger of duration and composition offset is tested, so neither addition below can
    // overflow; decode times are not negative, so a negative offset cannot either.
    std::int64_t reach = 0;
    if (size < 1 || size > kMP4MaxSampleSize || duration == 0 || position < 0 ||
        __builtin_add_overflow(st.DecodeTime, std::max<std::int64_t>(duration, composition),
                               &reach) ||
        !mp4::inMdat(mdats, position, size)) {
      return base::Fail(ErrInvalidMP4);
    }
    const bool key = fragSync(sample_flags);
    // Done before the push, while the size is still this sample's index.
    if (key) keys.push_back(static_cast<std::uint32_t>(samples.size()));
    samples.push_back({position, size, st.DecodeTime, st.DecodeTime + composition, key});
    // Inside the mdat, so far below the 64-bit limit.
    st.Position = position + size;
    st.DecodeTime += duration;
  }
  return base::Ok();
}

}  // namespace

// Fills samples_ and keys_ for one track, going through every "moof" and carrying the decode time
// from fragment to fragment. `visits` counts track fragments of whatever track, across calls,
// which bounds the total work when a movie has many tracks.
base::Status MP4Reader::fragments(std::uint32_t track_id, const mp4::Box& mvex,
                                  const mp4::Boxes& top, const mp4::Boxes& mdats,
                                  std::size_t& visits) {
  auto run = [&]() -> base::Status {
    // mp4TrackHeader gives 0 when the track header cannot be read, and then no fragment can be
    // matched.
    if (track_id == 0) return base::Fail(ErrInvalidMP4);
    QUARN_ASSIGN_OR_RETURN(mp4::Boxes extends, mp4::readBoxes(src_, mvex.Start, mvex.End));
    QUARN_ASSIGN_OR_RETURN(FragDefaults defaults, fragTrex(src_, extends, track_id));
    std::int64_t decode = 0;
    for (const auto& moof : top) {
      if (moof.Kind != "moof") continue;
      QUARN_ASSIGN_OR_RETURN(mp4::Boxes fragment, mp4::readBoxes(src_, moof.Start, moof.End));
      bool first = true;
      for (const auto& traf : fragment) {
        if (traf.Kind != "traf") continue;
        if (++visits > kMP4MaxFragmentVisits) return base::Fail(ErrInvalidMP4);
        // Taken before the track ID is compared: it means the first "traf" of the "moof",
        // whichever track it belongs to.
        const bool first_traf = std::exchange(first, false);
        QUARN_ASSIGN_OR_RETURN(mp4::Boxes parts, mp4::readBoxes(src_, traf.Start, traf.End));
        QUARN_ASSIGN_OR_RETURN(base::Bytes tfhd,
                               mp4::readPayload(src_, parts, "tfhd", kFragMaxTfhd));
        if (tfhd.size() < 8 || tfhd[0] != 0) return base::Fail(ErrInvalidMP4);
        if (mp4::be32(tfhd, 4) != track_id) continue;
        FragState st;
        st.Defaults = defaults;
        st.DecodeTime = decode;
        // Offsets count from the box header (`At`), not from the payload (`Start`).
        QUARN_RETURN_IF_ERROR(fragHeader(tfhd, static_cast<std::int64_t>(moof.At), first_traf, st));
        // Optional: without it the fragment starts where the last one ended.
        if (mp4::findBox(parts, "tfdt") != nullptr) {
          QUARN_ASSIGN_OR_RETURN(base::Bytes tfdt,
                                 mp4::readPayload(src_, parts, "tfdt", kFragMaxTfdt));
          std::uint64_t t = 0;
          if (tfdt.size() == 8 && mp4::be32(tfdt, 0) == 0) {
            t = mp4::be32(tfdt, 4);
          } else if (tfdt.size() == 12 && mp4::be32(tfdt, 0) == 0x01000000) {
            t = mp4::be64(tfdt, 4);
            if (t > static_cast<std::uint64_t>(kFragMaxI64)) return base::Fail(ErrInvalidMP4);
          } else {
            return base::Fail(ErrInvalidMP4);
          }
          // Time may jump ahead but not back, as MP4Reader::Seek searches ascending decode times:
          // after 12800, a start of 13000 leaves a gap and 12000 fails.
          if (static_cast<std::int64_t>(t) < decode) return base::Fail(ErrInvalidMP4);
          st.DecodeTime = static_cast<std::int64_t>(t);
        }
        for (const auto& trun : parts) {
          if (trun.Kind != "trun") continue;
          QUARN_ASSIGN_OR_RETURN(base::Bytes p, mp4::readPayload(src_, trun, kFragMaxTrun));
          QUARN_RETURN_IF_ERROR(fragRun(p, st, mdats, samples_, keys_));
        }
        decode = st.DecodeTime;
      }
    }
    // Same rule as in syncSamples: the track must open with a sync sample, which Seek falls back
    // on.
    if (keys_.empty() || keys_[0] != 0) return base::Fail(ErrInvalidMP4);
    return normalise(decode);
  };
  // Every failing exit is inside the lambda, so one clean-up serves them all.
  samples_.clear();
  keys_.clear();
  if (auto r = run(); !r) {
    // Nothing of the track is kept.
    samples_.clear();
    keys_.clear();
    return r;
  }
  return base::Ok();
}

}  // namespace quarn::presentation
