// Test streams encoded at test time with the encoders that the system's
// libavcodec carries. Test and benchmark code only; never linked into a program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::avcodec::testing {

struct EncodeSpec {
  std::string Codec;  // "h264", "hevc" or "av1"
  int Width = 64;
  int Height = 48;
  int Frames = 1;
  AVPixelFormat Format = AV_PIX_FMT_YUV420P;  // or AV_PIX_FMT_YUV420P10LE
  // Every frame this flat (Y, U, V) colour; otherwise a moving pattern.
  std::optional<std::array<int, 3>> Flat;
  // Signal BT.709 limited range in the stream.
  bool TagBT709 = false;
  // Signal full range (0..255 luma) in the stream.
  bool FullRange = false;
  // Encoder speed preset for x264/x265 ("ultrafast" when empty).
  std::string Preset;
  // Let the encoder use several threads (benchmark fixtures).
  bool Threads = false;
};

// A spec for `frames` pictures of 64 x 48 in `codec`.
inline EncodeSpec Spec(std::string codec, int frames = 1) {
  EncodeSpec spec;
  spec.Codec = std::move(codec);
  spec.Frames = frames;
  return spec;
}

struct Encoded {
  std::string Encoder;
  std::vector<base::Bytes> Packets;
  // Non-empty when no encoder here can make this stream: the reason to skip.
  std::string Unavailable;
};

namespace detail {

inline std::vector<const char*> encodersFor(const std::string& codec) {
  if (codec == "h264") return {"libx264"};
  if (codec == "hevc") return {"libx265"};
  if (codec == "av1") return {"libaom-av1", "libsvtav1"};
  return {};
}

inline void setOptions(AVCodecContext* ctx, const std::string& encoder, const EncodeSpec& spec) {
  const char* preset = spec.Preset.empty() ? "ultrafast" : spec.Preset.c_str();
  if (encoder == "libx264" || encoder == "libx265") {
    av_opt_set(ctx->priv_data, "preset", preset, 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  }
  if (encoder == "libx265") av_opt_set(ctx->priv_data, "x265-params", "log-level=error", 0);
  if (encoder == "libaom-av1") {
    av_opt_set(ctx->priv_data, "cpu-used", "8", 0);
    av_opt_set(ctx->priv_data, "usage", "realtime", 0);
    av_opt_set(ctx->priv_data, "lag-in-frames", "0", 0);
  }
  if (encoder == "libsvtav1") av_opt_set(ctx->priv_data, "preset", "12", 0);
}

// A gradient that moves with t, a square that moves across it and a little
// texture, so that inter frames carry real work. Written a row at a time with
// no call per sample: test code is built without optimisation, and a fake
// agent's stream fills hundreds of thousands of samples a frame.
inline void fillFrame(AVFrame* f, const EncodeSpec& spec, int t) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const bool wide = desc->comp[0].depth > 8;
  const bool flat = spec.Flat.has_value();
  const std::array<int, 3> flat_values = flat ? *spec.Flat : std::array<int, 3>{};
  const int square = ((t * 7) % 97) / 8;  // the square's first column of 8
  std::vector<int> samples;
  for (int plane = 0; plane < 3; ++plane) {
    const int pw = plane == 0 ? f->width : AV_CEIL_RSHIFT(f->width, desc->log2_chroma_w);
    const int ph = plane == 0 ? f->height : AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h);
    const int chroma_base = plane == 1 ? 96 : 160;
    samples.assign(static_cast<std::size_t>(pw), flat_values[plane]);
    int* out = samples.data();
    for (int y = 0; y < ph; ++y) {
      if (flat) {
        // every row the same
      } else if (plane == 0) {
        const bool band = (y / 8) % 6 == 1;
        for (int x = 0; x < pw; ++x) {
          int v = (x * 3 + y * 2 + t * 5) & 0xFF;
          const int column = x / 8 - square;
          if (band && column >= 0 && column < 4) v = 235 - v / 4;
          v ^= ((x * 13 + y * 7) >> 2) & 7;
          out[x] = 16 + v * 219 / 255;
        }
      } else {
        for (int x = 0; x < pw; ++x) out[x] = chroma_base + ((x + y + t * 2) / 4) % 32;
      }
      std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
      if (wide) {
        for (int x = 0; x < pw; ++x) {
          const auto s = static_cast<std::uint16_t>(out[x] << 2);
          row[2 * x] = static_cast<std::uint8_t>(s & 0xFF);
          row[2 * x + 1] = static_cast<std::uint8_t>(s >> 8);
        }
      } else {
        for (int x = 0; x < pw; ++x) row[x] = static_cast<std::uint8_t>(out[x]);
      }
    }
  }
}

inline base::Status drain(AVCodecContext* ctx, AVPacket* pkt, std::vector<base::Bytes>& out) {
  for (;;) {
    int rc = avcodec_receive_packet(ctx, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return base::Ok();
    if (rc < 0) return base::Fail(base::Errorf("receive packet: {}", rc));
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
}

struct Resources {
  AVCodecContext* Ctx = nullptr;
  AVFrame* Frame = nullptr;
  AVPacket* Pkt = nullptr;
  ~Resources() {
    avcodec_free_context(&Ctx);
    av_frame_free(&Frame);
    av_packet_free(&Pkt);
  }
};

}  // namespace detail

// Encodes spec.frames pictures; the first packet is a keyframe with the
// stream's headers in band (Annex B for H.264 and HEVC).
inline base::Result<Encoded> Encode(const EncodeSpec& spec) {
  Encoded result;
  const AVCodec* codec = nullptr;
  for (const char* name : detail::encodersFor(spec.Codec)) {
    codec = avcodec_find_encoder_by_name(name);
    if (codec != nullptr) break;
  }
  if (codec == nullptr) {
    result.Unavailable = "no encoder for " + spec.Codec + " in this libavcodec";
    return result;
  }
  result.Encoder = codec->name;

  detail::Resources r;
  r.Ctx = avcodec_alloc_context3(codec);
  r.Frame = av_frame_alloc();
  r.Pkt = av_packet_alloc();
  if (r.Ctx == nullptr || r.Frame == nullptr || r.Pkt == nullptr)
    return base::Fail("out of memory");
  r.Ctx->width = spec.Width;
  r.Ctx->height = spec.Height;
  r.Ctx->pix_fmt = spec.Format;
  r.Ctx->time_base = AVRational{1, 30};
  r.Ctx->framerate = AVRational{30, 1};
  r.Ctx->gop_size = 600;
  r.Ctx->max_b_frames = 0;
  r.Ctx->thread_count = spec.Threads ? 0 : 1;
  if (spec.TagBT709) {
    r.Ctx->color_primaries = AVCOL_PRI_BT709;
    r.Ctx->color_trc = AVCOL_TRC_BT709;
    r.Ctx->colorspace = AVCOL_SPC_BT709;
    r.Ctx->color_range = AVCOL_RANGE_MPEG;
  }
  if (spec.FullRange) r.Ctx->color_range = AVCOL_RANGE_JPEG;
  detail::setOptions(r.Ctx, result.Encoder, spec);
  if (int rc = avcodec_open2(r.Ctx, codec, nullptr); rc < 0) {
    char text[128] = {};
    av_strerror(rc, text, sizeof text);
    result.Unavailable = result.Encoder + " cannot encode this stream here: " + text;
    return result;
  }

  r.Frame->format = spec.Format;
  r.Frame->width = spec.Width;
  r.Frame->height = spec.Height;
  if (av_frame_get_buffer(r.Frame, 0) < 0) return base::Fail("frame buffer");
  for (int t = 0; t < spec.Frames; ++t) {
    if (av_frame_make_writable(r.Frame) < 0) return base::Fail("frame writable");
    detail::fillFrame(r.Frame, spec, t);
    r.Frame->pts = t;
    if (int rc = avcodec_send_frame(r.Ctx, r.Frame); rc < 0) {
      return base::Fail(base::Errorf("send frame: {}", rc));
    }
    QUARN_RETURN_IF_ERROR(detail::drain(r.Ctx, r.Pkt, result.Packets));
  }
  if (int rc = avcodec_send_frame(r.Ctx, nullptr); rc < 0) {
    return base::Fail(base::Errorf("flush: {}", rc));
  }
  QUARN_RETURN_IF_ERROR(detail::drain(r.Ctx, r.Pkt, result.Packets));
  if (static_cast<int>(result.Packets.size()) != spec.Frames) {
    return base::Fail(base::Errorf("{} gave {} packets for {} frames", result.Encoder,
                                   result.Packets.size(), spec.Frames));
  }
  return result;
}

}  // namespace quarn::avcodec::testing
