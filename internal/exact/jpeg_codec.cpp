// JPEG through TurboJPEG.

#include <turbojpeg.h>

#include <string>

#include "internal/exact/codec.h"
#include "internal/exact/decode.h"

namespace quarn::exact::codec {

namespace {

constexpr int kQuality = 80;

base::Error jpegError(tjhandle h) { return base::Error(std::string("jpeg: ") + tjGetErrorStr2(h)); }

}  // namespace

JpegHandle::~JpegHandle() {
  if (h_ != nullptr) tjDestroy(h_);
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
    return base::Fail(jpegError(t));
  }
  out.resize(size);
  return base::Ok();
}

base::Result<base::Bytes> DecodeJPEG(JpegHandle& h, base::ByteView data, int width, int height) {
  tjhandle t = h.Get();
  if (t == nullptr) return base::Fail("jpeg: the decoder cannot start");
  int w = 0, ht = 0, subsamp = 0, colourspace = 0;
  if (tjDecompressHeader3(t, data.data(), data.size(), &w, &ht, &subsamp, &colourspace) != 0) {
    return base::Fail(jpegError(t));
  }
  if (w != width || ht != height) return base::Fail(ErrTileSize);
  QUARN_ASSIGN_OR_RETURN(base::Bytes out, AllocatePixels(width, height));
  // TurboJPEG turns CMYK into nothing else; such a tile is still decoded
  // whole, so that damaged data reports as damage, and refused below.
  const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  // A warning means damaged data: stop at once and treat it as the error it is.
  if (tjDecompress2(t, data.data(), data.size(), out.data(), width, width * 4, height,
                    cmyk ? TJPF_CMYK : TJPF_BGRA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return base::Fail(jpegError(t));
  }
  if (colourspace != TJCS_YCbCr) return base::Fail(ErrPhotoNotColour);
  // TurboJPEG fills the fourth byte with 255 already; make it a promise.
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  return out;
}

}  // namespace quarn::exact::codec
