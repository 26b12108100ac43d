/*
 * Reads FLAC files by way of an index. Opening takes the stream's format from its metadata, then
 * scans all the audio for frame headers and notes where each frame lies and its first sample. Next
 * reads one indexed frame at a time as a packet, and Seek only moves the position in the index
 * that Next reads from.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "internal/presentation/sound_readers_internal.h"

namespace quarn::presentation {

namespace {

constexpr std::size_t kFLACScanBuffer = 0x40000;
constexpr std::size_t kFLACResync = 65536;
// Metadata blocks read before the audio: a real file has a handful, and a
// file of millions of empty ones would take minutes to open.
constexpr int kFLACMaxMetadataBlocks = 65536;

// CRC-8 with polynomial 0x07, starting at 0, highest bit first: the single byte 0x01 gives 0x07.
std::uint8_t crc8(base::ByteView data) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

}  // namespace

// Reads a header at the start of b, which may run on past it. The longest takes 16 bytes: 4 fixed,
// 7 for the number, 2 for the size, 2 for the rate and the checksum.
std::optional<FLACFrameHeader> parseFLACFrameHeader(base::ByteView b, bool fixed,
                                                    std::uint32_t block) {
  if (b.size() < 5 || b[0] != 0xFF || (b[1] != 0xF8 && b[1] != 0xF9)) return std::nullopt;
  const unsigned size_code = b[2] >> 4;
  const unsigned rate_code = b[2] & 15U;
  const unsigned sample_size = (b[3] >> 1) & 7U;
  if ((b[3] & 1) != 0 || size_code == 0 || rate_code == 15 || (b[3] >> 4) >= 11 ||
      sample_size == 3 || sample_size == 7) {
    return std::nullopt;
  }
  // The coded number: UTF-8 widened to 7 bytes and 36 bits.
  std::size_t i = 4;
  const std::uint8_t first = b[i++];
  std::uint64_t number = 0;
  int more = 0;
  if (first < 0x80) {
    number = first;
  } else if (first == 0xFE) {
    // This lead byte carries no bits of the number; all 36 come from the six bytes after it.
    more = 6;
  } else {
    int ones = 0;
    while (ones < 8 && (first & (0x80 >> ones)) != 0) ++ones;
    // A single leading one marks a continuation byte, which cannot begin a number. For 0xC4 0x80
    // there are two ones, so one byte follows, and 4 << 6 gives 256.
    if (ones < 2 || ones > 6) return std::nullopt;
    more = ones - 1;
    number = first & (0x7FU >> ones);
  }
  for (int k = 0; k < more; ++k) {
    if (i >= b.size() || (b[i] & 0xC0) != 0x80) return std::nullopt;
    number = number << 6 | (b[i++] & 0x3FU);
  }
  std::uint32_t size = 0;
  if (size_code == 1) {
    size = 192;
  } else if (size_code <= 5) {
    // Codes 2 to 5 give 576, 1152, 2304 and 4608; codes 8 to 15 below give 256 doubling up to
    // 32768. Codes 6 and 7 store the size less one in extra bytes.
    size = 576U << (size_code - 2);
  } else if (size_code == 6) {
    if (i >= b.size()) return std::nullopt;
    size = b[i++] + 1U;
  } else if (size_code == 7) {
    if (i + 1 >= b.size()) return std::nullopt;
    size = (std::uint32_t{b[i]} << 8 | b[i + 1]) + 1U;
    i += 2;
  } else {
    size = 256U << (size_code - 8);
  }
  // The rate itself is not needed, but its bytes must be stepped over to find the checksum.
  if (rate_code == 12) i += 1;
  if (rate_code == 13 || rate_code == 14) i += 2;
  // The checksum covers the whole header before it; the bound test comes first and also catches a
  // header cut short.
  if (i >= b.size() || crc8(b.first(i)) != b[i]) return std::nullopt;
  FLACFrameHeader h;
  h.BlockSize = size;
  if ((b[1] & 1) != 0) {
    h.FirstSample = number;
  } else {
    // Here the number counts frames, not samples. The stream's block size is used because the last
    // frame may be shorter: frame 10 of 4096 starts at 40960 even if it holds only 1000 samples.
    h.FirstSample = number * (fixed && block != 0 ? block : size);
  }
  return h;
}

base::Result<std::unique_ptr<FLACReader>> openFLAC(mkv::Source& src, std::uint64_t size) {
  QUARN_ASSIGN_OR_RETURN(std::uint64_t pos, id3Skip(src, false));
  std::uint8_t magic[4] = {};
  // Testing pos against size first keeps the unsigned subtraction from wrapping.
  if (pos > size || size - pos < 4 || !mkv::ReadFullAt(src, magic, pos) ||
      std::memcmp(magic, "fLaC", 4) != 0) {
    return base::Fail(ErrChooseFLAC);
  }
  pos += 4;
  std::optional<std::array<std::uint8_t, 34>> info;
  for (int blocks = 0;; ++blocks) {
    if (blocks == kFLACMaxMetadataBlocks) return base::Fail(ErrChooseFLAC);
    std::uint8_t h[4] = {};
    if (auto st = mkv::ReadFullAt(src, h, pos); !st) {
      // A file that ends early is refused as no usable FLAC, while other read errors are passed on
      // as they are.
      return base::Fail(base::Is(st.error(), base::ErrUnexpectedEOF) ? ErrChooseFLAC : st.error());
    }
    const std::uint64_t length = std::uint64_t{h[1]} << 16 | std::uint64_t{h[2]} << 8 | h[3];
    // Type 0 is STREAMINFO, 34 bytes long; should it appear twice, the later one counts.
    if ((h[0] & 0x7F) == 0 && length == 34) {
      std::array<std::uint8_t, 34> block{};
      if (auto st = mkv::ReadFullAt(src, block, pos + 4); !st) {
        return base::Fail(base::Is(st.error(), base::ErrUnexpectedEOF) ? ErrChooseFLAC
                                                                       : st.error());
      }
      info = block;
    }
    pos += 4 + length;
    if ((h[0] & 0x80) != 0 || pos >= size) break;
  }
  if (!info) return base::Fail(ErrChooseFLAC);
  const auto& si = *info;
  // The rate is 20 bits wide: 0x0A, 0xC4 and a high nibble of 4 make 0xAC44, or 44100.
  const std::uint32_t rate = std::uint32_t{si[10]} << 12 | std::uint32_t{si[11]} << 4 | si[12] >> 4;
  if (rate == 0) return base::Fail(ErrChooseFLAC);
  const std::uint32_t min_block = std::uint32_t{si[0]} << 8 | si[1];
  const std::uint32_t max_block = std::uint32_t{si[2]} << 8 | si[3];
  const bool fixed = min_block == max_block;

  std::unique_ptr<FLACReader> r(new FLACReader(src));
  r->rate_ = rate;
  r->Info.Codec = "flac";
  r->Info.Rate = rate;
  r->Info.Channels = static_cast<std::uint8_t>(((si[12] >> 1) & 7) + 1);
  r->Info.Config.assign(si.begin(), si.end());

  // The last block's stated length may point past the end of the file, hence the clamp.
  ScanBuffer scan(src, std::min(pos, size), size, kFLACScanBuffer);
  std::uint64_t expected = 0;
  // Six bytes are the shortest header: four fixed, one for the number and the checksum.
  while (r->frames_.size() < kMaxSoundIndex && scan.Left() >= 6) {
    QUARN_ASSIGN_OR_RETURN(base::ByteView look, scan.Peek(16));
    const auto header = parseFLACFrameHeader(look, fixed, max_block);
    // A frame starts only where its header checks out and its first sample
    // follows the previous frame's last: a sync code inside a frame's data
    // does not split it.
    if (header && header->FirstSample == expected) {
      // A frame's size is known only when the next one is found; the last frame runs to the end of
      // the file.
      if (!r->frames_.empty()) r->frames_.back().Size = scan.Pos() - r->frames_.back().Offset;
      r->frames_.push_back({scan.Pos(), 0, header->FirstSample});
      scan.Skip(2);
      expected = header->FirstSample + header->BlockSize;
      continue;
    }
    QUARN_ASSIGN_OR_RETURN(look, scan.Peek(kFLACResync));
    if (look.size() < 2) {
      scan.Skip(1);
      continue;
    }
    // The search starts one byte on, so the scan always advances. It stops on a 0xFF even in the
    // window's last byte, so a header across two windows is not missed.
    const void* next = std::memchr(look.data() + 1, 0xFF, look.size() - 1);
    scan.Skip(next == nullptr ? look.size()
                              : static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(next) -
                                                           look.data()));
  }
  if (r->frames_.empty()) return base::Fail(ErrChooseFLAC);
  r->frames_.back().Size = size - r->frames_.back().Offset;
  // Taken from the end of the last frame found, not from the total that the metadata states.
  r->Length = scaleTime(expected, 1000000, rate);
  return r;
}

base::Result<std::optional<mkv::Packet>> FLACReader::Next() {
  if (index_ >= frames_.size()) return std::nullopt;
  const Frame& f = frames_[index_];
  // Checked before the buffer is sized, so a huge gap between headers does not turn into a huge
  // allocation.
  if (f.Size < 1 || f.Size > kMaxSoundPacket) return base::Fail(ErrChooseFLAC);
  mkv::Packet p;
  p.Data.resize(static_cast<std::size_t>(f.Size));
  QUARN_RETURN_IF_ERROR(mkv::ReadFullAt(src_, p.Data, f.Offset));
  // Moved only after a full read, so a failed read leaves the same frame next in line.
  ++index_;
  p.AtMicros = p.SendAtMicros = scaleTime(f.Sample, 1000000, rate_);
  p.Keyframe = p.Audio = true;
  return p;
}

base::Result<std::uint64_t> FLACReader::Seek(std::uint64_t position) {
  const std::uint64_t target = scaleTime(position, rate_, 1000000);
  const auto after = std::upper_bound(frames_.begin(), frames_.end(), target,
                                      [](std::uint64_t t, const Frame& f) { return t < f.Sample; });
  // Steps back from the first frame beyond the target to the one containing it: with frames at 0,
  // 4096 and 8192, sample 5000 gives index 1. A target past the end gives the last frame. The
  // index is never empty, since openFLAC refuses a file without frames.
  index_ = after == frames_.begin() ? 0 : static_cast<std::size_t>(after - frames_.begin()) - 1;
  return scaleTime(frames_[index_].Sample, 1000000, rate_);
}

}  // namespace quarn::presentation
