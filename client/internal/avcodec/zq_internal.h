// Records of the native layer and the helpers its files share. Only the
// layer itself and its tests include this.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext_drm.h>
#include <libswscale/swscale.h>
}

#include "client/internal/avcodec/zq_soft.h"

// NOLINTBEGIN(readability-identifier-naming): C records of the zq_ layer keep C names.
struct ZQSoft {
  AVCodecContext* ctx;
  // The last received frame; kept until the next receive or free.
  AVFrame* frame;
  // Made on the first RGBA conversion and re-made only when the frame changes.
  SwsContext* sws;
  // Result of the last zq_image_receive.
  int32_t last;
};

struct ZQImage {
  // Our own reference to the decoded frame.
  AVFrame* frame;
  // DRM PRIME mapping, made on the first export.
  AVFrame* mapped;
  // CPU copy of a hardware frame, made on the first NV12 copy.
  AVFrame* cpu;
};
// NOLINTEND(readability-identifier-naming)

extern "C" {
// Copies an 8-bit 4:2:0 frame (planar or NV12) of even size into packed NV12.
int zq_frame_nv12(const AVFrame* frame, uint8_t* dst);
// Reads the two planes of a DRM frame descriptor in one of the layouts we
// import: one NV12 layer of two planes, or an R8 layer and a GR88 layer.
int zq_drm_planes(const AVDRMFrameDescriptor* desc, ZQDMAPlanes* out);
}
