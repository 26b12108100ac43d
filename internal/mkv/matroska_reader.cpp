/*
 * Turns a Matroska or WebM byte source into timed packets. Open checks the EBML header, walks the
 * Segment's children for timing, tracks and cues, sorts the cues and seeks to the first one. Seek
 * sets at_ and bound_ to the inside of one Cluster; Next moves them forward element by element,
 * and block makes a packet of a block, with the further frames of a laced sound block waiting in
 * laced_. Elements come from header, which holds them within their parent's limit, so later code
 * can subtract their offsets without wrapping.
 */
#include "internal/mkv/matroska_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace quarn::mkv {

namespace {

// Elements looked at in one walk over a parent's children, and passed over
// in one Next without giving a packet: far past any real file, short of the
// minutes a file of millions of empty elements would take to read.
constexpr std::uint64_t kMaxElementsInAWalk = std::uint64_t{1} << 20;

// Element identifiers, length marker included.
constexpr std::uint32_t kEBML = 0x1A45DFA3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kCodecID = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kVideo = 0xE0;
constexpr std::uint32_t kPixelWidth = 0xB0;
constexpr std::uint32_t kPixelHeight = 0xBA;
constexpr std::uint32_t kPixelCropBottom = 0x54AA;
constexpr std::uint32_t kPixelCropRight = 0x54DD;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
constexpr std::uint32_t kCueTrackPositions = 0xB7;
constexpr std::uint32_t kCueTrack = 0xF7;
constexpr std::uint32_t kCueClusterPosition = 0xF1;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecode = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kReferenceBlock = 0xFB;

// Limits of element data.
constexpr std::uint64_t kMaxEBMLHeader = 1024;
constexpr std::uint64_t kMaxDocType = 16;
constexpr std::uint64_t kMaxNumber = 8;
constexpr std::uint64_t kMaxCodecID = 128;
constexpr std::uint64_t kMaxCodecPrivate = 0x40000;
// 16 MiB of frame data plus the longest block header: 8 bytes of track number, 2 of time and 1 of
// flags, so 0x1000000 + 11.
constexpr std::uint64_t kMaxBlock = 0x100000B;
constexpr std::size_t kMaxCues = 0x40000;
// An identifier has at most 4 bytes and a size at most 8.
constexpr std::size_t kMaxHeader = 12;
// The largest tick that still takes a block's signed 16-bit offset: adding 0x7FFF gives exactly
// the largest int64.
constexpr std::uint64_t kMaxClusterTick = 0x7FFFFFFFFFFF8000;

base::Error invalid() { return ErrInvalidRecording; }

// One variable-length integer at the start of `b`: its value and length,
// or nothing. `id` keeps the length marker and allows 4 bytes at most.
struct VarInt {
  std::uint64_t Value = 0;
  std::size_t Length = 0;
};
// The zero bits in front of the first set bit give the length. The bytes 0x42 0x82 start with 01,
// so they are 2 long: as an identifier 0x4282, as a number (0x42 & 0x3F) << 8 | 0x82 = 642. A
// first byte of 0 would mean more than 8 bytes and is refused.
std::optional<VarInt> varInt(base::ByteView b, bool id) {
  if (b.empty() || b[0] == 0) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(std::countl_zero(b[0])) + 1;
  if ((id && length > 4) || length > b.size()) return std::nullopt;
  std::uint64_t v = id ? b[0] : b[0] & (0xFFU >> length);
  for (std::size_t i = 1; i < length; ++i) v = v << 8 | b[i];
  return VarInt{v, length};
}

// Frame sizes of a laced block: up to four without an allocation.
class LaceSizes {
 public:
  void Add(std::uint64_t size) {
    if (count_ < small_.size()) {
      small_[count_] = size;
    } else {
      // The fifth size moves the first four over, so large_ is either empty or holds the whole
      // list. Indexing relies on that.
      if (large_.empty()) large_.assign(small_.begin(), small_.end());
      large_.push_back(size);
    }
    ++count_;
  }
  void Fill(std::size_t n, std::uint64_t size) {
    for (std::size_t i = 0; i < n; ++i) Add(size);
  }
  std::uint64_t operator[](std::size_t i) const { return large_.empty() ? small_[i] : large_[i]; }
  std::size_t Count() const { return count_; }

 private:
  std::array<std::uint64_t, 4> small_{};
  std::vector<std::uint64_t> large_;
  std::size_t count_ = 0;
};

// The frames of a laced block, cut from `payload`; nothing when the lacing
// is malformed.
std::optional<std::vector<base::ByteView>> unlace(base::ByteView payload, unsigned lacing) {
  // Without lacing the whole payload is one frame, even an empty one. The views point into
  // `payload`, so its bytes must outlive them.
  if (lacing == 0) return std::vector<base::ByteView>{payload};
  if (payload.empty()) return std::nullopt;
  // The first byte is the frame count less one. The last frame has no size of its own and takes
  // what is left, so the branches below collect frames - 1 sizes.
  const std::size_t frames = std::size_t{payload[0]} + 1;
  std::size_t at = 1;
  LaceSizes sizes;
  if (lacing == 1) {  // Xiph
    for (std::size_t i = 0; i + 1 < frames; ++i) {
      std::uint64_t size = 0;
      for (;;) {
        if (at >= payload.size()) return std::nullopt;
        const std::uint8_t b = payload[at++];
        // A size is a sum of bytes that ends with the first one below 255: 255, 45 is 300, and 255
        // itself needs a closing 0.
        size += b;
        if (b != 255) break;
      }
      sizes.Add(size);
    }
  } else if (lacing == 2) {  // fixed size
    const std::size_t rest = payload.size() - 1;
    if (rest % frames != 0) return std::nullopt;
    sizes.Fill(frames - 1, rest / frames);
  } else {  // EBML: a size, then signed differences
    std::int64_t size = 0;
    for (std::size_t i = 0; i + 1 < frames; ++i) {
      const auto field = varInt(payload.subspan(at), false);
      if (!field) return std::nullopt;
      at += field->Length;
      if (i == 0) {
        if (field->Value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
        size = static_cast<std::int64_t>(field->Value);
      } else {
        // A difference is stored with a bias that makes it unsigned. In one byte the bias is 63,
        // so a stored 63 means the same size again, 64 one more and 0 means 63 less.
        const std::int64_t bias = (std::int64_t{1} << (7 * field->Length - 1)) - 1;
        const std::int64_t diff = static_cast<std::int64_t>(field->Value) - bias;
        if (__builtin_add_overflow(size, diff, &size)) return std::nullopt;
      }
      if (size < 0) return std::nullopt;
      sizes.Add(static_cast<std::uint64_t>(size));
    }
  }
  // Each size against what is left, as it is cut.
  std::vector<base::ByteView> out;
  out.reserve(frames);
  for (std::size_t i = 0; i < sizes.Count(); ++i) {
    const std::uint64_t size = sizes[i];
    // `at` never passes the payload's end, so the subtraction cannot wrap, whereas at + size
    // could.
    if (size > payload.size() - at) return std::nullopt;
    out.push_back(payload.subspan(at, static_cast<std::size_t>(size)));
    at += static_cast<std::size_t>(size);
  }
  out.push_back(payload.subspan(at));
  return out;
}

}  // namespace

// Rounds down and stops at the largest value. The 128-bit product cannot overflow: at the usual
// scale of 1000000, tick 1500 gives 1500000 microseconds.
std::uint64_t Reader::micros(std::uint64_t ticks) const {
  __extension__ using U128 = unsigned __int128;
  const U128 v = U128{ticks} * scale_ / 1000;
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

base::Result<Reader::Element> Reader::header(std::uint64_t at, std::uint64_t limit) {
  // The shortest element is one identifier byte and one size byte.
  if (limit > end_ || at > limit || limit - at < 2) return base::Fail(invalid());
  std::array<std::uint8_t, kMaxHeader> buf{};
  // Near the limit fewer than 12 bytes remain; varInt then refuses a field that is cut off.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, kMaxHeader));
  QUARN_ASSIGN_OR_RETURN(const std::size_t got, src_.ReadAt(std::span(buf.data(), want), at));
  const base::ByteView b(buf.data(), got);
  const auto id = varInt(b, true);
  if (!id) return base::Fail(invalid());
  const auto size = varInt(b.subspan(id->Length), false);
  if (!size) return base::Fail(invalid());
  Element e;
  e.ID = static_cast<std::uint32_t>(id->Value);
  e.Start = at + id->Length + size->Length;
  // A size with all its value bits set means unknown: 0x7F in one byte, 0x3FFF in two. The element
  // then runs to `limit`.
  const std::uint64_t all_set = (std::uint64_t{1} << (7 * size->Length)) - 1;
  if (size->Value == all_set) {
    e.Unknown = true;
    e.End = limit;
    return e;
  }
  // Compared without adding first.
  if (size->Value > limit - e.Start) return base::Fail(invalid());
  e.End = e.Start + size->Value;
  return e;
}

// Calls `child` for the direct children in file order and goes on at each one's end, whether or
// not the child's data was read. Every header takes at least 2 bytes, so the walk moves forward;
// an error from `child` ends it.
base::Status Reader::walk(const Element& parent, const ChildFunc& child) {
  std::uint64_t seen = 0;
  for (std::uint64_t at = parent.Start; at < parent.End;) {
    if (++seen > kMaxElementsInAWalk) return base::Fail(invalid());
    QUARN_ASSIGN_OR_RETURN(const Element e, header(at, parent.End));
    // Without a size there is no telling where the next sibling starts.
    if (e.Unknown) return base::Fail(invalid());
    QUARN_RETURN_IF_ERROR(child(e));
    at = e.End;
  }
  return base::Ok();
}

base::Result<base::Bytes> Reader::bytes(const Element& e, std::uint64_t max) {
  // The size is checked before the buffer is allocated, so a false size in the file cannot ask for
  // more than `max` bytes.
  if (e.Unknown || e.End - e.Start > max) return base::Fail(invalid());
  base::Bytes data(static_cast<std::size_t>(e.End - e.Start));
  QUARN_RETURN_IF_ERROR(ReadFullAt(src_, data, e.Start));
  return data;
}

base::Result<std::uint64_t> Reader::uint(const Element& e) {
  QUARN_ASSIGN_OR_RETURN(const base::Bytes data, bytes(e, kMaxNumber));
  // Big-endian, with leading zero bytes allowed to be left out; an element without data is 0.
  std::uint64_t v = 0;
  for (std::uint8_t b : data) v = v << 8 | b;
  return v;
}

base::Result<double> Reader::real(const Element& e) {
  QUARN_ASSIGN_OR_RETURN(const base::Bytes data, bytes(e, kMaxNumber));
  std::uint64_t v = 0;
  for (std::uint8_t b : data) v = v << 8 | b;
  // Only the two IEEE sizes are taken, besides no data at all, which is 0.
  switch (data.size()) {
    case 0:
      return 0.0;
    case 4:
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
    case 8:
      return std::bit_cast<double>(v);
    default:
      return base::Fail(invalid());
  }
}

base::Result<std::unique_ptr<Reader>> Reader::Open(Source& source, std::uint64_t size) {
  std::unique_ptr<Reader> r(new Reader(source));
  // Set before the first call of header, which refuses a limit beyond end_.
  r->end_ = size;
  // The EBML header and the Segment: any failure here is the reader's.
  auto header = r->header(0, size);
  if (!header || header->ID != kEBML || header->Unknown ||
      header->End - header->Start > kMaxEBMLHeader) {
    return base::Fail(invalid());
  }
  std::string doc_type;
  auto st = r->walk(*header, [&](const Element& e) -> base::Status {
    if (e.ID != kDocType) return base::Ok();
    QUARN_ASSIGN_OR_RETURN(const base::Bytes text, r->bytes(e, kMaxDocType));
    doc_type.assign(text.begin(), text.end());
    return base::Ok();
  });
  if (!st || (doc_type != "matroska" && doc_type != "webm")) return base::Fail(invalid());
  auto segment = r->header(header->End, size);
  if (!segment || segment->ID != kSegment) return base::Fail(invalid());
  // Cue positions count from here. From now on end_ is the Segment's end and not the file's, so
  // bytes after the Segment are not read.
  r->segment_ = segment->Start;
  r->end_ = segment->End;

  // The Segment's children; their errors pass as they are.
  QUARN_RETURN_IF_ERROR(r->walk(*segment, [&](const Element& e) -> base::Status {
    switch (e.ID) {
      case kInfo:
        return r->info(e);
      case kTracks:
        return r->tracks(e);
      case kCues:
        return r->cues(e);
      case kCluster:
        // Clusters are only noted here and passed over by their size. A data offset is never 0, as
        // headers come before it, so 0 can stand for none.
        if (r->first_cluster_ == 0) r->first_cluster_ = e.Start;
        return base::Ok();
      default:
        return base::Ok();
    }
  }));
  // Runs after the whole walk, because Info, Tracks and Cues may come in any order. Seek needs at
  // least one cue, and the scale's range of 1 to 1000000000 nanoseconds keeps the product in
  // micros small.
  if (!r->config_ || !r->Video.Valid() || r->first_cluster_ == 0 || r->scale_ < 1 ||
      r->scale_ > 1000000000 || r->cues_.empty()) {
    return base::Fail(invalid());
  }
  // Also leaves NaN and infinities at 0.
  const double duration = static_cast<double>(r->scale_) * r->span_ / 1000;
  // The upper bound keeps the cast within 64 bits; a value outside the range leaves the duration
  // unknown.
  if (duration > 0 && duration <= 9223372036854776.0) {
    r->DurationUS = static_cast<std::uint64_t>(duration);
  }
  // By time; equal times keep their file order.
  std::sort(r->cues_.begin(), r->cues_.end(), [](const Cue& a, const Cue& b) {
    // std::sort is not stable, so Order has to break ties. Seek's binary search needs this order.
    return a.Tick != b.Tick ? a.Tick < b.Tick : a.Order < b.Order;
  });
  // Sets the first reading position, and makes Open fail when the first cue does not lead to a
  // Cluster.
  QUARN_RETURN_IF_ERROR(r->Seek(0));
  return r;
}

base::Status Reader::info(const Element& info) {
  return walk(info, [&](const Element& e) -> base::Status {
    if (e.ID == kDuration) {
      // real would take an empty element as 0; a Duration must have 4 or 8 bytes.
      if (e.End - e.Start != 4 && e.End - e.Start != 8) return base::Fail(invalid());
      QUARN_ASSIGN_OR_RETURN(span_, real(e));
    } else if (e.ID == kTimecodeScale) {
      QUARN_ASSIGN_OR_RETURN(scale_, uint(e));
    }
    return base::Ok();
  });
}

base::Status Reader::tracks(const Element& tracks) {
  return walk(tracks, [&](const Element& e) -> base::Status {
    if (e.ID != kTrackEntry) return base::Ok();
    return trackEntry(e);
  });
}

// Gathers the whole entry first, since its children may come in any order, and decides afterwards.
// The first usable sound track and the first video track are kept. A bad first video track fails
// the file, while a bad sound track is passed over and a later one can take its place.
base::Status Reader::trackEntry(const Element& entry) {
  std::uint64_t type = 0, number = 0, width = 0, height = 0, crop_bottom = 0, crop_right = 0;
  std::uint64_t channels = 0;
  double rate = 0;
  std::string codec;
  base::Bytes priv;
  QUARN_RETURN_IF_ERROR(walk(entry, [&](const Element& e) -> base::Status {
    if (e.ID == kTrackType) {
      QUARN_ASSIGN_OR_RETURN(type, uint(e));
    } else if (e.ID == kTrackNumber) {
      QUARN_ASSIGN_OR_RETURN(number, uint(e));
    } else if (e.ID == kCodecID) {
      QUARN_ASSIGN_OR_RETURN(const base::Bytes text, bytes(e, kMaxCodecID));
      codec.assign(text.begin(), text.end());
    } else if (e.ID == kCodecPrivate) {
      QUARN_ASSIGN_OR_RETURN(priv, bytes(e, kMaxCodecPrivate));
    } else if (e.ID == kVideo) {
      return walk(e, [&](const Element& v) -> base::Status {
        if (v.ID == kPixelWidth) {
          QUARN_ASSIGN_OR_RETURN(width, uint(v));
        } else if (v.ID == kPixelHeight) {
          QUARN_ASSIGN_OR_RETURN(height, uint(v));
        } else if (v.ID == kPixelCropBottom) {
          QUARN_ASSIGN_OR_RETURN(crop_bottom, uint(v));
        } else if (v.ID == kPixelCropRight) {
          QUARN_ASSIGN_OR_RETURN(crop_right, uint(v));
        }
        return base::Ok();
      });
    } else if (e.ID == kAudio) {
      return walk(e, [&](const Element& a) -> base::Status {
        if (a.ID == kSamplingFrequency) {
          QUARN_ASSIGN_OR_RETURN(rate, real(a));
        } else if (a.ID == kChannels) {
          QUARN_ASSIGN_OR_RETURN(channels, uint(a));
        }
        return base::Ok();
      });
    }
    return base::Ok();
  }));
  if (type == 2 && audio_track_ == 0 && number != 0) {
    // A sound track the agent could never take costs only the sound.
    if (rate >= 1 && rate <= 192000 && channels >= 1 && channels <= 255) {
      // The cast drops a fraction of the rate: 44100.5 becomes 44100.
      Audio = mkv::Audio{codec, std::move(priv), static_cast<std::uint32_t>(rate),
                         static_cast<std::uint8_t>(channels)};
      audio_track_ = number;
    }
    return base::Ok();
  }
  if (type != 1 || config_) return base::Ok();
  std::optional<proto::Codec> kind;
  for (proto::Codec c : {proto::Codec::kAV1, proto::Codec::kH264, proto::Codec::kHEVC}) {
    if (codecID(c) == codec) {
      kind = c;
      break;
    }
  }
  // The size limit makes the casts to 16 bits exact, and a crop smaller than the size leaves at
  // least one visible pixel each way.
  if (number == 0 || width < 1 || width > 8192 || height < 1 || height > 8192 ||
      crop_right >= width || crop_bottom >= height) {
    return base::Fail(invalid());
  }
  // Stored before parsing, because config_ keeps views into these bytes; private_ must not change
  // while config_ is in use.
  private_ = std::move(priv);
  // An unknown codec is refused as an invalid configuration.
  QUARN_ASSIGN_OR_RETURN(CodecConfig config,
                         parseConfig(kind.value_or(static_cast<proto::Codec>(0)), private_));
  config_ = std::move(config);
  Video = mkv::Video{};
  // `kind` has a value here: without one, parseConfig was given codec 0 and has returned its
  // error.
  Video.Codec = *kind;
  Video.Width = static_cast<std::uint16_t>(width);
  Video.Height = static_cast<std::uint16_t>(height);
  // A height of 1088 with a bottom crop of 8 shows 1080 lines.
  Video.VisibleWidth = static_cast<std::uint16_t>(width - crop_right);
  Video.VisibleHeight = static_cast<std::uint16_t>(height - crop_bottom);
  track_ = number;
  return base::Ok();
}

base::Status Reader::cues(const Element& cues) {
  return walk(cues, [&](const Element& point) -> base::Status {
    if (point.ID != kCuePoint) return base::Ok();
    std::uint64_t tick = 0, track = 0, position = 0;
    QUARN_RETURN_IF_ERROR(walk(point, [&](const Element& e) -> base::Status {
      if (e.ID == kCueTime) {
        QUARN_ASSIGN_OR_RETURN(tick, uint(e));
      } else if (e.ID == kCueTrackPositions) {
        return walk(e, [&](const Element& p) -> base::Status {
          if (p.ID == kCueTrack) {
            QUARN_ASSIGN_OR_RETURN(track, uint(p));
          }
          if (p.ID == kCueClusterPosition) {
            QUARN_ASSIGN_OR_RETURN(position, uint(p));
          }
          return base::Ok();
        });
      }
      return base::Ok();
    }));
    // Compared unsigned with the Segment's size before it becomes an offset.
    if (position == 0 || position >= end_ - segment_) return base::Ok();
    // If Cues stands before Tracks, track_ is still 0 and cues of other tracks are kept as well.
    if (track != 0 && track_ != 0 && track != track_) return base::Ok();
    // Too many cues are an error, as a list cut short would make seeks land far from their target.
    if (cues_.size() == kMaxCues) return base::Fail(invalid());
    cues_.push_back({tick, position, cues_.size()});
    return base::Ok();
  });
}

// Finds the first cue later than `us` and steps back one: with cues at 0, 2 and 4 seconds, 3
// seconds gives the cue at 2. Ticks are converted and not `us`, so the time that Seek returns
// leads to the same cue time again. A failure leaves the reading position as it was.
base::Result<std::uint64_t> Reader::Seek(std::uint64_t us) {
  const auto after =
      std::upper_bound(cues_.begin(), cues_.end(), us,
                       [this](std::uint64_t t, const Cue& c) { return t < micros(c.Tick); });
  const Cue& cue = after == cues_.begin() ? cues_.front() : *(after - 1);
  // The sum stays below end_, because cues admitted only offsets smaller than the Segment.
  QUARN_ASSIGN_OR_RETURN(const Element cluster, header(segment_ + cue.Offset, end_));
  if (cluster.ID != kCluster || cluster.Unknown) return base::Fail(invalid());
  at_ = cluster.Start;
  bound_ = cluster.End;
  // The tick belongs to the Cluster left behind; the new one brings its own Timecode.
  cluster_tick_ = 0;
  // Frames waiting from before the seek would otherwise come out first, at the old time.
  laced_.clear();
  return micros(cue.Tick);
}

// With audio_track_ at 0, block matches no sound. The waiting frames go too, as laced_ holds
// nothing but sound.
void Reader::DropAudio() {
  audio_track_ = 0;
  Audio.reset();
  laced_.clear();
}

// Gives the waiting laced frames first, then reads elements until one yields a packet. No packet
// means the end of the Segment.
base::Result<std::optional<Packet>> Reader::Next() {
  if (!laced_.empty()) {
    Packet p = std::move(laced_.front());
    laced_.pop_front();
    return p;
  }
  for (std::uint64_t passed = 0;; ++passed) {
    if (at_ >= end_) return std::nullopt;
    if (passed >= kMaxElementsInAWalk) return base::Fail(invalid());
    // at_ equal to bound_ means no Cluster is open; below it, at_ is inside the Cluster that ends
    // at bound_.
    if (at_ == bound_) {
      // Between Clusters: anything else at this level is passed over.
      QUARN_ASSIGN_OR_RETURN(const Element e, header(at_, end_));
      // Skips the element by default; for a Cluster at_ then goes back to its first child. An
      // empty Cluster leaves the two equal and so counts as finished.
      at_ = bound_ = e.End;
      if (e.ID == kCluster && !e.Unknown) {
        at_ = e.Start;
        cluster_tick_ = 0;
      }
      continue;
    }
    QUARN_ASSIGN_OR_RETURN(const Element e, header(at_, bound_));
    // Moved on before the element is read, so a block that fails is not read again by a later
    // call.
    at_ = e.End;
    std::optional<Packet> packet;
    if (e.ID == kTimecode) {
      // Holds for the blocks after it; until it is read they count from 0.
      QUARN_ASSIGN_OR_RETURN(cluster_tick_, uint(e));
    } else if (e.ID == kSimpleBlock) {
      QUARN_ASSIGN_OR_RETURN(packet, block(e, false));
    } else if (e.ID == kBlockGroup) {
      std::optional<Element> found;
      // A group is a keyframe unless it has a ReferenceBlock. That may follow the Block, so the
      // block is read only after the whole group is walked.
      bool key = true;
      QUARN_RETURN_IF_ERROR(walk(e, [&](const Element& child) -> base::Status {
        if (child.ID == kBlock) found = child;
        if (child.ID == kReferenceBlock) key = false;
        return base::Ok();
      }));
      if (found) {
        QUARN_ASSIGN_OR_RETURN(packet, block(*found, key));
      }
    }
    // A skipped block gives no packet, and the loop goes on to the next element.
    if (packet) return packet;
  }
}

base::Result<std::optional<Packet>> Reader::block(const Element& e, bool group_key) {
  QUARN_ASSIGN_OR_RETURN(const base::Bytes data, bytes(e, kMaxBlock));
  const auto track = varInt(data, false);
  // After the track number come 2 bytes of time, 1 of flags and at least 1 of payload.
  if (!track || data.size() - track->Length < 4) return base::Fail(invalid());
  const bool video = track->Value == track_;
  // Tested before time and lacing, so faults there in a track that is not played do no harm. The
  // test for 0 keeps a block of track 0 from matching an absent sound track.
  if (!video && (audio_track_ == 0 || track->Value != audio_track_)) return std::nullopt;
  const std::size_t at = track->Length;
  // The time is signed and relative to the Cluster: 0xFFFE is -2, so in a Cluster at 1000 the
  // block is at 998.
  const auto relative = static_cast<std::int16_t>(std::uint16_t{data[at]} << 8 | data[at + 1]);
  if (cluster_tick_ > kMaxClusterTick) return base::Fail(invalid());
  const std::int64_t tick = static_cast<std::int64_t>(cluster_tick_) + relative;
  if (tick < 0) return base::Fail(invalid());
  const std::uint8_t flags = data[at + 2];
  const unsigned lacing = (flags >> 1) & 3U;
  const base::ByteView payload = base::ByteView(data).subspan(at + 3);
  Packet p;
  p.AtMicros = p.SendAtMicros = micros(static_cast<std::uint64_t>(tick));
  if (!video) {
    // A malformed laced sound block costs only that sound.
    const auto frames = unlace(payload, lacing);
    if (!frames) return std::nullopt;
    p.Audio = p.Keyframe = true;
    // The first frame is returned now and the others wait in order for the next calls. They are
    // copied from `p` while its data is still empty, and all carry the block's one time.
    for (std::size_t i = 1; i < frames->size(); ++i) {
      Packet more = p;
      more.Data.assign((*frames)[i].begin(), (*frames)[i].end());
      laced_.push_back(std::move(more));
    }
    p.Data.assign(frames->front().begin(), frames->front().end());
    return p;
  }
  if (lacing != 0) return base::Fail(invalid());
  // A SimpleBlock passes false for group_key and tells by its top flag bit.
  p.Keyframe = group_key || (flags & 0x80) != 0;
  // Needs the keyframe flag set first, since unpack puts the record's parameter sets in front of
  // keyframes only.
  QUARN_ASSIGN_OR_RETURN(p.Data, unpack(*config_, payload, p.Keyframe));
  return p;
}

}  // namespace quarn::mkv
