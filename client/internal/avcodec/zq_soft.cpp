// Software decoding over libavcodec, RGBA conversion over libswscale and the
// NV12 copy that both kinds of decoder share.
#include <cerrno>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "client/internal/avcodec/zq_internal.h"

namespace {

// Equal to 8192 * 4096; libavcodec refuses pictures with more pixels.
constexpr int64_t kMaxPixels = 33554432;

// Must run before avcodec_open2, which reads the thread settings. The time base counts
// microseconds, so a pts of 1500000 is 1.5 s.
void configureForLatency(AVCodecContext* ctx) {
  // One thread and low delay: a frame comes out right after its own packet.
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->max_pixels = kMaxPixels;
  ctx->thread_count = 1;
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->pkt_timebase = AVRational{1, 1000000};
}

// False before the first receive and after a failed one, as an unreferenced frame has a null
// data[0]; the conversions then return AVERROR(EINVAL).
bool hasFrame(const AVFrame* f) { return f != nullptr && f->data[0] != nullptr && f->width > 0; }

// Writes u[0] v[0] u[1] v[1] ... for n samples of each plane. The planes
// never overlap the output.
void interleaveChroma(const uint8_t* __restrict u, const uint8_t* __restrict v,
                      uint8_t* __restrict out, int n) {
  int x = 0;
#if defined(__SSE2__)
  // Each round reads 16 samples per plane and writes 32 bytes. With n = 40, two rounds cover 32
  // samples and the loop below does the other 8. Loads and stores are unaligned because rows may
  // start at any address.
  for (; x + 16 <= n; x += 16) {
    const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(us, vs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(us, vs));
  }
#endif
  for (; x < n; ++x) {
    out[2 * x] = u[x];
    out[2 * x + 1] = v[x];
  }
}

}  // namespace

extern "C" {

ZQSoft* zq_soft_new(const char* decoder_name) {
  if (decoder_name == nullptr) return nullptr;
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder_name);
  if (codec == nullptr) return nullptr;
  // Zeroed, so zq_soft_free can take a half-built record on the failure paths.
  auto* s = static_cast<ZQSoft*>(av_mallocz(sizeof(ZQSoft)));
  if (s == nullptr) return nullptr;
  s->ctx = avcodec_alloc_context3(codec);
  s->frame = av_frame_alloc();
  if (s->ctx == nullptr || s->frame == nullptr) {
    zq_soft_free(s);
    return nullptr;
  }
  configureForLatency(s->ctx);
  if (avcodec_open2(s->ctx, codec, nullptr) < 0) {
    zq_soft_free(s);
    return nullptr;
  }
  return s;
}

int zq_soft_send(ZQSoft* s, const uint8_t* data, int32_t length, int64_t pts) {
  // An empty packet would drain the decoder; that is never what a caller means.
  if (s == nullptr || s->ctx == nullptr || data == nullptr || length <= 0) return AVERROR(EINVAL);
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return AVERROR(ENOMEM);
  // av_new_packet adds the zeroed padding that bitstream readers may run into, which the caller's
  // buffer need not have. The copy also lets the caller reuse data on return.
  int rc = av_new_packet(pkt, length);
  if (rc < 0) {
    av_packet_free(&pkt);
    return rc;
  }
  std::memcpy(pkt->data, data, static_cast<size_t>(length));
  pkt->pts = pts;
  pkt->dts = pts;
  // AVERROR(EAGAIN) means the packet was not taken: receive the waiting frames, then send it
  // again.
  rc = avcodec_send_packet(s->ctx, pkt);
  av_packet_free(&pkt);
  return rc;
}

int zq_soft_receive(ZQSoft* s, int32_t* width, int32_t* height, int64_t* pts) {
  if (s == nullptr || s->ctx == nullptr || s->frame == nullptr) return AVERROR(EINVAL);
  // Drops the previous frame first, so a failed receive leaves none to convert. The outputs are
  // written only on success.
  av_frame_unref(s->frame);
  int rc = avcodec_receive_frame(s->ctx, s->frame);
  if (rc < 0) return rc;
  if (width != nullptr) *width = s->frame->width;
  if (height != nullptr) *height = s->frame->height;
  if (pts != nullptr) *pts = s->frame->pts;
  return rc;
}

int zq_soft_rgba(ZQSoft* s, uint8_t* dst, int32_t dst_stride, int64_t dst_room) {
  if (s == nullptr || !hasFrame(s->frame) || dst == nullptr) return AVERROR(EINVAL);
  const AVFrame* f = s->frame;
  // Both size checks use 64-bit arithmetic. A 1920x1080 frame at stride 7680 needs 8294400 + 128
  // bytes of room.
  if (dst_stride < 4 * static_cast<int64_t>(f->width)) return AVERROR(EINVAL);
  if (f->height <= 0 || dst_room < static_cast<int64_t>(dst_stride) * f->height + ZQ_RGBA_SLACK) {
    return AVERROR(EINVAL);
  }
  auto format = static_cast<AVPixelFormat>(f->format);
  s->sws = sws_getCachedContext(s->sws, f->width, f->height, format, f->width, f->height,
                                AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (s->sws == nullptr) return AVERROR(ENOMEM);

  // Untagged video is taken as BT.709.
  int space = f->colorspace == AVCOL_SPC_UNSPECIFIED ? AVCOL_SPC_BT709 : f->colorspace;
  const int* table = sws_getCoefficients(space);
  int full = f->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ? 1 : 0;
  // Set on each call, since the colour tags can change while the cached context stays. Output is
  // full range; 0 and 1 << 16 leave brightness, contrast and saturation neutral.
  int rc = sws_setColorspaceDetails(s->sws, table, full, table, 1, 0, 1 << 16, 1 << 16);
  if (rc < 0) return rc;

  uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  int strides[4] = {dst_stride, 0, 0, 0};
  int rows = sws_scale(s->sws, f->data, f->linesize, 0, f->height, planes, strides);
  return rows == f->height ? 0 : AVERROR(EINVAL);
}

// Even sizes are required because each chroma sample covers a 2x2 block of luma.
int zq_frame_nv12(const AVFrame* f, uint8_t* dst) {
  if (!hasFrame(f) || dst == nullptr) return AVERROR(EINVAL);
  const int w = f->width;
  const int h = f->height;
  if (h <= 0 || w % 2 != 0 || h % 2 != 0) return AVERROR(EINVAL);
  const bool nv12 = f->format == AV_PIX_FMT_NV12;
  if (!nv12 && f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
    return AVERROR(EINVAL);
  }
  auto row = [f](int plane, int y) {
    return f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
  };
  const auto width = static_cast<size_t>(w);
  // Rows are copied one by one because linesize may exceed the width, while the output has no
  // gaps.
  for (int y = 0; y < h; ++y) std::memcpy(dst + y * width, row(0, y), width);
  // For 1920x1080, chroma begins at byte 2073600 and fills 540 rows of 1920 bytes.
  uint8_t* chroma = dst + width * static_cast<size_t>(h);
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* out = chroma + y * width;
    if (nv12) {
      std::memcpy(out, row(1, y), width);
      continue;
    }
    interleaveChroma(row(1, y), row(2, y), out, w / 2);
  }
  return 0;
}

// A VAAPI frame is refused with AVERROR(EINVAL) here; zq_image_nv12 downloads it first.
int zq_soft_nv12(ZQSoft* s, uint8_t* dst) {
  if (s == nullptr) return AVERROR(EINVAL);
  return zq_frame_nv12(s->frame, dst);
}

// The string belongs to libavcodec and must not be freed; null when the profile has no known name.
const char* zq_soft_profile(ZQSoft* s) {
  if (s == nullptr || s->ctx == nullptr) return nullptr;
  return avcodec_profile_name(s->ctx->codec_id, s->ctx->profile);
}

// A nonzero from_frame reads the last received frame, zero the codec context. Values stay
// unspecified when that source is missing, and null outputs are skipped.
void zq_soft_colours(ZQSoft* s, int32_t* primaries, int32_t* transfer, int32_t* matrix,
                     int32_t* range, int32_t from_frame) {
  int32_t values[4] = {AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED,
                       AVCOL_RANGE_UNSPECIFIED};
  if (s != nullptr && from_frame != 0 && s->frame != nullptr) {
    values[0] = s->frame->color_primaries;
    values[1] = s->frame->color_trc;
    values[2] = s->frame->colorspace;
    values[3] = s->frame->color_range;
  } else if (s != nullptr && from_frame == 0 && s->ctx != nullptr) {
    values[0] = s->ctx->color_primaries;
    values[1] = s->ctx->color_trc;
    values[2] = s->ctx->colorspace;
    values[3] = s->ctx->color_range;
  }
  if (primaries != nullptr) *primaries = values[0];
  if (transfer != nullptr) *transfer = values[1];
  if (matrix != nullptr) *matrix = values[2];
  if (range != nullptr) *range = values[3];
}

// Frees records from zq_soft_new and zq_hardware_new alike. Images already handed out keep their
// own frame references.
void zq_soft_free(ZQSoft* s) {
  if (s == nullptr) return;
  avcodec_free_context(&s->ctx);
  av_frame_free(&s->frame);
  sws_freeContext(s->sws);
  av_free(s);
}

}  // extern "C"
