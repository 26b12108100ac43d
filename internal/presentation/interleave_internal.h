// The stream interleavers: a container's packets in sending order, with
// sound sent 400 ms ahead of its presentation time. `Interleaved` reads one
// reader that yields both video and sound (Matroska); `Paired` reads a video
// reader and a separate sound reader (MP4). Each belongs to the thread that
// plays its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/mkv/video.h"

namespace quarn::presentation {

// How far ahead of its presentation time a sound packet leaves.
inline constexpr std::uint64_t kSoundLeadMicros = 400000;
// Read-ahead of Interleaved: enough video packets to find the earliest due
// among the next ones, and a bound on the whole queue.
inline constexpr std::size_t kInterleaveVideoAhead = 8;
inline constexpr std::size_t kInterleaveMaxQueued = 512;

// The packet's send time with the sound lead: AtMicros - 400000, at least 0.
void leadSoundPacket(mkv::Packet& p);

class Interleaved final : public mkv::PacketReader {
 public:
  // `sounds`: the file has a sound track worth waiting for.
  Interleaved(std::unique_ptr<mkv::PacketReader> source, bool sounds)
      : src_(std::move(source)), sounds_(sounds) {}
  base::Result<std::optional<mkv::Packet>> Next() override;
  base::Result<std::uint64_t> Seek(std::uint64_t position) override;

 private:
  std::unique_ptr<mkv::PacketReader> src_;
  bool sounds_;
  std::deque<mkv::Packet> video_;
  std::deque<mkv::Packet> sound_;
  bool eof_ = false;
};

class Paired final : public mkv::PacketReader {
 public:
  Paired(std::unique_ptr<mkv::PacketReader> video, std::unique_ptr<mkv::PacketReader> sound)
      : video_(std::move(video)), sound_(std::move(sound)) {}
  // A sound reader's error only ends the sound.
  base::Result<std::optional<mkv::Packet>> Next() override;
  // Seeks the sound to where the video landed; a failed sound seek is the
  // error.
  base::Result<std::uint64_t> Seek(std::uint64_t position) override;

 private:
  std::unique_ptr<mkv::PacketReader> video_;
  std::unique_ptr<mkv::PacketReader> sound_;
  std::optional<mkv::Packet> v_;
  std::optional<mkv::Packet> s_;
  bool v_end_ = false;
  bool s_end_ = false;
};

}  // namespace quarn::presentation
