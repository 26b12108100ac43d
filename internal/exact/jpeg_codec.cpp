// JPEG through TurboJPEG.

#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <utility>

#include "internal/exact/codec.h"
#include "internal/exact/decode.h"

namespace quarn::exact::codec {

namespace {

constexpr int kQuality = 80;

// Huffman coding spends at least one bit on every 8 x 8 block of a component
// in each of its scans, and a component covers at least a sixteenth of the
// image (sampling factors go up to 4), so a Huffman JPEG of w x h pixels
// needs w * h / 8192 bytes. Shorter data is refused before the pixels get
// memory. Arithmetic coding has no such floor.
constexpr std::uint64_t kHuffmanPixelsPerByte = 8192;

// Whether the first frame header before the scans says arithmetic coding
// (SOF9 to SOF15). False when none is found: the bound is then not used.
bool arithmetic(base::ByteView data) {
  std::size_t i = 2;  // after SOI
  while (i + 4 <= data.size() && data[i] == 0xff) {
    const std::uint8_t marker = data[i + 1];
    if (marker == 0xff) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
      i += 2;
      continue;
    }
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      return marker >= 0xc9;
    }
    if (marker == 0xda) return false;  // a scan before any frame header
    i += 2 + ((std::size_t{data[i + 2]} << 8) | data[i + 3]);
  }
  return false;
}

bool tooShortForHuffman(base::ByteView data, int width, int height) {
  if (arithmetic(data)) return false;
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  return data.size() < pixels / kHuffmanPixelsPerByte;
}

base::Error jpegError(tjhandle h) { return base::Error(std::string("jpeg: ") + tjGetErrorStr2(h)); }

}  // namespace

JpegHandle::~JpegHandle() {
  if (h_ != nullptr) tjDestroy(h_);
}

void JpegHandle::Discard() {
  if (h_ != nullptr) tjDestroy(h_);
  h_ = nullptr;
}

tjhandle JpegHandle::Get() {
  if (h_ == nullptr) h_ = compress_ ? tjInitCompress() : tjInitDecompress();
  return h_;
}

base::Status EncodeJPEG(JpegHandle& h, const Image& img, base::Bytes& out) {
  tjhandle t = h.Get();
  if (t == nullptr) return base::Fail("jpeg: the encoder cannot start");
  const unsigned long capacity = tjBufSize(img.Width, img.Height, TJSAMP_420);
  if (capacity == static_cast<unsigned long>(-1)) return base::Fail(jpegError(t));
  out.resize(capacity);
  unsigned char* buf = out.data();
  unsigned long size = capacity;
  // The buffer holds the worst case, so TurboJPEG never has to grow it.
  if (tjCompress2(t, img.Pix, img.Width, img.Stride, img.Height, TJPF_BGRX, &buf, &size, TJSAMP_420,
                  kQuality, TJFLAG_NOREALLOC) != 0) {
    out.clear();
    base::Error err = jpegError(t);
    h.Discard();
    return base::Fail(err);
  }
  out.resize(size);
  return base::Ok();
}

base::Result<base::Bytes> DecodeJPEG(JpegHandle& h, base::ByteView data, int width, int height) {
  base::Bytes out;
  QUARN_RETURN_IF_ERROR(DecodeJPEG(h, data, width, height, PixelTarget(out)));
  return out;
}

base::Status DecodeJPEG(JpegHandle& h, base::ByteView data, int width, int height,
                        PixelTarget target) {
  tjhandle t = h.Get();
  if (t == nullptr) return base::Fail("jpeg: the decoder cannot start");
  int w = 0, ht = 0, subsamp = 0, colourspace = 0;
  if (tjDecompressHeader3(t, data.data(), data.size(), &w, &ht, &subsamp, &colourspace) != 0) {
    base::Error err = jpegError(t);
    h.Discard();
    return base::Fail(err);
  }
  // Every refusal from here on drops the instance too: it has read this
  // tile's header, and nothing of that may reach the next tile.
  const auto refuse = [&h](base::Error err) -> base::Status {
    h.Discard();
    return base::Fail(std::move(err));
  };
  if (w != width || ht != height) return refuse(ErrTileSize);
  if (tooShortForHuffman(data, width, height)) return refuse(ErrTileData);
  auto pixels = target.Get(width, height);
  if (!pixels) return refuse(pixels.error());
  std::uint8_t* const out = *pixels;
  // TurboJPEG turns CMYK into nothing else; such a tile is still decoded
  // whole, so that damaged data reports as damage, and refused below.
  const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  // A warning means damaged data: stop at once and treat it as the error it is.
  if (tjDecompress2(t, data.data(), data.size(), out, width, width * 4, height,
                    cmyk ? TJPF_CMYK : TJPF_BGRA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    base::Error err = jpegError(t);
    h.Discard();
    return base::Fail(err);
  }
  // A decoder keeps the tables of the last image it read and lends them to
  // an image that leaves its own out: a tile would then decode as the tiles
  // before it (even another session's) allow. Each tile gets a fresh one.
  h.Discard();
  // BGRA output has 255 in every fourth byte: TurboJPEG guarantees it.
  if (colourspace != TJCS_YCbCr) return base::Fail(ErrPhotoNotColour);
  return base::Ok();
}

}  // namespace quarn::exact::codec
