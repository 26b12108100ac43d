// The sample entry of an MP4 sound track: which codec it carries, with which
// configuration, or why it cannot be played.
#include <array>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/presentation/mp4_reader_internal.h"

namespace quarn::presentation {

namespace {

// Turns the one sample entry of a sound track's stsd box into a SoundTrack, or into an error that
// says why the sound can't be played. The fixed fields of the entry give channels and rate, and
// its four-character kind picks the codec. Opus, FLAC and mp4a also need a child box, fetched
// through soundPayload with a size limit. For mp4a, esdsConfig walks the nested descriptors to the
// object type, which then decides the codec. The reader's sound_ is set only once everything has
// succeeded.
constexpr std::uint64_t kSoundMaxEsds = 4096;
constexpr std::uint64_t kSoundMaxDOps = 1024;
constexpr std::uint64_t kSoundMaxDfLa = 65536;

// The position in this table is the rate index written into an AACConfig, so the order matters:
// 44100 is index 4.
constexpr std::array<std::uint32_t, 13> kSoundRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// One descriptor of ISO/IEC 14496-1: a tag, a size of 1 to 4 bytes of 7
// bits each, and a body that must fit in what is left.
struct SoundDescriptor {
  std::uint8_t Tag = 0;
  base::ByteView Body;
};

// Takes one descriptor off the front of rest. On failure rest stays as it was; on success it
// shrinks by at least two bytes, so loops over it end.
std::optional<SoundDescriptor> soundDescriptor(base::ByteView& rest) {
  if (rest.empty()) return std::nullopt;
  SoundDescriptor d;
  d.Tag = rest[0];
  std::size_t at = 1;
  std::uint64_t size = 0;
  for (int i = 0;; ++i) {
    // A fifth size byte is refused, which keeps size within 28 bits. The bytes 0x81 0x00 give 1 <<
    // 7 | 0 = 128.
    if (i == 4 || at >= rest.size()) return std::nullopt;
    const std::uint8_t b = rest[at++];
    size = size << 7 | (b & 0x7FU);
    if ((b & 0x80) == 0) break;
  }
  if (size > rest.size() - at) return std::nullopt;
  d.Body = rest.subspan(at, static_cast<std::size_t>(size));
  rest = rest.subspan(at + static_cast<std::size_t>(size));
  return d;
}

// A payload that is missing is told apart from a broken one.
base::Result<std::optional<base::Bytes>> soundPayload(mkv::Source& src, const mp4::Boxes& boxes,
                                                      std::string_view kind, std::uint64_t max) {
  if (mp4::findBox(boxes, kind) == nullptr) return std::nullopt;
  QUARN_ASSIGN_OR_RETURN(base::Bytes p, mp4::readPayload(src, boxes, kind, max));
  return p;
}

}  // namespace

// Gives a default ESConfig when the outer descriptor is malformed or holds no usable decoder
// configuration (tag 4).
mp4::ESConfig mp4::esdsConfig(base::ByteView descriptor) {
  base::ByteView rest = descriptor;
  auto es = soundDescriptor(rest);
  // Three bytes are the least that hold the ES ID and the flags read below.
  if (!es || es->Tag != 3 || es->Body.size() < 3) return {};
  base::ByteView body = es->Body.subspan(2);  // behind the ES ID
  const std::uint8_t flags = body[0];
  body = body.subspan(1);
  if ((flags & 0x80) != 0 && body.size() > 1) body = body.subspan(2);  // depends-on ES ID
  if ((flags & 0x40) != 0) {                                           // URL
    // The first byte is the length of the URL. The test for empty comes first because size() - 1
    // would wrap around.
    if (body.empty() || body[0] > body.size() - 1) return {};
    body = body.subspan(1 + body[0]);
  }
  if ((flags & 0x20) != 0 && body.size() > 1) body = body.subspan(2);  // OCR ES ID
  while (auto d = soundDescriptor(body)) {
    if (d->Tag != 4 || d->Body.size() < 13) continue;
    ESConfig out;
    out.Object = d->Body[0];
    // The decoder configuration has 13 bytes of fixed fields, the object type first; nested
    // descriptors follow.
    base::ByteView inner = d->Body.subspan(13);
    while (auto s = soundDescriptor(inner)) {
      // The bytes are copied because the view points into the caller's payload. If tag 5 occurs
      // twice, the last one wins.
      if (s->Tag == 5) out.Specific.assign(s->Body.begin(), s->Body.end());
    }
    return out;
  }
  return {};
}

base::Status MP4Reader::soundDescription(const mp4::Box& stsd) {
  std::array<std::uint8_t, 8> head{};
  // Eight bytes come before the entries: version and flags, then the entry count, which must be 1.
  if (stsd.End - stsd.Start <= 7) return base::Fail(ErrInvalidMP4);
  QUARN_RETURN_IF_ERROR(mkv::ReadFullAt(src_, head, stsd.Start));
  if (mp4::be32(head, 4) != 1) return base::Fail(ErrInvalidMP4);
  QUARN_ASSIGN_OR_RETURN(mp4::Boxes entries, mp4::readBoxes(src_, stsd.Start + 8, stsd.End));
  if (entries.size() != 1 || entries[0].End - entries[0].Start < 28) {
    return base::Fail(ErrInvalidMP4);
  }
  const mp4::Box& entry = entries[0];
  std::array<std::uint8_t, 28> e{};
  QUARN_RETURN_IF_ERROR(mkv::ReadFullAt(src_, e, entry.Start));
  const unsigned version = std::uint32_t{e[8]} << 8 | e[9];
  const unsigned channels = std::uint32_t{e[16]} << 8 | e[17];
  SoundTrack t;
  // Clamped rather than cut off: 258 channels become 255, where a plain cast would give 2.
  t.Channels = static_cast<std::uint8_t>(std::min(channels, 255U));
  // The rate is 16.16 fixed point, so the upper half holds the whole hertz.
  t.Rate = mp4::be32(e, 24) >> 16;
  // QuickTime's version 1 and 2 entries put 16 and 36 more bytes first.
  const std::uint64_t skip = version == 1 ? 44 : version == 2 ? 64 : 28;
  // An entry shorter than its version implies gets an empty range of children, not one past its
  // end.
  const std::uint64_t from = std::min(entry.Start + skip, entry.End);
  // Unreadable children count as none. Kinds that need no configuration, such as ac-3, still play,
  // while the others report it as missing.
  mp4::Boxes children = mp4::readBoxes(src_, from, entry.End).value_or(mp4::Boxes{});

  const std::string& kind = entry.Kind;
  if (kind == "Opus") {
    QUARN_ASSIGN_OR_RETURN(auto dops, soundPayload(src_, children, "dOps", kSoundMaxDOps));
    // A missing dOps box and one that opusHead rejects end in the same message.
    auto head_bytes =
        dops ? opusHead(*dops) : base::Result<base::Bytes>(base::Fail(ErrInvalidOpus));
    if (!head_bytes) return base::Fail(errNoSound("its Opus sound has no configuration"));
    t.Codec = "opus";
    t.Config = std::move(*head_bytes);
    // Opus is always decoded at 48 kHz, whatever rate the entry states.
    t.Rate = 48000;
  } else if (kind == "fLaC") {
    QUARN_ASSIGN_OR_RETURN(auto dfla, soundPayload(src_, children, "dfLa", kSoundMaxDfLa));
    // 42 bytes are the version and flags (4), a metadata block header (4) and STREAMINFO (34).
    if (!dfla || dfla->size() < 42) {
      return base::Fail(errNoSound("its FLAC sound has no configuration"));
    }
    t.Codec = "flac";
    // The stream marker replaces the version and flags, which gives the start of a native FLAC
    // stream.
    t.Config = {'f', 'L', 'a', 'C'};
    t.Config.insert(t.Config.end(), dfla->begin() + 4, dfla->end());
  } else if (kind == ".mp3") {
    t.Codec = "mp3";
  } else if (kind == "ac-3") {
    t.Codec = "ac3";
  } else if (kind == "ec-3") {
    t.Codec = "eac3";
  } else if (kind == "dtsc" || kind == "dtse" || kind == "dtsh" || kind == "dtsl") {
    t.Codec = "dts";
  } else if (kind == "mp4a") {
    QUARN_ASSIGN_OR_RETURN(auto esds, soundPayload(src_, children, "esds", kSoundMaxEsds));
    if (!esds || esds->size() < 4) {
      return base::Fail(errNoSound("its AAC sound has no configuration"));
    }
    mp4::ESConfig es = mp4::esdsConfig(base::ByteView(*esds).subspan(4));
    const std::uint8_t object = es.Object;
    // 0x40 is MPEG-4 AAC; 0x66 to 0x68 are the MPEG-2 profiles Main, LC and SSR.
    if (object == 0x40 || (object >= 0x66 && object <= 0x68)) {
      auto aac = parseAudioSpecificConfig(es.Specific);
      if (!aac && object != 0x40) {
        // MPEG-2 AAC says its profile in the object type and may carry no
        // configuration: the entry's rate and channels make one.
        const auto* rate = std::find(kSoundRates.begin(), kSoundRates.end(), t.Rate);
        if (rate == kSoundRates.end() || t.Channels < 1 || t.Channels > 7) {
          return base::Fail(errNoSound("its AAC sound has an unusual format"));
        }
        AACConfig c;
        // Maps 0x66, 0x67 and 0x68 to the MPEG-4 object types 1, 2 and 3.
        c.Object = static_cast<std::uint8_t>(object - 0x65);
        c.RateIndex = static_cast<std::uint8_t>(rate - kSoundRates.begin());
        c.Channels = t.Channels;
        aac = c;
      }
      if (!aac) return base::Fail(errNoSound(aac.error().Message()));
      t.Codec = "aac";
      // Config keeps the bytes found in the file; values made up from the entry are only in AAC.
      t.Config = std::move(es.Specific);
      t.AAC = *aac;
    } else if (object == 0x69 || object == 0x6B) {
      t.Codec = "mp3";
    } else if (object == 0xA5) {
      t.Codec = "ac3";
    } else if (object == 0xA6) {
      t.Codec = "eac3";
    } else if (object >= 0xA9 && object <= 0xAC) {
      t.Codec = "dts";
    } else if (object == 0xDD) {
      t.Codec = "vorbis";
      t.Config = std::move(es.Specific);
    } else {
      return base::Fail(errNoSound(
          fmt::format("its sound (MPEG-4 object type 0x{:02x}) is not supported", object)));
    }
  } else {
    std::string id;
    // Dashes are dropped before the name lookup, so "ac-4" is looked up as "AC4".
    for (char c : kind) {
      if (c != '-') id.push_back(c);
    }
    return base::Fail(errNoSound(soundName(base::text::ToUpper(id)) + " sound is not supported"));
  }
  sound_ = std::move(t);
  return base::Ok();
}

}  // namespace quarn::presentation
