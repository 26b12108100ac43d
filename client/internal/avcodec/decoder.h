// Video decoders for a session's streams: software decoding through FFmpeg
// ("libdav1d" for AV1, "hevc", "h264") and VAAPI decoding on a DRM render
// node, read back as RGBA images, NV12 bytes or reference-counted Images.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/avcodec/image.h"
#include "client/internal/avcodec/zq_soft.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::avcodec {

inline const base::Error ErrDecoderClosed{"decoder closed"};

// A picture with 4 bytes per pixel (red, green, blue, 255), rows packed:
// stride is 4 x width.
struct RGBAImage {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  base::Bytes Pix;
};

struct RGBAFrame {
  RGBAImage Image;
  std::int64_t PTS = 0;
};

// width x height luma bytes, then height/2 rows of interleaved (U, V) pairs.
struct NV12Frame {
  base::Bytes Data;
  int Width = 0;
  int Height = 0;
  std::int64_t PTS = 0;
};

// How NewHardware finds and opens render nodes; tests replace both.
struct RenderNodes {
  // Paths of the render nodes in lexical order; empty when there are none.
  std::function<std::vector<std::string>()> List;
  // A VAAPI decoder by FFmpeg decoder name on one node, or null.
  std::function<ZQSoft*(const char* decoder, const char* node)> Open;
};

// The machine's /dev/dri/renderD* nodes opened with zq_hardware_new.
const RenderNodes& SystemRenderNodes();

class Decoder;

// Opens a software decoder for "av1", "hevc" or "h264".
base::Result<Decoder> New(std::string_view codec, bool hardware = false);
// Opens a VAAPI decoder, trying the preferred render node first when it is one
// of the machine's render nodes, then the others in lexical order.
base::Result<Decoder> NewHardware(std::string_view codec, std::string_view preferred = {});
base::Result<Decoder> NewHardware(const RenderNodes& nodes, std::string_view codec,
                                  std::string_view preferred = {});

// One decoder per video stream. It belongs to one thread at a time; Close
// must not run at the same time as another operation.
class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  ~Decoder() { Close(); }

  // "h264", "hevc", "libdav1d", or "hevc (VAAPI · /dev/dri/renderD128)".
  const std::string& Name() const { return name_; }
  bool Hardware() const { return hardware_; }
  // When set, every packet passes through WidenHEVCBuffer before decoding.
  bool WidenHEVC() const { return widen_hevc_; }
  void SetWidenHEVC(bool on) { widen_hevc_ = on; }

  // Sends one encoded packet with its presentation time in microseconds.
  base::Status Submit(base::ByteView packet, std::int64_t pts);
  // The next decoded frame converted to RGBA (software decoders).
  base::Result<RGBAFrame> ReceiveRGBA();
  // The next decoded frame copied to NV12 (software decoders).
  base::Result<NV12Frame> ReceiveNV12();
  // The next decoded frame as an Image, without copying pixels.
  base::Result<Image> ReceiveImage();
  // Gives the pixels of a frame the caller is done with (an RGBAImage's Pix,
  // an NV12Frame's Data) back to the decoder, which fills such a buffer with
  // a later frame instead of taking and clearing new memory. At most
  // kSpareBuffers are kept; a frame the caller still holds is never touched.
  void Recycle(base::Bytes&& buffer);
  static constexpr std::size_t kSpareBuffers = 3;

  // FFmpeg's name of the stream's profile; "unknown" when none or closed.
  std::string Profile() const;
  // "primaries=… transfer=… matrix=… range=…" of the stream's signalling, or
  // of the last received frame when decoded is true; empty when closed.
  std::string Colour(bool decoded) const;

  // Frees the native decoder; closing again does nothing.
  void Close();

 private:
  Decoder(ZQSoft* handle, std::string name, bool hardware)
      : handle_(handle), name_(std::move(name)), hardware_(hardware) {}
  friend base::Result<Decoder> New(std::string_view, bool);
  friend base::Result<Decoder> NewHardware(const RenderNodes&, std::string_view, std::string_view);

  // A buffer of exactly n bytes, a spare one when there is one, with at least
  // `room` more bytes of capacity behind it.
  base::Bytes takeBuffer(std::size_t n, std::size_t room = 0);

  ZQSoft* handle_ = nullptr;
  std::vector<base::Bytes> spare_;
  std::string name_;
  bool hardware_ = false;
  bool widen_hevc_ = false;
};

}  // namespace quarn::avcodec
