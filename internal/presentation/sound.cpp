/*
 * Decides how a sound track travels and turns its packets into timed "audio" operations.
 * soundFromMatroska maps a container's codec identifier and private data to a SoundTrack;
 * openSound then either keeps AAC or MP3 as the wire format or opens a transcoder, and checks the
 * resulting rate and channels. After that each packet goes through Frames, which yields timed
 * frames, and gather, which joins them into one pending batch that flush emits. That batch
 * outlives a call, so the end of a stream needs Finish to get the remainder out, and a seek needs
 * Reset to discard it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/text.h"
#include "internal/presentation/adts_internal.h"
#include "internal/presentation/interleave_internal.h"
#include "internal/presentation/sound_internal.h"

namespace quarn::presentation {

namespace {

// The position is the AAC sampling index, so the order matters: index 3 is 48000 and index 4 is
// 44100.
constexpr std::array<std::uint32_t, 13> kAACRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Reads bits most significant first; running out is sticky.
class AACBits {
 public:
  explicit AACBits(base::ByteView data) : data_(data) {}
  // Running out gives 0, not the bits read so far, so a parser can read a whole layout and test
  // Short() once at the end.
  std::uint32_t Read(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pos_ >= data_.size() * 8) {
        short_ = true;
        return 0;
      }
      // Bit 10, for example, is in byte 1 and is shifted down by 5.
      v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1U);
      ++pos_;
    }
    return v;
  }
  bool Short() const { return short_; }

 private:
  base::ByteView data_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

std::uint32_t aacObjectType(AACBits& bits) {
  const std::uint32_t object = bits.Read(5);
  // 31 is an escape: six more bits follow, giving types 32 to 95.
  return object == 31 ? 32 + bits.Read(6) : object;
}

// A sampling index, with 15 followed by an explicit frequency that must be
// one of the table's.
base::Result<std::uint32_t> aacRateIndex(AACBits& bits) {
  const std::uint32_t index = bits.Read(4);
  // Indexes 13 and 14 also pass here; parseAudioSpecificConfig refuses them.
  if (index != 15) return index;
  const std::uint32_t rate = bits.Read(24);
  for (std::size_t i = 0; i < kAACRates.size(); ++i) {
    if (kAACRates[i] == rate && !bits.Short()) return static_cast<std::uint32_t>(i);
  }
  return base::Fail(ErrInvalidAAC);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The identifier itself, or one that goes on with a slash.
bool idFamily(std::string_view id, std::string_view family) {
  return id == family ||
         (id.starts_with(family) && id.size() > family.size() && id[family.size()] == '/');
}

}  // namespace

// An index outside the table gives 0, which openSound refuses as too low a rate.
std::uint32_t AACConfig::Rate() const {
  return RateIndex < kAACRates.size() ? kAACRates[RateIndex] : 0;
}

// The bytes 0x12 0x10 split into 00010, 0100 and 0010: object type 2, rate index 4 (44100 Hz) and
// 2 channels.
base::Result<AACConfig> parseAudioSpecificConfig(base::ByteView data) {
  AACBits bits(data);
  std::uint32_t object = aacObjectType(bits);
  QUARN_ASSIGN_OR_RETURN(std::uint32_t index, aacRateIndex(bits));
  const std::uint32_t channels = bits.Read(4);
  if (object == 5 || object == 29) {
    // Explicit SBR or PS: the extension's rate, then the core's type.
    QUARN_RETURN_IF_ERROR(aacRateIndex(bits));
    // Only the object type is replaced. The index and channels read first stay, so the result
    // describes the core stream and not the extension's rate.
    object = aacObjectType(bits);
  }
  // Comes before the range checks because bits that ran out read as 0, and rate index 0 would pass
  // for 96000 Hz.
  if (bits.Short()) return base::Fail(ErrInvalidAAC);
  if (object < 1 || object > 4 || index > 12 || channels < 1 || channels > 7) {
    return base::Fail(base::Errorf(
        "AAC object type {} with channel configuration {} is not supported", object, channels));
  }
  return AACConfig{static_cast<std::uint8_t>(object), static_cast<std::uint8_t>(index),
                   static_cast<std::uint8_t>(channels)};
}

std::string codecName(std::string_view codec) {
  if (codec == "ac3") return "AC-3";
  if (codec == "dts") return "DTS";
  if (codec == "eac3") return "E-AC-3";
  if (codec == "flac") return "FLAC";
  if (codec.empty()) return "";
  std::string name(codec);
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Matches by prefix, so "AC3/BSID9" gives "AC-3". Any other identifier is cut at its first slash
// and put in upper case.
std::string soundName(std::string_view id) {
  if (startsWith(id, "AC3")) return "AC-3";
  if (startsWith(id, "EAC3")) return "E-AC-3";
  if (startsWith(id, "DTS")) return "DTS";
  if (startsWith(id, "TRUEHD")) return "TrueHD";
  if (startsWith(id, "PCM")) return "PCM";
  return base::text::ToUpper(id.substr(0, id.find('/')));
}

// No audio is a success holding no track, while a codec that cannot be used is a NoSound error.
base::Result<std::optional<SoundTrack>> soundFromMatroska(const mkv::Audio* audio) {
  if (audio == nullptr) return std::nullopt;
  SoundTrack t;
  t.Rate = audio->Rate;
  t.Channels = audio->Channels;
  t.Config = audio->Private;
  const std::string& id = audio->CodecID;
  if (idFamily(id, "A_AAC")) {
    t.Codec = "aac";
    if (!t.Config.empty()) {
      auto config = parseAudioSpecificConfig(t.Config);
      if (!config) return base::Fail(errNoSound(config.error().Message()));
      t.AAC = *config;
    } else {
      // Without private data the object type comes from the identifier's ending:
      // "A_AAC/MPEG2/MAIN" gives 1, and anything unrecognised stays at 2. The rate must then have
      // a sampling index, since the ADTS header is built from it.
      t.AAC.Object = 2;
      if (id.ends_with("/MAIN")) t.AAC.Object = 1;
      if (id.ends_with("/SSR")) t.AAC.Object = 3;
      if (id.ends_with("/LTP")) t.AAC.Object = 4;
      const auto index = sampleRateIndex(audio->Rate);
      if (!index || audio->Channels < 1 || audio->Channels > 7) {
        return base::Fail(errNoSound("its AAC sound has an unusual format"));
      }
      t.AAC.RateIndex = *index;
      t.AAC.Channels = audio->Channels;
    }
  } else if (id == "A_MPEG/L3") {
    t.Codec = "mp3";
  } else if (id == "A_VORBIS") {
    t.Codec = "vorbis";
  } else if (id == "A_OPUS") {
    t.Codec = "opus";
  } else if (idFamily(id, "A_AC3")) {
    t.Codec = "ac3";
    // AC-3 frames describe themselves, so the transcoder is opened without a configuration; the
    // same goes for E-AC-3 and DTS below.
    t.Config.clear();
  } else if (id == "A_EAC3") {
    t.Codec = "eac3";
    t.Config.clear();
  } else if (idFamily(id, "A_DTS")) {
    t.Codec = "dts";
    t.Config.clear();
  } else if (id == "A_FLAC") {
    t.Codec = "flac";
  } else {
    std::string_view name = id;
    if (name.starts_with("A_")) name.remove_prefix(2);
    return base::Fail(errNoSound(soundName(name) + " sound is not supported"));
  }
  return t;
}

base::Result<base::Bytes> opusHead(base::ByteView box) {
  // The fixed fields take 11 bytes, up to the mapping family in box[10], so every fixed index
  // below is in range.
  if (box.size() < 11 || box[0] != 0) return base::Fail(ErrInvalidOpus);
  base::Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, box[1]};
  // Pre-skip, input rate and gain turn from big-endian to little-endian.
  head.insert(head.end(), {box[3], box[2]});
  // 48000 arrives as 00 00 BB 80 and leaves as 80 BB 00 00.
  head.insert(head.end(), {box[7], box[6], box[5], box[4]});
  head.insert(head.end(), {box[9], box[8]});
  head.push_back(box[10]);
  // A mapping family other than 0 is followed by a channel table of single bytes, which needs no
  // reordering.
  if (box[10] != 0) head.insert(head.end(), box.begin() + 11, box.end());
  return head;
}

base::Result<std::unique_ptr<SoundOut>> openSound(const SoundTrack* track,
                                                  const TranscoderOpener& opener) {
  if (track == nullptr) return nullptr;
  std::string wire = "aac";
  std::uint32_t rate = track->Rate;
  std::uint8_t channels = track->Channels;
  std::unique_ptr<Transcoder> tc;
  const std::string& codec = track->Codec;
  if (codec == "aac") {
    // The AAC configuration overrides the rate and channel count the container states.
    rate = track->AAC.Rate();
    channels = track->AAC.ChannelCount();
  } else if (codec == "mp3") {
    wire = "mp3";
  } else if (codec == "ac3" || codec == "dts" || codec == "eac3" || codec == "flac" ||
             codec == "opus" || codec == "vorbis") {
    if (!opener)
      return base::Fail(errNoSound(codecName(codec) + " sound plays only from the viewer"));
    auto opened = opener(codec, track->Config, track->Rate, track->Channels);
    if (!opened) {
      return base::Fail(errNoSound(
          fmt::format("its {} sound could not be read: {}", codec, opened.error().Message())));
    }
    tc = std::move(*opened);
    // What goes on the wire is the transcoder's output, so its format replaces the track's.
    const AudioFormat format = tc->Format();
    rate = format.Rate;
    channels = format.Channels;
  } else {
    return base::Fail(errNoSound(codec + " sound is not supported"));
  }
  // Also stops an AAC rate of 7350, which the table allows.
  if (rate < 8000 || rate > 96000 || channels < 1 || channels > 8) {
    // No SoundOut owns the transcoder yet, so its destructor cannot close it on this path.
    if (tc) tc->Close();
    return base::Fail(errNoSound("its sound has an unusual format"));
  }
  return std::make_unique<SoundOut>(*track, std::move(wire), rate, channels, std::move(tc));
}

base::Status SoundOut::Frames(const mkv::Packet& packet, std::vector<TimedFrame>& out) {
  // One packet may give any number of frames here, with times set by the transcoder; the paths
  // below give exactly one, at the packet's time.
  if (tc_) return tc_->Encode(packet.Data, packet.AtMicros, out);
  TimedFrame frame;
  frame.At = packet.AtMicros;
  if (wire_ == "mp3") {
    frame.Data = packet.Data;
  } else {
    // Profile is the object type less one; configuration 7 stays 7.
    QUARN_RETURN_IF_ERROR(appendADTS(frame.Data, static_cast<std::uint8_t>(track_.AAC.Object - 1),
                                     track_.AAC.RateIndex, track_.AAC.Channels, packet.Data));
  }
  out.push_back(std::move(frame));
  return base::Ok();
}

// The operation takes the id and generation of the call that flushes, even for frames gathered by
// earlier calls. Its time is that of the batch's first frame.
void SoundOut::flush(std::uint64_t id, std::uint32_t generation,
                     std::vector<proto::AIPresentation>& out) {
  proto::AIPresentation audio;
  audio.Operation = "audio";
  audio.ID = id;
  audio.Generation = generation;
  audio.AtMicros = at_;
  audio.Data = base::Blob(std::move(batch_));
  // A moved-from container has no promised contents, and gather relies on empty() to start the
  // next batch.
  batch_ = {};
  out.push_back(std::move(audio));
}

void SoundOut::gather(const TimedFrame& frame, bool drop_large, bool close_on_return,
                      std::uint64_t id, std::uint32_t generation,
                      std::vector<proto::AIPresentation>& out) {
  if (drop_large && (frame.Data.empty() || frame.Data.size() > kMaxAudioBatch)) return;
  // The pending batch is closed before the frame is added, never after. With frames 21333
  // microseconds apart from 0, the one at 85332 still joins and the one at 106665 starts a new
  // batch. Testing frame.At >= at_ first keeps the unsigned subtraction from wrapping when time
  // steps back.
  if (!batch_.empty() && (batch_.size() + frame.Data.size() > kMaxAudioBatch ||
                          (frame.At >= at_ && frame.At - at_ >= kAudioBatchMicros) ||
                          (close_on_return && frame.At < last_))) {
    flush(id, generation, out);
  }
  if (batch_.empty()) at_ = frame.At;
  batch_.insert(batch_.end(), frame.Data.begin(), frame.Data.end());
  last_ = frame.At;
}

base::Result<std::vector<proto::AIPresentation>> SoundOut::Add(const mkv::Packet& packet,
                                                               std::uint64_t id,
                                                               std::uint32_t generation) {
  std::vector<TimedFrame> frames;
  // Frames fills a local list, so a failure returns before gather has touched the batch.
  QUARN_RETURN_IF_ERROR(Frames(packet, frames));
  std::vector<proto::AIPresentation> out;
  for (const TimedFrame& f : frames) gather(f, true, true, id, generation, out);
  return out;
}

std::vector<proto::AIPresentation> SoundOut::Finish(std::uint64_t id, std::uint32_t generation) {
  std::vector<proto::AIPresentation> out;
  if (tc_) {
    std::vector<TimedFrame> frames;
    (void)tc_->Finish(frames);  // what came before an error still plays
    // With both flags off, a step back in time does not split the drained frames; only size and
    // span do.
    for (const TimedFrame& f : frames) gather(f, false, false, id, generation, out);
  }
  if (!batch_.empty()) flush(id, generation, out);
  return out;
}

// at_ and last_ can stay stale, as they are read only while the batch holds data and gather sets
// them with its first frame.
void SoundOut::Reset() {
  batch_.clear();
  if (tc_) tc_->Reset();
}

void SoundOut::Close() {
  if (tc_) tc_->Close();
  // Dropping the pointer makes a second Close harmless, which matters because the destructor calls
  // it again.
  tc_.reset();
}

base::Result<std::optional<mkv::Packet>> LeadSound::Next() {
  QUARN_ASSIGN_OR_RETURN(std::optional<mkv::Packet> p, inner_->Next());
  // Other packets and the end of the stream pass through unchanged.
  if (p && p->Audio) leadSoundPacket(*p);
  return p;
}

}  // namespace quarn::presentation
