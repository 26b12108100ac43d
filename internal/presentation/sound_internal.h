// Sound tracks and the wire's sound: whether a track can be sent as it is
// (AAC reframed as ADTS, MP3 forwarded), must be transcoded to AAC by the
// host's transcoder, or cannot be played; its packets as "audio"
// operations of at most 16 KiB and 100 ms; and the small bit-level codecs
// the readers share. A SoundOut belongs to the one thread that plays its
// track.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/mkv/video.h"
#include "internal/presentation/transcoder.h"
#include "internal/proto/ai_presentation.h"

namespace quarn::presentation {

// Largest "audio" batch, and the span of frame times one batch covers.
inline constexpr std::size_t kMaxAudioBatch = 16384;
inline constexpr std::uint64_t kAudioBatchMicros = 100000;

inline const base::Error ErrInvalidAAC{"invalid AAC configuration"};
inline const base::Error ErrInvalidOpus{"invalid Opus configuration"};

// An AAC AudioSpecificConfig as the wire needs it.
struct AACConfig {
  std::uint8_t Object = 0;     // 1 Main, 2 LC, 3 SSR, 4 LTP
  std::uint8_t RateIndex = 0;  // 0..12
  std::uint8_t Channels = 0;   // channel configuration 1..7
  std::uint32_t Rate() const;
  // Configuration 7 is 8 channels.
  std::uint8_t ChannelCount() const { return Channels == 7 ? 8 : Channels; }
};

// One sound track of a file, as its reader describes it.
struct SoundTrack {
  // "aac", "mp3", "vorbis", "opus", "ac3", "eac3", "dts" or "flac".
  std::string Codec;
  std::uint32_t Rate = 0;
  std::uint8_t Channels = 0;
  // The codec configuration, handed to a transcoder unchanged.
  base::Bytes Config;
  AACConfig AAC;  // "aac" only
};

// A file has sound, but none that plays here: the text says why. Found
// through wrapping with base::As<NoSound>.
struct NoSound {
  std::string Why;
  std::string Message() const { return Why; }
};
inline base::Error errNoSound(std::string why) {
  return base::Error::Typed(NoSound{std::move(why)});
}

// The track of a Matroska sound track; none without one.
base::Result<std::optional<SoundTrack>> soundFromMatroska(const mkv::Audio* audio);
// "AC-3", "DTS", "E-AC-3", "FLAC", or the codec with its first letter raised.
std::string codecName(std::string_view codec);
// The display name of a container's codec identifier (Matroska's without
// "A_", MP4's in upper case without "-").
std::string soundName(std::string_view id);

base::Result<AACConfig> parseAudioSpecificConfig(base::ByteView data);
// An RFC 7845 identification header from the body of an MP4 Opus box.
base::Result<base::Bytes> opusHead(base::ByteView box);

// One open sound output: the wire's format and the batch being gathered.
class SoundOut {
 public:
  SoundOut(SoundTrack track, std::string wire, std::uint32_t rate, std::uint8_t channels,
           std::unique_ptr<Transcoder> tc)
      : track_(std::move(track)),
        wire_(std::move(wire)),
        rate_(rate),
        channels_(channels),
        tc_(std::move(tc)) {}
  ~SoundOut() { Close(); }
  SoundOut(const SoundOut&) = delete;
  SoundOut& operator=(const SoundOut&) = delete;

  // "aac" or "mp3", and the format announced in "play" or "track".
  const std::string& Wire() const { return wire_; }
  std::uint32_t Rate() const { return rate_; }
  std::uint8_t Channels() const { return channels_; }
  const SoundTrack& Track() const { return track_; }

  // The wire frames of one packet.
  base::Status Frames(const mkv::Packet& packet, std::vector<TimedFrame>& out);
  // The "audio" operations the packet's frames close; on an error the
  // packet produces nothing and the batch is as it was.
  base::Result<std::vector<proto::AIPresentation>> Add(const mkv::Packet& packet, std::uint64_t id,
                                                       std::uint32_t generation);
  // The rest at the end of the stream; never fails.
  std::vector<proto::AIPresentation> Finish(std::uint64_t id, std::uint32_t generation);
  // After a seek: the batch is dropped and the transcoder starts afresh.
  void Reset();
  void Close();

 private:
  void gather(const TimedFrame& frame, bool drop_large, bool close_on_return, std::uint64_t id,
              std::uint32_t generation, std::vector<proto::AIPresentation>& out);
  void flush(std::uint64_t id, std::uint32_t generation, std::vector<proto::AIPresentation>& out);

  SoundTrack track_;
  std::string wire_;
  std::uint32_t rate_;
  std::uint8_t channels_;
  std::unique_ptr<Transcoder> tc_;
  base::Bytes batch_;
  std::uint64_t at_ = 0;
  std::uint64_t last_ = 0;
};

// Opens the output of a track (none without a track): passes AAC and MP3
// through and transcodes the rest with the opener. A track that cannot be
// played gives a NoSound error.
base::Result<std::unique_ptr<SoundOut>> openSound(const SoundTrack* track,
                                                  const TranscoderOpener& opener);

// A sound-only file's packets, each leaving 400 ms before it is due.
class LeadSound final : public mkv::PacketReader {
 public:
  explicit LeadSound(std::unique_ptr<mkv::PacketReader> inner) : inner_(std::move(inner)) {}
  base::Result<std::optional<mkv::Packet>> Next() override;
  base::Result<std::uint64_t> Seek(std::uint64_t position) override {
    return inner_->Seek(position);
  }

 private:
  std::unique_ptr<mkv::PacketReader> inner_;
};

}  // namespace quarn::presentation
