// The native layer over FFmpeg that the decoder and images hold by opaque
// handle. Every function takes null and bad arguments without aborting and
// returns FFmpeg's result codes: 0 or positive for success, negative errors.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZQSoft ZQSoft;
typedef struct ZQImage ZQImage;

// A hardware image exported as two DMA-BUF planes (0: luma, 1: interleaved
// chroma). The descriptors belong to the image's mapping and live until the
// image is freed.
// NOLINTBEGIN(readability-identifier-naming): C records of the zq_ layer keep C names.
typedef struct ZQDMAPlanes {
  int32_t fd[2];
  int32_t pitch[2];
  int32_t offset[2];
  uint64_t modifier[2];
  // 1 when the modifiers are to be passed on to the importer.
  int32_t modifiers;
} ZQDMAPlanes;
// NOLINTEND(readability-identifier-naming)

// Software decoding.
ZQSoft* zq_soft_new(const char* decoder_name);
int zq_soft_send(ZQSoft* s, const uint8_t* data, int32_t length, int64_t pts);
int zq_soft_receive(ZQSoft* s, int32_t* width, int32_t* height, int64_t* pts);
// libswscale's vector code converts whole blocks of pixels and may write up to
// a block past the end of the last row, outside what the picture needs. The
// destination must leave this much writable room after stride * height bytes.
#define ZQ_RGBA_SLACK 128
// Converts the last received frame to RGBA; dst_room counts the bytes that may
// be written from dst and must reach stride * height + ZQ_RGBA_SLACK.
int zq_soft_rgba(ZQSoft* s, uint8_t* dst, int32_t dst_stride, int64_t dst_room);
int zq_soft_nv12(ZQSoft* s, uint8_t* dst);
const char* zq_soft_profile(ZQSoft* s);
void zq_soft_colours(ZQSoft* s, int32_t* primaries, int32_t* transfer, int32_t* matrix,
                     int32_t* range, int32_t from_frame);
void zq_soft_free(ZQSoft* s);

// CPU merge of a main NV12 picture with its optional auxiliary chroma picture.
void zq_nv12_rgba(const uint8_t* main_nv12, const uint8_t* aux_nv12, int32_t width, int32_t height,
                  uint8_t* dst_rgba);

// VAAPI decoding and reference-counted decoded images.
ZQSoft* zq_hardware_new(const char* decoder_name, const char* render_node);
ZQImage* zq_image_receive(ZQSoft* s, int32_t* width, int32_t* height, int64_t* pts,
                          int32_t* hardware);
int zq_image_error(ZQSoft* s);
ZQImage* zq_image_ref(ZQImage* img);
void zq_image_free(ZQImage* img);
int zq_image_nv12(ZQImage* img, uint8_t* dst);
int zq_image_dma(ZQImage* img, ZQDMAPlanes* out);

#ifdef __cplusplus
}
#endif
