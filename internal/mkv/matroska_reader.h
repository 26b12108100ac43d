// The Matroska and WebM reader: one video track (AV1, HEVC or H.264) in
// wire form and, when the file has one, a sound track's frames, as timed
// packets in file order; seeks by the file's cue index, which it requires.
// It reads element headers (12 bytes at most), the small values it needs
// and one block at a time from a byte source that the caller keeps open.
// One thread uses a Reader at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/mkv/codec_config_internal.h"
#include "internal/mkv/source.h"
#include "internal/mkv/video.h"

namespace quarn::mkv {

// Every malformed or refused structure of the file. Errors of the codec
// configuration and of the byte source pass through as they are.
inline const base::Error ErrInvalidRecording{"mkv: invalid or unsupported recording"};

class Reader final : public PacketReader {
 public:
  // Reads the header, Info, Tracks and Cues, and goes to the first cue.
  static base::Result<std::unique_ptr<Reader>> Open(Source& source, std::uint64_t size);

  // Video and sound packets in file order; sound from a laced block one
  // frame a call.
  base::Result<std::optional<Packet>> Next() override;
  // Goes to the Cluster of the last cue at or before the time (the first
  // cue for an earlier time) and returns the cue's time.
  base::Result<std::uint64_t> Seek(std::uint64_t micros) override;
  // Forgets the sound track: its blocks are skipped from now on.
  void DropAudio();

  mkv::Video Video;
  std::optional<mkv::Audio> Audio;
  // The file's duration in microseconds; 0 unknown.
  std::uint64_t DurationUS = 0;

 private:
  struct Element {
    std::uint32_t ID = 0;
    std::uint64_t Start = 0;  // of the data
    std::uint64_t End = 0;
    bool Unknown = false;  // size not given: the element runs to its limit
  };
  struct Cue {
    std::uint64_t Tick = 0;
    std::uint64_t Offset = 0;  // of the Cluster, from the Segment's data
    std::size_t Order = 0;     // in the file
  };
  using ChildFunc = std::function<base::Status(const Element&)>;

  explicit Reader(Source& source) : src_(source) {}

  base::Result<Element> header(std::uint64_t at, std::uint64_t limit);
  base::Status walk(const Element& parent, const ChildFunc& child);
  base::Result<base::Bytes> bytes(const Element& e, std::uint64_t max);
  base::Result<std::uint64_t> uint(const Element& e);
  base::Result<double> real(const Element& e);
  base::Status info(const Element& e);
  base::Status tracks(const Element& e);
  base::Status trackEntry(const Element& e);
  base::Status cues(const Element& e);
  std::uint64_t micros(std::uint64_t ticks) const;
  // A packet, nothing (a block skipped), or an error.
  base::Result<std::optional<Packet>> block(const Element& e, bool group_key);

  Source& src_;
  std::uint64_t end_ = 0;
  std::uint64_t segment_ = 0;
  std::uint64_t first_cluster_ = 0;
  std::uint64_t at_ = 0;
  std::uint64_t bound_ = 0;
  std::uint64_t cluster_tick_ = 0;
  std::uint64_t scale_ = 1000000;
  double span_ = 0;
  std::uint64_t track_ = 0;
  std::uint64_t audio_track_ = 0;
  base::Bytes private_;  // the video track's CodecPrivate, which config_ views
  std::optional<CodecConfig> config_;
  std::vector<Cue> cues_;
  std::deque<Packet> laced_;
};

}  // namespace quarn::mkv
