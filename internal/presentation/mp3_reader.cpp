/*
 * Turns MP3 data into timed sound packets through an index built in one pass. openMP3 walks from
 * header to header, recording the offset, size and start time of each frame, and drops a leading
 * frame that only describes the stream. The reader it returns holds at least one frame, in
 * ascending time order. Next loads the bytes of one indexed frame per call, while Seek only moves
 * the shared index to another frame.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "internal/presentation/mp3_frame.h"
#include "internal/presentation/sound_readers_internal.h"

namespace quarn::presentation {

namespace {

constexpr std::size_t kMP3ScanBuffer = 65536;
// Junk passed over before the first frame at most.
constexpr std::uint64_t kMP3Resync = 65535;

}  // namespace

std::optional<MP3Frame> ParseMP3Frame(base::ByteView d) {
  if (d.size() < 4 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version = (d[1] >> 3) & 3U;
  const unsigned layer = (d[1] >> 1) & 3U;
  const unsigned bitrate = d[2] >> 4;
  const unsigned rate_index = (d[2] >> 2) & 3U;
  // Versions 3, 2 and 0 are MPEG-1, MPEG-2 and MPEG-2.5, and layer 1 is Layer III. Bitrate 0
  // leaves the frame size open, and bitrate 15 or rate index 3 would read past the tables below.
  if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate_index == 3) {
    return std::nullopt;
  }
  static constexpr std::array<std::uint32_t, 3> kBase = {44100, 48000, 32000};
  static constexpr std::array<std::uint32_t, 15> kMPEG1 = {0,   32,  40,  48,  56,  64,  80, 96,
                                                           112, 128, 160, 192, 224, 256, 320};
  static constexpr std::array<std::uint32_t, 15> kMPEG2 = {0,  8,  16, 24,  32,  40,  48, 56,
                                                           64, 80, 96, 112, 128, 144, 160};
  MP3Frame f;
  f.Channels = (d[3] >> 6) == 3 ? 1 : 2;
  const std::uint32_t padding = (d[2] >> 1) & 1U;
  if (version == 3) {
    f.Rate = kBase[rate_index];
    // 1152 samples make 144 bytes per bit/s over Hz: 128 kbit/s at 44100 Hz gives 18432000 / 44100
    // = 417 bytes, or 418 with padding.
    f.Size = kMPEG1[bitrate] * 144000 / f.Rate + padding;
    f.Samples = 1152;
  } else {
    f.Rate = kBase[rate_index] / (version == 2 ? 2 : 4);
    f.Size = kMPEG2[bitrate] * 72000 / f.Rate + padding;
    f.Samples = 576;
  }
  return f;
}

base::Result<std::unique_ptr<MP3Reader>> openMP3(mkv::Source& src, std::uint64_t size) {
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t start, id3Skip(src, true));
  std::unique_ptr<MP3Reader> r(new MP3Reader(src));
  ScanBuffer scan(src, std::min(start, size), size, kMP3ScanBuffer);
  std::uint64_t samples = 0;
  std::uint8_t channels = 0;
  while (r->frames_.size() < kMaxSoundIndex) {
    QUARN_ASSIGN_OR_RETURN(const base::ByteView look, scan.Peek(4));
    if (look.size() < 4) break;
    const auto f = ParseMP3Frame(look);
    if (f && (r->frames_.empty() || (f->Rate == r->rate_ && f->Channels == channels))) {
      if (f->Size > scan.Left()) break;
      if (r->frames_.empty()) {
        r->rate_ = f->Rate;
        channels = f->Channels;
        r->Info.Codec = "mp3";
        r->Info.Rate = f->Rate;
        r->Info.Channels = f->Channels;
      }
      // Times come from the running sample count, not from adding up rounded durations, so
      // rounding errors do not pile up.
      r->frames_.push_back({scan.Pos(), f->Size, scaleTime(samples, 1000000, r->rate_)});
      scan.Skip(f->Size);
      samples += f->Samples;
      continue;
    }
    // Past the first frame anything else ends the stream (an ID3v1 tag, a
    // change of format); before it, a little junk is passed over.
    if (!r->frames_.empty() || scan.Pos() - start > kMP3Resync) break;
    scan.Skip(1);
  }
  if (r->frames_.empty()) return base::Fail(ErrChooseMP3);

  // A Xing, Info or VBRI frame describes the stream and carries no sound.
  if (r->frames_.size() >= 2) {
    const MP3Reader::Frame& first = r->frames_[0];
    std::array<std::uint8_t, 64> head{};
    const std::size_t n = std::min<std::size_t>(head.size(), first.Size);
    QUARN_RETURN_IF_ERROR(mkv::ReadFullAt(src, std::span(head.data(), n), first.Offset));
    const std::string_view text(reinterpret_cast<const char*>(head.data()), n);
    bool info = false;
    for (std::string_view tag : {"Xing", "Info", "VBRI"}) {
      // The search starts behind the 4-byte header. The tag follows the side information, at byte
      // 36 at the latest, so 64 bytes reach it.
      const std::size_t at = text.find(tag, 4);
      info = info || at != std::string_view::npos;
    }
    if (info) {
      // Read before the erase, since the second frame then moves to index 0; subtracting its time
      // puts the first sound at 0.
      const std::uint64_t shift = r->frames_[1].At;
      r->frames_.erase(r->frames_.begin());
      for (MP3Reader::Frame& f : r->frames_) f.At -= shift;
      samples -= std::min(samples, scaleTime(shift, r->rate_, 1000000));
    }
  }
  r->Length = scaleTime(samples, 1000000, r->rate_);
  return r;
}

base::Result<std::optional<mkv::Packet>> MP3Reader::Next() {
  if (index_ >= frames_.size()) return std::nullopt;
  const Frame& f = frames_[index_];
  mkv::Packet p;
  p.Data.resize(f.Size);
  QUARN_RETURN_IF_ERROR(mkv::ReadFullAt(src_, p.Data, f.Offset));
  // Moved on only after the read, so a failed one can be tried again.
  ++index_;
  p.AtMicros = p.SendAtMicros = f.At;
  p.Keyframe = p.Audio = true;
  return p;
}

// Picks the last frame starting at or before the position: with frames at 0, 26122 and 52244,
// position 30000 finds 52244 as the first later one and steps back to 26122.
base::Result<std::uint64_t> MP3Reader::Seek(std::uint64_t position) {
  const auto after = std::upper_bound(frames_.begin(), frames_.end(), position,
                                      [](std::uint64_t t, const Frame& f) { return t < f.At; });
  index_ = after == frames_.begin() ? 0 : static_cast<std::size_t>(after - frames_.begin()) - 1;
  return frames_[index_].At;
}

}  // namespace quarn::presentation
