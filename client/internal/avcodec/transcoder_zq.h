// The native sound transcoder layer over FFmpeg: decode one of the source
// codecs, resample to planar float at a standard AAC rate in mono or stereo,
// encode AAC Low Complexity in frames of 1024 samples. Functions take null and
// bad arguments without aborting and return FFmpeg's result codes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZQTranscode ZQTranscode;

// Input kinds.
// NOLINTBEGIN(readability-identifier-naming): constants of the zq_ layer keep C names.
enum {
  ZQ_TC_VORBIS = 1,
  ZQ_TC_OPUS = 2,
  ZQ_TC_AC3 = 3,
  ZQ_TC_EAC3 = 4,
  ZQ_TC_DTS = 5,
  ZQ_TC_FLAC = 6,
};
// NOLINTEND(readability-identifier-naming)

// A new transcoder, or null with the code in *code. `rate` and `channels`
// stand in when the decoder reports none.
ZQTranscode* zq_tc_open(int32_t kind, const uint8_t* config, int32_t length, int32_t rate,
                        int32_t channels, int32_t* code);
// Decodes one packet (length above 0); undecodable packets are dropped.
int zq_tc_send(ZQTranscode* tc, const uint8_t* data, int32_t length);
// Copies the next AAC frame to dst: its size, 0 when none is ready, or a
// negative code (AVERROR(ENOSPC) when it does not fit; it stays for later).
int zq_tc_next(ZQTranscode* tc, uint8_t* dst, int32_t capacity, int64_t* timestamp);
// Ends the input, padding the last frame with silence; zq_tc_next then
// gives the remaining frames.
int zq_tc_finish(ZQTranscode* tc);
// Forgets buffered sound and restarts the encoder's timestamps at 0.
int zq_tc_reset(ZQTranscode* tc);
int32_t zq_tc_rate(const ZQTranscode* tc);
int32_t zq_tc_channels(const ZQTranscode* tc);
void zq_tc_close(ZQTranscode* tc);

#ifdef __cplusplus
}
#endif
