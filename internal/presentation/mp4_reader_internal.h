// The MP4 reader: one video track (H.264, HEVC or AV1) and, when it can be
// played, one sound track of an ISO base media file, each its own reader.
// Progressive files keep their samples in the movie's sample tables,
// fragmented ones in movie fragments; both are read into one record per
// sample when the file is opened, after which Next reads one sample. Edit
// lists and the movie's own timescale are not read: each track runs on its
// media timescale, and video times start at the track's earliest
// presentation time. One thread uses a reader at a time; the video and
// sound readers share only the caller's byte source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/mkv/codec_config.h"
#include "internal/mkv/source.h"
#include "internal/mkv/video.h"
#include "internal/presentation/sound_internal.h"
#include "internal/presentation/video_info_internal.h"

namespace quarn::presentation {

// Every structural fault of the file, its tables or its fragments, and a
// failed read of a sample.
inline const base::Error ErrInvalidMP4{"Invalid or unsupported MP4 sample tables."};
inline const base::Error ErrMP4Video{"MP4 requires H.264, HEVC or AV1 video."};

// Limits of what one file may ask the reader to hold.
inline constexpr std::size_t kMP4MaxBoxes = 4096;
inline constexpr std::size_t kMP4MaxSamples = 0x100000;
inline constexpr std::uint32_t kMP4MaxSampleSize = 0x1000000;
inline constexpr std::uint64_t kMP4MaxConfig = 0x40000;
// Microseconds of the longest track: the largest signed 64-bit value / 1000.
inline constexpr std::uint64_t kMP4MaxMicros = 9223372036854775ULL;
// Track fragments ("traf") looked at while a file opens, over the walks of
// all its tracks: each fragmented track walks every fragment of the file,
// so a file of thousands of such tracks and fragments would otherwise take
// hours to open. An ordinary file needs a few thousand.
inline constexpr std::size_t kMP4MaxFragmentVisits = 0x100000;

namespace mp4 {

struct Box {
  std::string Kind;         // the four characters of its type
  std::uint64_t At = 0;     // first byte of its header
  std::uint64_t Start = 0;  // of the payload
  std::uint64_t End = 0;    // behind the payload
};
using Boxes = std::vector<Box>;

struct Sample {
  std::int64_t Offset = 0;
  std::uint32_t Size = 0;
  std::int64_t DTS = 0;  // track ticks
  std::int64_t PTS = 0;
  bool Key = false;
};

// The boxes one after another over [from, to): at most 4096 of them.
base::Result<Boxes> readBoxes(mkv::Source& src, std::uint64_t from, std::uint64_t to);
// The first box of the kind, or none.
const Box* findBox(const Boxes& boxes, std::string_view kind);
// The whole payload of the first box of the kind; a missing box or one
// above `max` bytes is the general error.
base::Result<base::Bytes> readPayload(mkv::Source& src, const Boxes& boxes, std::string_view kind,
                                      std::uint64_t max);
base::Result<base::Bytes> readPayload(mkv::Source& src, const Box& box, std::uint64_t max);
// Whether [offset, offset + size) lies in the payload of one of the
// top-level "mdat" boxes, which are in file order.
bool inMdat(const Boxes& mdats, std::int64_t offset, std::uint64_t size);
// t ticks at timescale s in microseconds, rounded down; a negative t, or
// one too large, gives the largest value.
std::uint64_t micros(std::int64_t t, std::uint32_t s);

std::uint32_t be32(base::ByteView b, std::size_t at);
std::uint64_t be64(base::ByteView b, std::size_t at);

// The object type and decoder specific information of an MPEG-4 ES
// descriptor; object type 0 when it cannot be read.
struct ESConfig {
  std::uint8_t Object = 0;
  base::Bytes Specific;
};
ESConfig esdsConfig(base::ByteView descriptor);

}  // namespace mp4

class MP4Reader final : public mkv::PacketReader {
 public:
  base::Result<std::optional<mkv::Packet>> Next() override;
  // Goes to the last sync sample at or before the time; never fails.
  base::Result<std::uint64_t> Seek(std::uint64_t position) override;

  // The video reader's: its video, length, rotation and the sound chosen
  // with its reader, or why there is no sound. A sound reader fills only
  // the length.
  VideoInfo Info;

  // For tests and the benchmark.
  const std::vector<mp4::Sample>& Samples() const { return samples_; }
  std::int64_t Origin() const { return origin_; }
  std::uint32_t Scale() const { return scale_; }
  const std::optional<SoundTrack>& Sound() const { return sound_; }

 private:
  friend base::Result<std::unique_ptr<MP4Reader>> openMP4(mkv::Source&, std::uint64_t);
  explicit MP4Reader(mkv::Source& src) : src_(src) {}

  // Reads one "trak" of the handler ("vide" or "soun"); false when the
  // track has another handler.
  // `visits` counts the track fragments looked at so far in this file.
  base::Result<bool> readTrack(const mp4::Box& trak, std::string_view handler, const mp4::Box* mvex,
                               const mp4::Boxes& top, const mp4::Boxes& mdats, std::size_t& visits);
  // Reads a "stsd" of a video track into Info.Video and unpack_.
  base::Status videoDescription(const mp4::Box& stsd);
  // Reads a "stsd" of a sound track into sound_; a sound that cannot be
  // played is a NoSound error.
  base::Status soundDescription(const mp4::Box& stsd);
  base::Status sampleSizes(const mp4::Boxes& stbl);
  base::Status chunkOffsets(const mp4::Boxes& stbl, const mp4::Boxes& mdats);
  base::Status timing(const mp4::Boxes& stbl);
  base::Status syncSamples(const mp4::Boxes& stbl);
  base::Status fragments(std::uint32_t track_id, const mp4::Box& mvex, const mp4::Boxes& top,
                         const mp4::Boxes& mdats, std::size_t& visits);
  // Sets origin_ and the length from the samples and the total duration.
  base::Status normalise(std::int64_t total);

  mkv::Source& src_;
  std::uint32_t scale_ = 1;
  std::vector<mp4::Sample> samples_;
  std::vector<std::uint32_t> keys_;
  std::int64_t origin_ = 0;
  std::size_t index_ = 0;
  mkv::UnpackFunc unpack_;
  std::optional<SoundTrack> sound_;
  // Sound only: the video's origin in microseconds, taken off the sound's
  // times; negative when the video starts before its own time 0.
  std::int64_t shift_ = 0;
};

// Reads the file's box tree and the tables of its video track and of the
// first sound track that reads; refuses a file without a playable video
// track.
base::Result<std::unique_ptr<MP4Reader>> openMP4(mkv::Source& src, std::uint64_t size);

}  // namespace quarn::presentation
