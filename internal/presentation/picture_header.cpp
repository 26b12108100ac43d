/*
 * Finds the format and size of a picture by pulling bytes in order through a ReadFunc, without
 * seeking or decoding. ReadPictureHeader takes two bytes to choose between readPNG and readJPEG,
 * and both go on from there with the same HeaderInput. Input that matches neither signature is
 * reported as unknown; once a format is recognised, broken data is invalid. The overload for bytes
 * in memory wraps them in a ReadFunc, so both entries run the same parser.
 */
#include "internal/presentation/picture_header.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quarn::presentation {

namespace {

// Buffers nothing, so no byte beyond those asked for is taken from the source. It refers to the
// caller's ReadFunc, which must outlive it.
class HeaderInput {
 public:
  explicit HeaderInput(const ReadFunc& read) : read_(read) {}

  // Exactly buf.size() bytes; ErrInvalidPicture when the picture ends first.
  base::Status Full(std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so the rest is requested until the buffer is
    // full.
    while (done < buf.size()) {
      QUARN_ASSIGN_OR_RETURN(const std::size_t n, read_(buf.subspan(done)));
      if (n == 0) return base::Fail(ErrInvalidPicture);
      done += n;
    }
    return base::Ok();
  }
  base::Result<std::uint8_t> Byte() {
    std::uint8_t b = 0;
    QUARN_RETURN_IF_ERROR(Full(std::span(&b, 1)));
    return b;
  }
  // A ReadFunc cannot seek, so skipped bytes are read and thrown away. The longest JPEG segment,
  // 65533 bytes after its length, takes 128 steps.
  base::Status Skip(std::size_t n) {
    std::array<std::uint8_t, 512> scratch{};
    while (n > 0) {
      const std::size_t step = std::min(n, scratch.size());
      QUARN_RETURN_IF_ERROR(Full(std::span(scratch.data(), step)));
      n -= step;
    }
    return base::Ok();
  }

 private:
  const ReadFunc& read_;
};

// Each byte is widened to unsigned before its shift; a plain byte would become a signed int, and a
// high first byte would overflow it.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint16_t{p[0]} << 8 | p[1]);
}

// The CRC-32 that PNG uses, low bit first. The table is built on the first call and then shared.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  static const auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (std::uint8_t b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

// Palette pictures (3) stop at 8 bits a sample, greyscale (0) goes to 16, and the colour types
// with several channels take 8 or 16.
bool pngDepthFits(std::uint8_t depth, std::uint8_t colour) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// After the 2 signature bytes: IHDR must be the first chunk.
base::Result<PictureHeader> readPNG(HeaderInput& in) {
  // The rest of the signature, then the chunk's length, type, 13 data bytes and CRC. Input that
  // ends within these 31 bytes is invalid.
  std::array<std::uint8_t, 6 + 4 + 4 + 13 + 4> b{};
  QUARN_RETURN_IF_ERROR(in.Full(b));
  static constexpr std::uint8_t kRest[] = {0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(b.data(), kRest, 6) != 0) return base::Fail(ErrUnknownPicture);
  const std::uint8_t* chunk = b.data() + 6;
  if (be32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) {
    return base::Fail(ErrInvalidPicture);
  }
  const std::uint8_t* ihdr = chunk + 8;
  // The CRC covers the type and the data, 4 + 13 = 17 bytes, but not the length before them.
  if (crc32(std::span(chunk + 4, 17)) != be32(ihdr + 13)) return base::Fail(ErrInvalidPicture);
  PictureHeader h{"png", be32(ihdr), be32(ihdr + 4)};
  // Sizes are positive 31-bit numbers; depth, colour and methods must agree.
  if (h.Width == 0 || h.Height == 0 || h.Width > 0x7FFFFFFFU || h.Height > 0x7FFFFFFFU ||
      !pngDepthFits(ihdr[8], ihdr[9]) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) {
    return base::Fail(ErrInvalidPicture);
  }
  return h;
}

// After the SOI marker: walks the markers to the first frame header.
base::Result<PictureHeader> readJPEG(HeaderInput& in) {
  for (;;) {
    // Anything up to a 0xFF is junk some encoders leave; 0xFF repeats as fill.
    QUARN_ASSIGN_OR_RETURN(std::uint8_t marker, in.Byte());
    while (marker != 0xFF) {
      QUARN_ASSIGN_OR_RETURN(marker, in.Byte());
    }
    while (marker == 0xFF) {
      QUARN_ASSIGN_OR_RETURN(marker, in.Byte());
    }
    // A stuffed zero, restarts, TEM and a repeated SOI stand alone.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // The end of the image before any frame header leaves no size to report.
    if (marker == 0xD9) return base::Fail(ErrInvalidPicture);
    std::array<std::uint8_t, 2> len{};
    QUARN_RETURN_IF_ERROR(in.Full(len));
    // The length counts its own two bytes: 4 means two more to skip, and less than 2 would make n
    // - 2 wrap around.
    const std::uint16_t n = be16(len.data());
    if (n < 2) return base::Fail(ErrInvalidPicture);
    // C4, C8 and CC lie among the frame markers but do not start a frame, so they are skipped like
    // other segments.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frame) {
      QUARN_RETURN_IF_ERROR(in.Skip(n - 2U));
      continue;
    }
    // Baseline, extended and progressive Huffman coding with 8-bit samples
    // is what decoders everywhere take.
    if (marker > 0xC2) return base::Fail(ErrUnsupportedPicture);
    std::array<std::uint8_t, 6> sof{};
    // Checked before reading, so the fixed fields cannot run past the end of their segment.
    if (n < 2 + sof.size()) return base::Fail(ErrInvalidPicture);
    QUARN_RETURN_IF_ERROR(in.Full(sof));
    const std::uint8_t components = sof[5];
    if (components != 1 && components != 3 && components != 4) {
      return base::Fail(ErrUnsupportedPicture);
    }
    // Three bytes follow for each component, so a frame with three has a length of 2 + 6 + 9 = 17.
    if (n != 2 + sof.size() + 3U * components) return base::Fail(ErrInvalidPicture);
    if (sof[0] != 8) return base::Fail(ErrUnsupportedPicture);
    // Height comes before width in the frame header. A zero side is passed on here and refused by
    // pictureFits.
    return PictureHeader{"jpeg", be16(sof.data() + 3), be16(sof.data() + 1)};
  }
}

}  // namespace

base::Result<PictureHeader> ReadPictureHeader(const ReadFunc& read) {
  HeaderInput in(read);
  std::array<std::uint8_t, 2> start{};
  auto st = in.Full(start);
  if (!st) {
    // Input too short for a signature has no known format; an error of the source itself is kept.
    return base::Fail(base::Is(st.error(), ErrInvalidPicture) ? ErrUnknownPicture : st.error());
  }
  if (start[0] == 0x89 && start[1] == 0x50) return readPNG(in);
  if (start[0] == 0xFF && start[1] == 0xD8) return readJPEG(in);
  return base::Fail(ErrUnknownPicture);
}

base::Result<PictureHeader> ReadPictureHeader(base::ByteView data) {
  // Advances this function's own view of the data, so each call continues where the last one
  // stopped, and an empty view reads as the end.
  const ReadFunc read = [&data](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    const std::size_t n = std::min(buf.size(), data.size());
    if (n > 0) std::memcpy(buf.data(), data.data(), n);
    data = data.subspan(n);
    return n;
  };
  return ReadPictureHeader(read);
}

}  // namespace quarn::presentation
