// The sound-only readers: FLAC, MP3 and Ogg (Vorbis or Opus). Each is
// opened from a random-access source and the file's size, indexes the
// file's frames or pages at open through one sequential buffered pass, and
// then hands out each frame or packet unchanged as a sound packet (Audio
// and Keyframe set, sent at its presentation time). One thread uses a
// reader at a time; the caller keeps the source open and closes it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/mkv/source.h"
#include "internal/mkv/video.h"
#include "internal/presentation/sound_internal.h"

namespace quarn::presentation {

inline const base::Error ErrChooseFLAC{"Choose a FLAC file."};
inline const base::Error ErrChooseMP3{"Choose an MP3 file with MPEG audio Layer III frames."};
inline const base::Error ErrChooseOgg{"Choose an OGG file with Vorbis or Opus sound."};

// Frames or pages one index holds at most.
inline constexpr std::size_t kMaxSoundIndex = 1048576;
// Largest FLAC frame handed out, and largest Ogg packet assembled.
inline constexpr std::uint64_t kMaxSoundPacket = 16777216;

// n x num / den, or the largest value when that does not fit.
std::uint64_t scaleTime(std::uint64_t n, std::uint64_t num, std::uint64_t den);

// Reads a source front to back through a buffer of a fixed size.
class ScanBuffer {
 public:
  ScanBuffer(mkv::Source& src, std::uint64_t start, std::uint64_t end, std::size_t capacity)
      : src_(src), pos_(start), end_(end), buf_(capacity) {}
  // Up to n bytes (at most the capacity) from the position on; fewer only
  // at the end.
  base::Result<base::ByteView> Peek(std::size_t n);
  void Skip(std::uint64_t n) { pos_ = n > end_ - pos_ ? end_ : pos_ + n; }
  std::uint64_t Pos() const { return pos_; }
  std::uint64_t Left() const { return end_ - pos_; }

 private:
  mkv::Source& src_;
  std::uint64_t pos_;
  std::uint64_t end_;
  base::Bytes buf_;
  std::uint64_t buf_at_ = 0;  // file offset of buf_[0]
  std::size_t buf_len_ = 0;
};

// Where the audio starts behind an ID3v2 tag (0 without one); `footer`
// counts the tag's footer too.
base::Result<std::uint64_t> id3Skip(mkv::Source& src, bool footer);

// A FLAC frame header on at most 16 bytes: its first sample and block size.
struct FLACFrameHeader {
  std::uint64_t FirstSample = 0;
  std::uint32_t BlockSize = 0;
};
std::optional<FLACFrameHeader> parseFLACFrameHeader(base::ByteView b, bool fixed,
                                                    std::uint32_t block);

class FLACReader final : public mkv::PacketReader {
 public:
  struct Frame {
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;  // bytes, checked when read
    std::uint64_t Sample = 0;
  };
  base::Result<std::optional<mkv::Packet>> Next() override;
  base::Result<std::uint64_t> Seek(std::uint64_t position) override;

  SoundTrack Info;
  std::uint64_t Length = 0;  // microseconds

 private:
  friend base::Result<std::unique_ptr<FLACReader>> openFLAC(mkv::Source&, std::uint64_t);
  explicit FLACReader(mkv::Source& src) : src_(src) {}
  mkv::Source& src_;
  std::vector<Frame> frames_;
  std::uint32_t rate_ = 0;
  std::size_t index_ = 0;
};
base::Result<std::unique_ptr<FLACReader>> openFLAC(mkv::Source& src, std::uint64_t size);

class MP3Reader final : public mkv::PacketReader {
 public:
  struct Frame {
    std::uint64_t Offset = 0;
    std::uint32_t Size = 0;
    std::uint64_t At = 0;  // microseconds
  };
  base::Result<std::optional<mkv::Packet>> Next() override;
  base::Result<std::uint64_t> Seek(std::uint64_t position) override;

  SoundTrack Info;
  std::uint64_t Length = 0;

 private:
  friend base::Result<std::unique_ptr<MP3Reader>> openMP3(mkv::Source&, std::uint64_t);
  explicit MP3Reader(mkv::Source& src) : src_(src) {}
  mkv::Source& src_;
  std::vector<Frame> frames_;
  std::uint32_t rate_ = 0;
  std::size_t index_ = 0;
};
base::Result<std::unique_ptr<MP3Reader>> openMP3(mkv::Source& src, std::uint64_t size);

// Every page of the chosen stream after its headers is indexed. Pages with
// a granule position of -1 (no packet ends on them) are neither seek
// points nor time anchors, but are read so that a packet spanning them
// comes out whole.
class OggReader final : public mkv::PacketReader {
 public:
  struct Page {
    std::uint64_t Offset = 0;
    std::int64_t Granule = 0;
    std::uint64_t Start = 0;  // microseconds
    bool Continued = false;
    bool Anchor = false;  // granule position known
  };
  base::Result<std::optional<mkv::Packet>> Next() override;
  base::Result<std::uint64_t> Seek(std::uint64_t position) override;

  SoundTrack Info;
  std::uint64_t Length = 0;

 private:
  friend base::Result<std::unique_ptr<OggReader>> openOgg(mkv::Source&, std::uint64_t);
  explicit OggReader(mkv::Source& src) : src_(src) {}
  base::Status readPage(const Page& page);

  mkv::Source& src_;
  std::uint64_t size_ = 0;
  std::uint32_t serial_ = 0;
  std::vector<Page> pages_;
  std::vector<std::size_t> anchors_;  // indices into pages_
  std::uint64_t skip_ = 0;            // Opus pre-skip, samples
  std::size_t page_ = 0;
  std::deque<mkv::Packet> packets_;
  base::Bytes partial_;
  bool drop_ = false;
};
base::Result<std::unique_ptr<OggReader>> openOgg(mkv::Source& src, std::uint64_t size);

}  // namespace quarn::presentation
