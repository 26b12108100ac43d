/*
 * Turns sample counts into times and gives readers a forward buffered view of a source, along with
 * the offset of the audio behind an ID3v2 tag.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/presentation/sound_readers_internal.h"

namespace quarn::presentation {

__extension__ using SoundU128 = unsigned __int128;

std::uint64_t scaleTime(std::uint64_t n, std::uint64_t num, std::uint64_t den) {
  if (den == 0) return std::numeric_limits<std::uint64_t>::max();
  // The product of two 64-bit values fits in 128 bits, so only the quotient can be too large.
  const SoundU128 v = SoundU128{n} * num / den;
  if (v > std::numeric_limits<std::uint64_t>::max())
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

base::Result<base::ByteView> ScanBuffer::Peek(std::size_t n) {
  n = static_cast<std::size_t>(std::min<std::uint64_t>({n, buf_.size(), end_ - pos_}));
  // Refills from the current position and overwrites the buffer, so a view from an earlier Peek no
  // longer holds.
  if (pos_ < buf_at_ || pos_ + n > buf_at_ + buf_len_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), end_ - pos_));
    QUARN_ASSIGN_OR_RETURN(buf_len_, src_.ReadAt(std::span(buf_.data(), want), pos_));
    buf_at_ = pos_;
    n = std::min(n, buf_len_);
  }
  return base::ByteView(buf_.data() + (pos_ - buf_at_), n);
}

base::Result<std::uint64_t> id3Skip(mkv::Source& src, bool footer) {
  std::uint8_t h[10] = {};
  QUARN_ASSIGN_OR_RETURN(const std::size_t n, src.ReadAt(h, 0));
  if (n < 10 || std::memcmp(h, "ID3", 3) != 0) return 0;
  // A synchsafe size: 7 bits a byte.
  std::uint64_t skip = 10 + (std::uint64_t{h[6] & 0x7FU} << 21 | std::uint64_t{h[7] & 0x7FU} << 14 |
                             std::uint64_t{h[8] & 0x7FU} << 7 | (h[9] & 0x7FU));
  // The tag's size field leaves out the footer's 10 bytes.
  if (footer && (h[5] & 0x10) != 0) skip += 10;
  return skip;
}

}  // namespace quarn::presentation
