// VAAPI decoding and the reference-counted images that carry decoded frames
// from the decoder to the renderer without a copy.
#include <cerrno>
#include <cstdint>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "client/internal/avcodec/zq_internal.h"

namespace {

// The first character lands in the lowest byte, so 'N', 'V', '1', '2' gives 0x3231564E.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}
// DRM format codes, as the kernel's drm_fourcc.h defines them.
constexpr uint32_t kDRMFormatNV12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t kDRMFormatR8 = fourcc('R', '8', ' ', ' ');
constexpr uint32_t kDRMFormatGR88 = fourcc('G', 'R', '8', '8');
constexpr uint64_t kDRMFormatModInvalid = 0x00ffffffffffffffULL;
constexpr int64_t kMaxInt32 = 2147483647;

// libavcodec calls this with a list that ends in AV_PIX_FMT_NONE. Returning that value when VAAPI
// is absent makes decoding fail instead of falling back to software frames.
AVPixelFormat pickVAAPI(AVCodecContext*, const AVPixelFormat* offered) {
  for (; *offered != AV_PIX_FMT_NONE; ++offered) {
    if (*offered == AV_PIX_FMT_VAAPI) return AV_PIX_FMT_VAAPI;
  }
  return AV_PIX_FMT_NONE;
}

bool offersVAAPI(const AVCodec* codec) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (config == nullptr) return false;
    // The device-context method is required because zq_hardware_new sets hw_device_ctx and no
    // frames context.
    if (config->device_type == AV_HWDEVICE_TYPE_VAAPI &&
        (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0) {
      return true;
    }
  }
}

// Cloning takes new references to the same buffers, so no pixels are copied. The zeroed record
// leaves mapped and cpu null, and each image makes its own when asked.
ZQImage* newImage(const AVFrame* frame) {
  auto* img = static_cast<ZQImage*>(av_mallocz(sizeof(ZQImage)));
  if (img == nullptr) return nullptr;
  img->frame = av_frame_clone(frame);
  if (img->frame == nullptr) {
    av_free(img);
    return nullptr;
  }
  return img;
}

}  // namespace

extern "C" {

ZQSoft* zq_hardware_new(const char* decoder_name, const char* render_node) {
  if (decoder_name == nullptr || render_node == nullptr) return nullptr;
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder_name);
  if (codec == nullptr || !offersVAAPI(codec)) return nullptr;
  auto* s = static_cast<ZQSoft*>(av_mallocz(sizeof(ZQSoft)));
  if (s == nullptr) return nullptr;
  s->ctx = avcodec_alloc_context3(codec);
  s->frame = av_frame_alloc();
  // The device reference goes straight into the codec context, so zq_soft_free releases it
  // together with the context, also on the failure paths.
  if (s->ctx == nullptr || s->frame == nullptr ||
      av_hwdevice_ctx_create(&s->ctx->hw_device_ctx, AV_HWDEVICE_TYPE_VAAPI, render_node, nullptr,
                             0) < 0) {
    zq_soft_free(s);
    return nullptr;
  }
  s->ctx->get_format = pickVAAPI;
  s->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Room for the images held by the session, the window and the renderer.
  s->ctx->extra_hw_frames = 16;
  s->ctx->max_pixels = 33554432;
  s->ctx->thread_count = 1;
  s->ctx->pkt_timebase = AVRational{1, 1000000};
  if (avcodec_open2(s->ctx, codec, nullptr) < 0) {
    zq_soft_free(s);
    return nullptr;
  }
  return s;
}

// Keeps the receive result in s->last so that zq_image_error can explain a null return:
// AVERROR(EAGAIN) asks for more input, AVERROR_EOF marks the end. The image holds its own
// reference and outlives the next receive.
ZQImage* zq_image_receive(ZQSoft* s, int32_t* width, int32_t* height, int64_t* pts,
                          int32_t* hardware) {
  if (s == nullptr) return nullptr;
  int rc = zq_soft_receive(s, width, height, pts);
  s->last = rc;
  if (rc < 0) return nullptr;
  ZQImage* img = newImage(s->frame);
  if (img == nullptr) {
    s->last = AVERROR(ENOMEM);
    return nullptr;
  }
  if (hardware != nullptr) *hardware = s->frame->hw_frames_ctx != nullptr ? 1 : 0;
  return img;
}

int zq_image_error(ZQSoft* s) { return s == nullptr ? AVERROR(EINVAL) : s->last; }

// The new image shares the frame's buffers but not the mapping or the CPU copy, and needs its own
// zq_image_free.
ZQImage* zq_image_ref(ZQImage* img) {
  if (img == nullptr || img->frame == nullptr) return nullptr;
  return newImage(img->frame);
}

void zq_image_free(ZQImage* img) {
  if (img == nullptr) return;
  av_frame_free(&img->mapped);
  av_frame_free(&img->cpu);
  av_frame_free(&img->frame);
  av_free(img);
}

// dst must hold width * height * 3 / 2 bytes, 3110400 for 1920x1080. A hardware frame is
// downloaded once and the copy reused; a software frame is read directly.
int zq_image_nv12(ZQImage* img, uint8_t* dst) {
  if (img == nullptr || img->frame == nullptr || dst == nullptr) return AVERROR(EINVAL);
  const AVFrame* src = img->frame;
  if (src->hw_frames_ctx != nullptr) {
    if (img->cpu == nullptr) {
      AVFrame* cpu = av_frame_alloc();
      if (cpu == nullptr) return AVERROR(ENOMEM);
      // With no format set on cpu, libavutil picks one and allocates the buffers. The image takes
      // the copy only after success, so a failed download is tried again on the next call.
      int rc = av_hwframe_transfer_data(cpu, src, 0);
      if (rc < 0) {
        av_frame_free(&cpu);
        return rc;
      }
      img->cpu = cpu;
    }
    src = img->cpu;
  }
  return zq_frame_nv12(src, dst);
}

int zq_drm_planes(const AVDRMFrameDescriptor* desc, ZQDMAPlanes* out) {
  if (desc == nullptr || out == nullptr) return AVERROR(EINVAL);
  const AVDRMPlaneDescriptor* planes[2];
  const AVDRMLayerDescriptor* layers = desc->layers;
  if (desc->nb_layers == 1 && layers[0].format == kDRMFormatNV12 && layers[0].nb_planes == 2) {
    planes[0] = &layers[0].planes[0];
    planes[1] = &layers[0].planes[1];
  } else if (desc->nb_layers == 2 && layers[0].format == kDRMFormatR8 && layers[0].nb_planes == 1 &&
             layers[1].format == kDRMFormatGR88 && layers[1].nb_planes == 1) {
    planes[0] = &layers[0].planes[0];
    planes[1] = &layers[1].planes[0];
  } else {
    return AVERROR(ENOSYS);
  }
  // The object table has room for AV_DRM_MAX_PLANES entries whatever the count says.
  const int objects = desc->nb_objects < AV_DRM_MAX_PLANES ? desc->nb_objects : AV_DRM_MAX_PLANES;
  // One plane with an invalid modifier clears the flag for both.
  out->modifiers = 1;
  for (int i = 0; i < 2; ++i) {
    const AVDRMPlaneDescriptor* p = planes[i];
    // Both planes may name the same object with different offsets, so out->fd can hold one
    // descriptor twice. The range checks come before the narrowing to 32 bits; after an error out
    // may be partly filled.
    if (p->object_index < 0 || p->object_index >= objects || p->pitch < 1 || p->pitch > kMaxInt32 ||
        p->offset < 0 || p->offset > kMaxInt32) {
      return AVERROR(EINVAL);
    }
    const AVDRMObjectDescriptor& obj = desc->objects[p->object_index];
    out->fd[i] = obj.fd;
    out->modifier[i] = obj.format_modifier;
    out->pitch[i] = static_cast<int32_t>(p->pitch);
    out->offset[i] = static_cast<int32_t>(p->offset);
    if (obj.format_modifier == kDRMFormatModInvalid) out->modifiers = 0;
  }
  return 0;
}

int zq_image_dma(ZQImage* img, ZQDMAPlanes* out) {
  if (img == nullptr || img->frame == nullptr || out == nullptr) return AVERROR(EINVAL);
  *out = ZQDMAPlanes{};
  if (img->frame->format != AV_PIX_FMT_VAAPI) return AVERROR(EINVAL);
  if (img->mapped == nullptr) {
    AVFrame* mapped = av_frame_alloc();
    if (mapped == nullptr) return AVERROR(ENOMEM);
    mapped->format = AV_PIX_FMT_DRM_PRIME;
    // A direct mapping fails rather than hand back a copy. Later calls reuse it and so return the
    // same descriptors.
    int rc = av_hwframe_map(mapped, img->frame, AV_HWFRAME_MAP_READ | AV_HWFRAME_MAP_DIRECT);
    if (rc < 0) {
      av_frame_free(&mapped);
      return rc;
    }
    img->mapped = mapped;
  }
  // A DRM PRIME frame carries its descriptor in data[0].
  return zq_drm_planes(reinterpret_cast<const AVDRMFrameDescriptor*>(img->mapped->data[0]), out);
}

}  // extern "C"
