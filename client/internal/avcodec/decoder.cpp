/*
 * Turns encoded packets into pictures through a native decoder handle that each Decoder owns
 * alone. A packet goes in through Submit, then one of the Receive calls takes a frame as RGBA,
 * NV12 or an Image. The two copying paths fill buffers from a small list of spares, which callers
 * refill through Recycle, so steady playback at one picture size can avoid new allocations. After
 * Close or a move the handle is null, and every operation checks for that before touching native
 * state.
 */
#include "client/internal/avcodec/decoder.h"

#include <climits>
#include <optional>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "client/internal/avcodec/ff_error_internal.h"
#include "client/internal/avcodec/hevc_dpb_internal.h"
#include "client/internal/avcodec/limits.h"

namespace quarn::avcodec {
namespace {

// FFmpeg's software decoder for each of the session's codecs.
std::string_view softwareDecoder(std::string_view codec) {
  // These are FFmpeg decoder names, so "av1" changes on the way while the other two stay the same.
  // Anything else gives an empty name, which New reports as an unsupported codec.
  if (codec == "av1") return "libdav1d";
  if (codec == "hevc") return "hevc";
  if (codec == "h264") return "h264";
  return {};
}

// FFmpeg's name lookups return null for values they don't know, and neither a std::string nor the
// formatter may be given a null pointer.
const char* orUnknown(const char* name) { return name != nullptr ? name : "unknown"; }

}  // namespace

base::Result<Decoder> New(std::string_view codec, bool hardware) {
  if (hardware) return base::Fail("use NewHardware for hardware decoding");
  std::string name(softwareDecoder(codec));
  if (name.empty()) return base::Fail("unsupported codec");
  ZQSoft* handle = zq_soft_new(name.c_str());
  if (handle == nullptr) return base::Fail(base::Errorf("FFmpeg decoder {} unavailable", name));
  return Decoder(handle, std::move(name), false);
}

// The source is left with a null handle, so its destructor cannot free the decoder that now
// belongs here.
Decoder::Decoder(Decoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      spare_(std::move(other.spare_)),
      name_(std::move(other.name_)),
      hardware_(other.hardware_),
      widen_hevc_(other.widen_hevc_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    // Frees the decoder held so far before its pointer is overwritten. The self-check above
    // matters because Close would otherwise destroy the very handle about to be moved.
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    spare_ = std::move(other.spare_);
    name_ = std::move(other.name_);
    hardware_ = other.hardware_;
    widen_hevc_ = other.widen_hevc_;
  }
  return *this;
}

void Decoder::Close() {
  zq_soft_free(std::exchange(handle_, nullptr));
  spare_.clear();
}

void Decoder::Recycle(base::Bytes&& buffer) {
  // On this early return the buffer isn't moved from, so it stays with the caller.
  if (handle_ == nullptr || buffer.empty()) return;
  // The newest are kept: after a change of size the old ones go first.
  if (spare_.size() >= kSpareBuffers) spare_.erase(spare_.begin());
  spare_.push_back(std::move(buffer));
}

base::Bytes Decoder::takeBuffer(std::size_t n, std::size_t room) {
  // A spare of the same size is filled as it is: every byte gets overwritten.
  for (std::size_t i = 0; i < spare_.size(); ++i) {
    if (spare_[i].size() == n) {
      base::Bytes b = std::move(spare_[i]);
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
      // A spare may come back without enough capacity behind its pixels; reserve then reallocates
      // but leaves the size at n.
      if (b.capacity() < n + room) b.reserve(n + room);
      return b;
    }
  }
  base::Bytes b;
  // Reserving first lets resize work within one allocation; the other way round, the extra room
  // could force a second one.
  b.reserve(n + room);
  b.resize(n);
  return b;
}

base::Status Decoder::Submit(base::ByteView packet, std::int64_t pts) {
  if (handle_ == nullptr) return base::Fail(ErrDecoderClosed);
  if (packet.empty() || packet.size() > kMaxPacketBytes) {
    return base::Fail("invalid packet length");
  }
  // Declared out here because data may point into it and must stay valid until the packet has been
  // sent.
  std::optional<base::Bytes> wide;
  if (widen_hevc_) wide = widenHEVCPacket(packet);
  base::ByteView data = wide ? base::ByteView(*wide) : packet;
  // Widening adds a few bytes at most; keep the count within the C layer's range.
  if (data.size() > INT32_MAX) return base::Fail("invalid packet length");
  int rc = zq_soft_send(handle_, data.data(), static_cast<std::int32_t>(data.size()), pts);
  if (rc < 0) return base::Fail(ffError("decode packet", rc));
  return base::Ok();
}

base::Result<RGBAFrame> Decoder::ReceiveRGBA() {
  if (handle_ == nullptr) return base::Fail(ErrDecoderClosed);
  std::int32_t w = 0, h = 0;
  std::int64_t pts = 0;
  int rc = zq_soft_receive(handle_, &w, &h, &pts);
  if (rc < 0) return base::Fail(ffError("receive frame", rc));
  // Checked before the size is used for the stride and the allocation, since the stream decides
  // it.
  if (!PictureFits(w, h)) return base::Fail("decoded dimensions exceed bounds");
  RGBAFrame out;
  out.PTS = pts;
  out.Image.Width = w;
  out.Image.Height = h;
  out.Image.Stride = 4 * w;
  // The picture keeps its exact size; the converter's overhang past the last
  // row lands in the buffer's spare capacity instead of the next allocation.
  out.Image.Pix = takeBuffer(
      static_cast<std::size_t>(out.Image.Stride) * static_cast<std::size_t>(h), ZQ_RGBA_SLACK);
  // Converts the frame that zq_soft_receive has just left in the handle. The capacity is passed,
  // not the size, so that the slack counts as writable: at 1920 x 1080 the stride is 7680 and the
  // picture 8,294,400 bytes, with at least ZQ_RGBA_SLACK more behind.
  rc = zq_soft_rgba(handle_, out.Image.Pix.data(), out.Image.Stride,
                    static_cast<std::int64_t>(out.Image.Pix.capacity()));
  if (rc < 0) {
    // The buffer holds no usable picture but is still good memory, so it goes back to the spares.
    Recycle(std::move(out.Image.Pix));
    return base::Fail(ffError("convert RGBA", rc));
  }
  return out;
}

base::Result<NV12Frame> Decoder::ReceiveNV12() {
  if (handle_ == nullptr) return base::Fail(ErrDecoderClosed);
  std::int32_t w = 0, h = 0;
  std::int64_t pts = 0;
  int rc = zq_soft_receive(handle_, &w, &h, &pts);
  if (rc < 0) return base::Fail(ffError("receive frame", rc));
  // NV12 has one U, V pair for each 2 x 2 block of pixels, hence the stricter check for even
  // sides. A 1920 x 1080 frame takes 2,073,600 luma and 1,036,800 chroma bytes.
  if (!EvenPictureFits(w, h)) return base::Fail("invalid NV12 dimensions");
  NV12Frame out{takeBuffer(NV12Size(w, h)), w, h, pts};
  rc = zq_soft_nv12(handle_, out.Data.data());
  if (rc < 0) {
    Recycle(std::move(out.Data));
    return base::Fail(ffError("copy NV12", rc));
  }
  return out;
}

base::Result<Image> Decoder::ReceiveImage() {
  if (handle_ == nullptr) return base::Fail(ErrDecoderClosed);
  std::int32_t w = 0, h = 0, hardware = 0;
  std::int64_t pts = 0;
  ZQImage* img = zq_image_receive(handle_, &w, &h, &pts, &hardware);
  // A null pointer carries no error code, so the reason is fetched from the handle separately.
  if (img == nullptr) return base::Fail(ffError("receive image", zq_image_error(handle_)));
  if (!EvenPictureFits(w, h)) {
    // No Image owns the native picture yet, so rejecting it means freeing it by hand.
    zq_image_free(img);
    return base::Fail("invalid decoded image dimensions");
  }
  return Image(img, w, h, pts, hardware != 0);
}

std::string Decoder::Profile() const {
  if (handle_ == nullptr) return "unknown";
  return orUnknown(zq_soft_profile(handle_));
}

std::string Decoder::Colour(bool decoded) const {
  if (handle_ == nullptr) return {};
  std::int32_t primaries = 0, transfer = 0, matrix = 0, range = 0;
  zq_soft_colours(handle_, &primaries, &transfer, &matrix, &range, decoded ? 1 : 0);
  return fmt::format(
      "primaries={} transfer={} matrix={} range={}",
      orUnknown(av_color_primaries_name(static_cast<AVColorPrimaries>(primaries))),
      orUnknown(av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(transfer))),
      orUnknown(av_color_space_name(static_cast<AVColorSpace>(matrix))),
      orUnknown(av_color_range_name(static_cast<AVColorRange>(range))));
}

}  // namespace quarn::avcodec
