/*
 * Turns wire-format video packets into a Matroska file written front to back. The free functions
 * build elements in memory, innermost first; the Writer sends them to the sink and remembers the
 * offsets of the fields it must fill in later. The first packet brings out the header, each packet
 * then becomes a block in the open cluster, and a keyframe opens a new cluster with a cue. Offsets
 * and timing live in s_, which Write snapshots so that it can roll back a failure.
 */
#include "internal/mkv/mkv_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "internal/mkv/codec_config_internal.h"

namespace quarn::mkv {

namespace {

// Element IDs.
constexpr std::uint32_t kElemEBML = 0x1A45DFA3;
constexpr std::uint32_t kElemSegment = 0x18538067;
constexpr std::uint32_t kElemSeekHead = 0x114D9B74;
constexpr std::uint32_t kElemSeek = 0x4DBB;
constexpr std::uint32_t kElemSeekID = 0x53AB;
constexpr std::uint32_t kElemSeekPosition = 0x53AC;
constexpr std::uint32_t kElemInfo = 0x1549A966;
constexpr std::uint32_t kElemTracks = 0x1654AE6B;
constexpr std::uint32_t kElemCluster = 0x1F43B675;
constexpr std::uint32_t kElemTimecode = 0xE7;
constexpr std::uint32_t kElemSimpleBlock = 0xA3;
constexpr std::uint32_t kElemCues = 0x1C53BB6B;
constexpr std::uint32_t kElemCuePoint = 0xBB;
constexpr std::uint32_t kElemCueTime = 0xB3;
constexpr std::uint32_t kElemCueTrackPositions = 0xB7;
constexpr std::uint32_t kElemCueTrack = 0xF7;
constexpr std::uint32_t kElemCueClusterPosition = 0xF1;

constexpr std::string_view kAppName = "Quarn Zirare";
// Bytes of the SeekHead element: Info starts right behind it.
constexpr std::int64_t kSeekHeadBytes = 68;
// An 8-byte size of unknown value.
constexpr std::uint8_t kUnknownSize[8] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// A block stores its time relative to its cluster as a signed 16-bit number, so a cluster's blocks
// reach at most 32767 ms past its start.
constexpr std::uint64_t kMaxRelative = 0x7FFF;

// IDs already carry their length marker, so dropping leading zero bytes gives the exact encoding:
// 0xA3 takes one byte, 0x4DBB two and 0x1A45DFA3 four.
void putID(base::Bytes& out, std::uint32_t id) {
  int shift = 24;
  while (shift > 0 && (id >> shift) == 0) shift -= 8;
  for (; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
}

void putBig(base::Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The smallest length whose all-ones value stays unused; 8 bytes beyond 7.
void putSize(base::Bytes& out, std::uint64_t size) {
  for (int n = 1; n <= 7; ++n) {
    // The marker is the bit just above the 7 * n value bits. A size of 126 becomes 0xFE; 127 would
    // become the reserved 0xFF, so it takes two bytes, 0x407F.
    const std::uint64_t marker = std::uint64_t{1} << (7 * n);
    if (size <= marker - 2) {
      putBig(out, size | marker, n);
      return;
    }
  }
  out.push_back(0x01);
  putBig(out, size, 7);
}

base::Bytes uintBytes(std::uint64_t v) {
  base::Bytes out;
  // Rounds the bit count up to whole bytes: 1000000 has 20 significant bits and takes three. Zero
  // still gets one byte.
  const int bytes = v == 0 ? 1 : (64 - std::countl_zero(v) + 7) / 8;
  putBig(out, v, bytes);
  return out;
}

// Element builders.
base::Bytes elem(std::uint32_t id, base::ByteView payload) {
  base::Bytes out;
  out.reserve(payload.size() + 12);
  putID(out, id);
  putSize(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Bytes elem(std::uint32_t id, std::initializer_list<base::Bytes> children) {
  base::Bytes payload;
  for (const auto& c : children) payload.insert(payload.end(), c.begin(), c.end());
  return elem(id, payload);
}

base::Bytes number(std::uint32_t id, std::uint64_t v) { return elem(id, uintBytes(v)); }

base::Bytes textElem(std::uint32_t id, std::string_view s) {
  return elem(id, base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// One Seek entry with a fixed 8-byte position.
base::Bytes seekEntry(std::uint32_t target, std::uint64_t position) {
  // Fixed widths keep the patched table exactly as long as its placeholder. An entry takes 3 + 7 +
  // 11 = 21 bytes; three of them and the SeekHead's own 5 bytes of ID and size make
  // kSeekHeadBytes, which must follow any change here.
  base::Bytes id, at;
  putBig(id, target, 4);
  putBig(at, position, 8);
  return elem(kElemSeek, {elem(kElemSeekID, id), elem(kElemSeekPosition, at)});
}

base::Bytes seekHead(std::uint64_t info, std::uint64_t tracks, std::uint64_t cues) {
  return elem(kElemSeekHead, {seekEntry(kElemInfo, info), seekEntry(kElemTracks, tracks),
                              seekEntry(kElemCues, cues)});
}

base::Bytes ebmlHeader() {
  return elem(kElemEBML,
              {number(0x4286, 1), number(0x42F7, 1), number(0x42F2, 4), number(0x42F3, 8),
               textElem(0x4282, "matroska"), number(0x4287, 4), number(0x4285, 2)});
}

// The 8-byte duration must stay the last child: header finds its value by counting back from the
// end of this element, and Finalize derives the Tracks position from the same offset. The scale of
// 1000000 ns makes one tick a millisecond.
base::Bytes infoElement() {
  return elem(kElemInfo, {number(0x2AD7B1, 1000000), textElem(0x4D80, kAppName),
                          textElem(0x5741, kAppName), elem(0x4489, base::Bytes(8, 0))});
}

void append(base::Bytes& out, const base::Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

base::Bytes tracksElement(const Video& v, base::ByteView config) {
  base::Bytes picture = number(0xB0, v.Width);
  append(picture, number(0xBA, v.Height));
  // Only a visible width that is set and below the coded width is written as a crop on the right,
  // so the subtraction cannot wrap. The height below works the same way, at the bottom.
  if (v.VisibleWidth != 0 && v.VisibleWidth < v.Width) {
    append(picture, number(0x54DD, v.Width - v.VisibleWidth));
  }
  if (v.VisibleHeight != 0 && v.VisibleHeight < v.Height) {
    append(picture, number(0x54AA, v.Height - v.VisibleHeight));
  }
  base::Bytes entry;
  // The track number 1 appears again in the cue entries and as 0x81 in the block header, so these
  // must change together.
  for (const auto& child : {number(0xD7, 1), number(0x73C5, 1), number(0x83, 1), number(0x9C, 0),
                            textElem(0x86, codecID(v.Codec))}) {
    append(entry, child);
  }
  // Nanoseconds per frame: 30 fps gives 33333333. Without a rate the element is left out.
  if (v.FPS != 0) append(entry, number(0x23E383, (1000000000ULL + v.FPS / 2) / v.FPS));
  append(entry, elem(0x63A2, config));
  append(entry, elem(0xE0, picture));
  return elem(kElemTracks, elem(0xAE, entry));
}

}  // namespace

Writer NewWriter(WriteSeeker& w, const Video& video) { return Writer(w, video); }

std::uint64_t Writer::tick(std::uint64_t micros) const { return micros / 1000; }

// Rounds to the nearest millisecond from the slot number itself, so rounding errors do not add up:
// at 30 fps, slots 1, 2 and 3 give 33, 67 and 100. FPS must not be zero.
std::uint64_t Writer::slotTick(std::uint64_t slot) const {
  const std::uint64_t fps = video_.FPS;
  return (slot * 1000 + fps / 2) / fps;
}

base::Result<std::int64_t> Writer::position() { return w_->Position(); }

base::Status Writer::write(base::ByteView data) { return w_->Write(data); }

// Overwrites a field in place, then returns to the old position so that appending goes on there.
// The data must be as long as the field, or it would run into the bytes behind it.
base::Status Writer::patch(std::int64_t offset, base::ByteView data) {
  QUARN_ASSIGN_OR_RETURN(const std::int64_t here, position());
  QUARN_RETURN_IF_ERROR(w_->Seek(offset));
  QUARN_RETURN_IF_ERROR(write(data));
  return w_->Seek(here);
}

base::Status Writer::header(base::ByteView config) {
  base::Bytes start = ebmlHeader();
  putID(start, kElemSegment);
  start.insert(start.end(), std::begin(kUnknownSize), std::end(kUnknownSize));
  QUARN_RETURN_IF_ERROR(write(start));
  // Seek and cue positions count from here, the first byte after the segment's size.
  QUARN_ASSIGN_OR_RETURN(s_.Segment, position());
  s_.Seeks = s_.Segment;
  QUARN_RETURN_IF_ERROR(write(seekHead(0, 0, 0)));
  QUARN_ASSIGN_OR_RETURN(const std::int64_t info_at, position());
  const base::Bytes info_bytes = infoElement();
  QUARN_RETURN_IF_ERROR(write(info_bytes));
  // A nonzero Duration also tells write and Finalize that the header exists.
  s_.Duration = info_at + static_cast<std::int64_t>(info_bytes.size()) - 8;
  QUARN_ASSIGN_OR_RETURN(const std::int64_t tracks_at, position());
  QUARN_RETURN_IF_ERROR(write(tracksElement(video_, config)));
  return patch(s_.Seeks, seekHead(static_cast<std::uint64_t>(info_at - s_.Segment),
                                  static_cast<std::uint64_t>(tracks_at - s_.Segment), 0));
}

base::Status Writer::finishCluster() {
  if (s_.ClusterSize == 0) return base::Ok();
  QUARN_ASSIGN_OR_RETURN(const std::int64_t here, position());
  base::Bytes size{0x01};
  // Counts the bytes after the 8-byte size field: with the field at 1004 and the file at 5012, the
  // cluster holds 4000.
  putBig(size, static_cast<std::uint64_t>(here - s_.ClusterSize - 8), 7);
  return patch(s_.ClusterSize, size);
}

base::Status Writer::startCluster(std::uint64_t tick, bool keyframe) {
  // This can safely be repeated: if the Write fails later on, its rollback restores the old
  // ClusterSize and the next call patches the same field again.
  QUARN_RETURN_IF_ERROR(finishCluster());
  QUARN_ASSIGN_OR_RETURN(const std::int64_t p, position());
  if (keyframe) {
    if (cues_.size() >= kMaxMKVCues) return base::Fail(ErrMKVTooManySeekPoints);
    cues_.resize(s_.Cues);
    cues_.push_back(Cue{.Tick = tick, .Offset = p - s_.Segment});
    s_.Cues = cues_.size();
  }
  // The size field follows the 4-byte cluster ID.
  s_.ClusterSize = p + 4;
  s_.ClusterTick = tick;
  base::Bytes head;
  putID(head, kElemCluster);
  head.insert(head.end(), std::begin(kUnknownSize), std::end(kUnknownSize));
  const base::Bytes timecode = number(kElemTimecode, tick);
  head.insert(head.end(), timecode.begin(), timecode.end());
  return write(head);
}

base::Result<base::Bytes> Writer::frameData(const Packet& packet) const {
  if (video_.Codec == proto::Codec::kAV1) {
    if (packet.Keyframe) return av1Keyframe(packet.Data, av1_sequence_);
    return packet.Data;
  }
  QUARN_ASSIGN_OR_RETURN(const auto units, splitAnnexB(packet.Data));
  return lengthPrefixed(units);
}

base::Status Writer::Write(const Packet& packet) {
  const State before = s_;
  auto st = write(packet);
  if (!st) {
    // Undo what the failed packet changed: the caller cuts the file back
    // to where this Write began, and Finalize must then see the file as
    // it was.
    if (before.Duration == 0) av1_sequence_.clear();
    // The snapshot holds only the number of cues, not the list, so undoing a cue means cutting the
    // list back to that count.
    s_ = before;
    cues_.resize(s_.Cues);
  }
  return st;
}

base::Status Writer::write(const Packet& packet) {
  // 1.
  if (closed_ || packet.Data.empty() || packet.Data.size() > kMaxMKVFrame ||
      packet.AtMicros > kMaxMKVMicros) {
    return base::Fail(ErrMKVInvalidPacket);
  }
  // 2.
  const bool with_rate = video_.FPS != 0;
  std::uint64_t slot = 0;
  std::uint64_t t = 0;
  if (with_rate) {
    // Snaps the time to the nearest frame slot, which evens out jitter: at 30 fps, 33333 us gives
    // 1499990 / 1000000, slot 1.
    slot = (packet.AtMicros * video_.FPS + 500000) / 1000000;
  } else {
    t = tick(packet.AtMicros);
  }
  // 3.
  if (s_.Duration == 0) {
    if (!packet.Keyframe) return base::Fail(ErrMKVNotKeyframeStart);
    // The track's configuration comes from the first packet's own data. It is built and checked
    // before the header, so a refusal here leaves the sink untouched.
    QUARN_ASSIGN_OR_RETURN(const base::Bytes config, makeConfig(video_.Codec, packet.Data));
    if (config.size() > kMaxConfigRecord) return base::Fail(ErrInvalidConfig);
    QUARN_RETURN_IF_ERROR(header(config));
    // Skips the four fixed bytes of the AV1 configuration record and keeps the OBUs behind them
    // for frameData.
    if (video_.Codec == proto::Codec::kAV1) av1_sequence_.assign(config.begin() + 4, config.end());
  }
  // 4.
  if (s_.ClusterSize != 0) {
    // Equal times are accepted but still move on by one: two packets at 33333 us and 30 fps take
    // slots 1 and 2, ticks 33 and 67. Without a rate, 5000 and 5400 us become ticks 5 and 6.
    if (packet.AtMicros < s_.LastMicros) return base::Fail(ErrMKVTimestampBackward);
    if (with_rate) {
      slot = std::max(slot, s_.LastSlot + 1);
    } else {
      t = std::max(t, s_.LastTick + 1);
    }
  }
  if (with_rate) t = slotTick(slot);
  // 5.
  s_.LastMicros = packet.AtMicros;
  s_.LastSlot = slot;
  // 6.
  QUARN_ASSIGN_OR_RETURN(const base::Bytes data, frameData(packet));
  // The limit is checked again because the stored form can differ in length from the wire form.
  if (data.size() > kMaxMKVFrame) return base::Fail(ErrMKVPacketTooLarge);
  // 7.
  if (packet.Keyframe || s_.ClusterSize == 0 || t - s_.ClusterTick > kMaxRelative) {
    QUARN_RETURN_IF_ERROR(startCluster(t, packet.Keyframe));
  }
  // 8.
  s_.LastTick = t;
  base::Bytes block;
  putID(block, kElemSimpleBlock);
  // The 4 extra bytes are the track number, the two-byte relative time and the flags.
  putSize(block, data.size() + 4);
  block.push_back(0x81);
  putBig(block, t - s_.ClusterTick, 2);
  block.push_back(packet.Keyframe ? 0x80 : 0x00);
  QUARN_RETURN_IF_ERROR(write(block));
  return write(data);
}

base::Status Writer::Finalize(std::uint64_t end_micros) {
  // 1.
  if (closed_) return base::Ok();
  // Set before any output, so a later Finalize returns Ok without touching the sink and a later
  // Write is refused.
  closed_ = true;
  if (s_.Duration == 0) return base::Ok();
  // 2.
  QUARN_RETURN_IF_ERROR(finishCluster());
  QUARN_ASSIGN_OR_RETURN(const std::int64_t cues_at, position());
  base::Bytes points;
  for (const Cue& c : cues_) {
    const base::Bytes point =
        elem(kElemCuePoint,
             {number(kElemCueTime, c.Tick),
              elem(kElemCueTrackPositions,
                   {number(kElemCueTrack, 1),
                    number(kElemCueClusterPosition, static_cast<std::uint64_t>(c.Offset))})});
    points.insert(points.end(), point.begin(), point.end());
  }
  QUARN_RETURN_IF_ERROR(write(elem(kElemCues, points)));
  // 3.
  QUARN_RETURN_IF_ERROR(patch(
      s_.Seeks, seekHead(kSeekHeadBytes, static_cast<std::uint64_t>(s_.Duration - s_.Segment + 8),
                         static_cast<std::uint64_t>(cues_at - s_.Segment))));
  // 4.
  const double millis = static_cast<double>(std::max(end_micros / 1000, s_.LastTick + 1));
  // The duration is stored as a big-endian 64-bit float, filling the 8 zero bytes that infoElement
  // reserved.
  const auto bits = std::bit_cast<std::uint64_t>(millis);
  base::Bytes duration;
  putBig(duration, bits, 8);
  return patch(s_.Duration, duration);
}

}  // namespace quarn::mkv
