// The image codecs under tiles: PNG through libpng, JPEG through TurboJPEG.
// Pixels on our side are always 4 bytes: blue, green, red, ignored (255 on
// output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <turbojpeg.h>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::exact::codec {

// A view of blue, green, red, ignored pixels.
struct Image {
  const std::uint8_t* Pix = nullptr;  // top-left pixel
  int Stride = 0;                     // bytes a row
  int Width = 0;
  int Height = 0;
};

// A TurboJPEG instance, kept to be reused.
class JpegHandle {
 public:
  explicit JpegHandle(bool compress) : compress_(compress) {}
  ~JpegHandle();
  JpegHandle(const JpegHandle&) = delete;
  JpegHandle& operator=(const JpegHandle&) = delete;
  // The instance, made on first use; nullptr when TurboJPEG cannot make one.
  tjhandle Get();
  // Destroys the instance after a failed call: TurboJPEG may leave it in a
  // state that spoils the next image, so the next Get makes a fresh one.
  void Discard();

 private:
  bool compress_;
  tjhandle h_ = nullptr;
};

// 8-bit truecolour without alpha (colour type 2) at the fastest compression.
// `out` is replaced.
base::Status EncodePNG(const Image& img, base::Bytes& out);
// As EncodePNG, but stops as soon as the PNG is known to be longer than
// `limit` bytes and then gives false, with `out` holding an unusable prefix.
// The bytes of a PNG that fits are those EncodePNG gives.
base::Result<bool> EncodePNGWithin(const Image& img, std::size_t limit, base::Bytes& out);
// Colour (YCbCr 4:2:0) JPEG at quality 80. `out` is replaced.
base::Status EncodeJPEG(JpegHandle& h, const Image& img, base::Bytes& out);

// Decode into width x height x 4 bytes (blue, green, red, 255), with the
// checks of a tile received from a peer. Memory is taken only once the
// header has shown an image of the expected size.
base::Result<base::Bytes> DecodePNG(base::ByteView data, int width, int height);
base::Result<base::Bytes> DecodeJPEG(JpegHandle& h, base::ByteView data, int width, int height);

// width x height x 4 bytes, or an error when that cannot be had.
base::Result<base::Bytes> AllocatePixels(int width, int height);

// Where a decoder puts the pixels: the caller's buffer of exactly
// width x height x 4 bytes (written over, never cleared first), or a new
// one taken once the header has passed its checks.
class PixelTarget {
 public:
  explicit PixelTarget(std::span<std::uint8_t> given) : given_(given) {}
  explicit PixelTarget(base::Bytes& owned) : owned_(&owned) {}
  // The first byte of width x height x 4 bytes to write.
  base::Result<std::uint8_t*> Get(int width, int height);

 private:
  std::span<std::uint8_t> given_;
  base::Bytes* owned_ = nullptr;
};

base::Status DecodePNG(base::ByteView data, int width, int height, PixelTarget target);
base::Status DecodeJPEG(JpegHandle& h, base::ByteView data, int width, int height,
                        PixelTarget target);

}  // namespace quarn::exact::codec
