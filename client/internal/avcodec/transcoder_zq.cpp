/*
 * Decodes sound packets, converts the samples to planar float in one or two channels, collects
 * them, and encodes them as AAC in frames of 1024. One ZQTranscode carries the state from
 * zq_tc_open to zq_tc_close. zq_tc_send fills the sample buffers and passes on whole frames;
 * zq_tc_next takes one encoded frame per call and refills the encoder when it runs dry. After the
 * last packet, zq_tc_finish pads the remainder, and zq_tc_next must then be called until it
 * returns 0. zq_tc_reset prepares the same object for a new stretch of the track. Failures are
 * negative libav codes.
 */
#include "client/internal/avcodec/transcoder_zq.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int kFrameSamples = 1024;
// Keeps the 32-bit counters in range: reserve doubles a request, and twice 2^26 is 2^27, which
// still fits an int32_t.
constexpr int64_t kMaxBuffered = int64_t{1} << 26;  // samples per channel

}  // namespace

// NOLINTBEGIN(readability-identifier-naming): C records of the zq_ layer keep C names.
struct ZQTranscode {
  int32_t kind;
  uint8_t* config;
  int32_t config_length;
  // Lives as long as the transcoder; a reset only flushes it, whereas the encoder below is
  // replaced.
  AVCodecContext* dec;
  AVCodecContext* enc;
  AVFrame* decoded;
  AVFrame* enc_in;
  // Points at the caller's bytes during one send and holds nothing between calls.
  AVPacket* in_pkt;
  AVPacket* out_pkt;
  SwrContext* swr;
  // The input layout, format and rate that swr was built for; resample compares each frame with
  // them.
  AVChannelLayout swr_layout;
  int swr_format;
  int swr_rate;
  // Set once in zq_tc_open and kept across resets, so the format reported to the caller does not
  // change.
  int32_t out_rate;
  int32_t out_channels;
  // One plane per output channel. Both are allocated even for mono, and the waiting samples start
  // at index 0.
  float* buf[2];
  // Samples per channel, as is capacity.
  int32_t buffered;
  int32_t capacity;
  // Position of the next frame in output samples, counted from the opening of the current encoder.
  int64_t next_pts;
  // Set while out_pkt holds an encoded frame that the caller has not received.
  int32_t pending;
  // zq_tc_finish was called: once every buffered sample is with the encoder,
  // the end of input goes to it (ended).
  int32_t finishing;
  int32_t ended;
};
// NOLINTEND(readability-identifier-naming)

namespace {

// An unknown kind maps to no codec, so the decoder lookup in zq_tc_open fails and the open is
// refused.
AVCodecID decoderOf(int32_t kind) {
  switch (kind) {
    case ZQ_TC_VORBIS:
      return AV_CODEC_ID_VORBIS;
    case ZQ_TC_OPUS:
      return AV_CODEC_ID_OPUS;
    case ZQ_TC_AC3:
      return AV_CODEC_ID_AC3;
    case ZQ_TC_EAC3:
      return AV_CODEC_ID_EAC3;
    case ZQ_TC_DTS:
      return AV_CODEC_ID_DTS;
    case ZQ_TC_FLAC:
      return AV_CODEC_ID_FLAC;
    default:
      return AV_CODEC_ID_NONE;
  }
}

// Keeps a rate found in the list and turns others into 48000: 22050 stays 22050, while 96000
// becomes 48000.
int32_t outputRate(int rate) {
  for (int r : {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000}) {
    if (r == rate) return r;
  }
  return 48000;
}

// Needs out_rate and out_channels set and no encoder left in tc->enc, whose pointer it overwrites.
// A context that fails to open stays in tc for zq_tc_close to free.
int openEncoder(ZQTranscode* tc) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
  tc->enc = avcodec_alloc_context3(codec);
  if (tc->enc == nullptr) return AVERROR(ENOMEM);
  tc->enc->profile = FF_PROFILE_AAC_LOW;
  tc->enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  tc->enc->sample_rate = tc->out_rate;
  tc->enc->time_base = AVRational{1, tc->out_rate};
  av_channel_layout_default(&tc->enc->ch_layout, tc->out_channels);
  tc->enc->bit_rate = tc->out_channels == 1 ? 96000 : 192000;
  int rc = avcodec_open2(tc->enc, codec, nullptr);
  if (rc < 0) return rc;
  // feed sends exactly kFrameSamples per frame, so an encoder with another frame size cannot be
  // used.
  if (tc->enc->frame_size != kFrameSamples) return AVERROR(EINVAL);
  tc->next_pts = 0;
  return 0;
}

// Makes room for needed samples per channel in both planes and keeps their contents. The planes
// may move, so pointers into them must be taken afterwards.
int reserve(ZQTranscode* tc, int64_t needed) {
  if (needed > kMaxBuffered) return AVERROR(ENOMEM);
  if (needed <= tc->capacity) return 0;
  // The spare half saves reallocations as the buffers fill: a request for 1500 gives room for
  // 3000.
  const int64_t capacity = needed * 2;
  for (float*& b : tc->buf) {
    void* grown = av_realloc(b, static_cast<size_t>(capacity) * sizeof(float));
    if (grown == nullptr) return AVERROR(ENOMEM);
    b = static_cast<float*>(grown);
  }
  // Set only after both planes have grown. If the second allocation fails, the old capacity still
  // holds for both.
  tc->capacity = static_cast<int32_t>(capacity);
  return 0;
}

// Adds one decoded frame to the sample buffers; null flushes the resampler.
int resample(ZQTranscode* tc, const AVFrame* frame) {
  if (frame != nullptr) {
    if (frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) return 0;
    // A frame without a specified layout was given the default one for its channel count.
    // Comparing it would report a difference each time and rebuild the resampler for every frame.
    const bool layout_changed = frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
                                av_channel_layout_compare(&frame->ch_layout, &tc->swr_layout) != 0;
    if (tc->swr == nullptr || frame->format != tc->swr_format ||
        frame->sample_rate != tc->swr_rate ||
        frame->ch_layout.nb_channels != tc->swr_layout.nb_channels || layout_changed) {
      swr_free(&tc->swr);
      av_channel_layout_uninit(&tc->swr_layout);
      AVChannelLayout in_layout{};
      // av_channel_layout_default returns nothing, so the comma expression supplies the 0 for
      // success.
      int rc = frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC
                   ? av_channel_layout_copy(&in_layout, &frame->ch_layout)
                   : (av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels), 0);
      if (rc < 0) return rc;
      AVChannelLayout out_layout{};
      av_channel_layout_default(&out_layout, tc->out_channels);
      rc = swr_alloc_set_opts2(&tc->swr, &out_layout, AV_SAMPLE_FMT_FLTP, tc->out_rate, &in_layout,
                               static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                               nullptr);
      if (rc >= 0) rc = swr_init(tc->swr);
      if (rc < 0) {
        swr_free(&tc->swr);
        av_channel_layout_uninit(&in_layout);
        return rc;
      }
      // The assignment hands any memory owned by in_layout to tc, so in_layout must not be
      // uninitialised here.
      tc->swr_layout = in_layout;
      tc->swr_format = frame->format;
      tc->swr_rate = frame->sample_rate;
    }
  } else if (tc->swr == nullptr) {
    // Without a resampler no frame has been converted since the open or reset, so there is nothing
    // to flush.
    return 0;
  }
  const int in_samples = frame != nullptr ? frame->nb_samples : 0;
  // An upper bound that includes samples the resampler held back earlier; swr_convert may deliver
  // fewer, so only converted is added below.
  const int count = swr_get_out_samples(tc->swr, in_samples);
  if (count <= 0) return count;
  int rc = reserve(tc, int64_t{tc->buffered} + count);
  if (rc < 0) return rc;
  uint8_t* out[2] = {reinterpret_cast<uint8_t*>(tc->buf[0] + tc->buffered),
                     reinterpret_cast<uint8_t*>(tc->buf[1] + tc->buffered)};
  const int converted = swr_convert(
      tc->swr, out, count,
      frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, in_samples);
  if (converted < 0) return converted;
  tc->buffered += converted;
  return 0;
}

// Gives whole frames of buffered samples to the encoder until it wants its
// output taken first. Returns the count of frames sent or a negative code.
int feed(ZQTranscode* tc) {
  if (tc->enc == nullptr) return AVERROR(EINVAL);
  int sent = 0;
  // With 3000 samples buffered, two frames go out with pts 0 and 1024 later than next_pts, and 952
  // samples stay for the next call.
  while (tc->buffered >= kFrameSamples) {
    AVFrame* f = tc->enc_in;
    av_frame_unref(f);
    f->nb_samples = kFrameSamples;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = tc->out_rate;
    av_channel_layout_default(&f->ch_layout, tc->out_channels);
    int rc = av_frame_get_buffer(f, 0);
    if (rc < 0) return rc;
    for (int c = 0; c < tc->out_channels; ++c) {
      std::memcpy(f->extended_data[c], tc->buf[c], kFrameSamples * sizeof(float));
    }
    f->pts = tc->next_pts;
    rc = avcodec_send_frame(tc->enc, f);
    // Nothing has been advanced yet, so the same samples go out with the same pts on a later call.
    if (rc == AVERROR(EAGAIN)) return sent;
    if (rc < 0) return rc;
    ++sent;
    tc->next_pts += kFrameSamples;
    tc->buffered -= kFrameSamples;
    for (int c = 0; c < tc->out_channels; ++c) {
      // The ranges overlap when more than one frame remains, hence memmove.
      std::memmove(tc->buf[c], tc->buf[c] + kFrameSamples,
                   static_cast<size_t>(tc->buffered) * sizeof(float));
    }
  }
  return sent;
}

// After zq_tc_finish, tells the encoder the input has ended once all samples
// are with it. Returns 1 when it did so now, 0 when not (yet), or a code.
int endInput(ZQTranscode* tc) {
  // Ending the input with samples still buffered would cut them off, and ended keeps the signal
  // from being sent twice.
  if (!tc->finishing || tc->ended || tc->buffered > 0) return 0;
  const int rc = avcodec_send_frame(tc->enc, nullptr);
  // The encoder's output must be taken first; zq_tc_next does that and then tries again.
  if (rc == AVERROR(EAGAIN)) return 0;
  if (rc < 0 && rc != AVERROR_EOF) return rc;
  tc->ended = 1;
  return 1;
}

}  // namespace

extern "C" {

// Also cleans up after a failed zq_tc_open: the struct starts zeroed, so members not yet made are
// null and are skipped by the free functions.
void zq_tc_close(ZQTranscode* tc) {
  if (tc == nullptr) return;
  av_free(tc->config);
  avcodec_free_context(&tc->dec);
  avcodec_free_context(&tc->enc);
  av_frame_free(&tc->decoded);
  av_frame_free(&tc->enc_in);
  av_packet_free(&tc->in_pkt);
  av_packet_free(&tc->out_pkt);
  swr_free(&tc->swr);
  av_channel_layout_uninit(&tc->swr_layout);
  av_free(tc->buf[0]);
  av_free(tc->buf[1]);
  av_free(tc);
}

// Returns null on failure with the reason in code, which may itself be null. Later steps run only
// while rc is 0, so one cleanup at the end serves them all.
ZQTranscode* zq_tc_open(int32_t kind, const uint8_t* config, int32_t length, int32_t rate,
                        int32_t channels, int32_t* code) {
  int32_t ignored = 0;
  if (code == nullptr) code = &ignored;
  if (length < 0 || (length > 0 && config == nullptr)) {
    *code = AVERROR(EINVAL);
    return nullptr;
  }
  auto* tc = static_cast<ZQTranscode*>(av_mallocz(sizeof(ZQTranscode)));
  if (tc == nullptr) {
    *code = AVERROR(ENOMEM);
    return nullptr;
  }
  tc->kind = kind;
  // At least one byte is requested, so that a null result means lack of memory even for an empty
  // configuration.
  tc->config = static_cast<uint8_t*>(av_malloc(length > 0 ? static_cast<size_t>(length) : 1));
  tc->decoded = av_frame_alloc();
  tc->enc_in = av_frame_alloc();
  tc->in_pkt = av_packet_alloc();
  tc->out_pkt = av_packet_alloc();
  if (tc->config == nullptr || tc->decoded == nullptr || tc->enc_in == nullptr ||
      tc->in_pkt == nullptr || tc->out_pkt == nullptr) {
    zq_tc_close(tc);
    *code = AVERROR(ENOMEM);
    return nullptr;
  }
  if (length > 0) std::memcpy(tc->config, config, static_cast<size_t>(length));
  tc->config_length = length;

  int rc = 0;
  const AVCodec* codec = avcodec_find_decoder(decoderOf(kind));
  if (codec == nullptr) rc = AVERROR_DECODER_NOT_FOUND;
  if (rc == 0) {
    tc->dec = avcodec_alloc_context3(codec);
    if (tc->dec == nullptr) rc = AVERROR(ENOMEM);
  }
  if (rc == 0 && length > 0) {
    // Decoders may read past the end of extradata, hence the zeroed padding. It comes from libav's
    // allocator because avcodec_free_context releases it.
    tc->dec->extradata = static_cast<uint8_t*>(
        av_mallocz(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (tc->dec->extradata == nullptr) {
      rc = AVERROR(ENOMEM);
    } else {
      std::memcpy(tc->dec->extradata, config, static_cast<size_t>(length));
      tc->dec->extradata_size = length;
    }
  }
  if (rc == 0) {
    tc->dec->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Decoders without this option reject it, and the result is ignored on purpose: resample mixes
    // down whatever channels remain.
    av_opt_set(tc->dec, "downmix", "stereo", AV_OPT_SEARCH_CHILDREN);
    rc = avcodec_open2(tc->dec, codec, nullptr);
  }
  if (rc == 0) {
    // The decoder's own values win; the caller's rate and channels only fill in what it does not
    // report.
    const int in_rate = tc->dec->sample_rate >= 1 ? tc->dec->sample_rate : rate;
    const int in_channels =
        tc->dec->ch_layout.nb_channels >= 1 ? tc->dec->ch_layout.nb_channels : channels;
    if (in_rate < 1 || in_channels < 1) {
      rc = AVERROR_INVALIDDATA;
    } else {
      tc->out_rate = outputRate(in_rate);
      tc->out_channels = in_channels >= 2 ? 2 : 1;
      rc = openEncoder(tc);
    }
  }
  if (rc < 0) {
    zq_tc_close(tc);
    *code = rc;
    return nullptr;
  }
  *code = 0;
  return tc;
}

// Takes one non-empty packet. Samples short of a whole frame stay buffered until a later packet or
// zq_tc_finish.
int zq_tc_send(ZQTranscode* tc, const uint8_t* data, int32_t length) {
  if (tc == nullptr || tc->enc == nullptr || data == nullptr || length <= 0) return AVERROR(EINVAL);
  tc->in_pkt->data = const_cast<uint8_t*>(data);
  tc->in_pkt->size = length;
  int rc = avcodec_send_packet(tc->dec, tc->in_pkt);
  tc->in_pkt->data = nullptr;
  tc->in_pkt->size = 0;
  // A damaged packet is dropped without an error, so the track goes on with the next one.
  if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) return rc;
  for (;;) {
    // Frames are taken until the decoder asks for input, as one packet may yield several or none.
    rc = avcodec_receive_frame(tc->dec, tc->decoded);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
      rc = feed(tc);
      return rc < 0 ? rc : 0;
    }
    if (rc < 0) return rc;
    rc = resample(tc, tc->decoded);
    av_frame_unref(tc->decoded);
    if (rc < 0) return rc;
  }
}

// Returns the frame's size, 0 when none is ready, or a negative code. The timestamp counts output
// samples and is negative for the priming frame, which comes at -1024.
int zq_tc_next(ZQTranscode* tc, uint8_t* dst, int32_t capacity, int64_t* timestamp) {
  if (tc == nullptr || dst == nullptr || tc->enc == nullptr) return AVERROR(EINVAL);
  // A frame kept back by an earlier ENOSPC is delivered before another is fetched.
  while (!tc->pending) {
    int rc = avcodec_receive_packet(tc->enc, tc->out_pkt);
    if (rc >= 0) {
      tc->pending = 1;
      break;
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return rc;
    // Nothing ready: give the encoder more and try again while that helps.
    const int sent = feed(tc);
    if (sent < 0) return sent;
    // Must follow feed, since the end can be signalled only once the buffer is empty.
    const int ended = endInput(tc);
    if (ended < 0) return ended;
    // Neither call moved anything, so another round would find the same state. After zq_tc_finish
    // this means that all frames have been taken.
    if (sent == 0 && ended == 0) return 0;
  }
  // pending stays set, so a call with a larger destination gets the same frame.
  if (tc->out_pkt->size > capacity) return AVERROR(ENOSPC);
  std::memcpy(dst, tc->out_pkt->data, static_cast<size_t>(tc->out_pkt->size));
  if (timestamp != nullptr) *timestamp = tc->out_pkt->pts;
  const int size = tc->out_pkt->size;
  av_packet_unref(tc->out_pkt);
  tc->pending = 0;
  return size;
}

int zq_tc_finish(ZQTranscode* tc) {
  if (tc == nullptr || tc->enc == nullptr) return AVERROR(EINVAL);
  // Brings out the samples the resampler still holds, before the padding is worked out.
  int rc = resample(tc, nullptr);
  if (rc < 0) return rc;
  // The encoder takes only whole frames, so the rest is filled with silence: 1500 samples leave
  // 476 over, and 548 zeros make 2048. An exact multiple, or nothing at all, gets no padding.
  if (tc->buffered % kFrameSamples != 0) {
    const int pad = kFrameSamples - tc->buffered % kFrameSamples;
    rc = reserve(tc, int64_t{tc->buffered} + pad);
    if (rc < 0) return rc;
    for (int c = 0; c < 2; ++c) {
      std::memset(tc->buf[c] + tc->buffered, 0, static_cast<size_t>(pad) * sizeof(float));
    }
    tc->buffered += pad;
  }
  // From here endInput may act. If the encoder cannot take everything now, zq_tc_next feeds the
  // rest and signals the end.
  tc->finishing = 1;
  rc = feed(tc);
  if (rc < 0) return rc;
  rc = endInput(tc);
  return rc < 0 ? rc : 0;
}

// Drops everything in flight but keeps the decoder's configuration, the output format and the
// allocated sample buffers.
int zq_tc_reset(ZQTranscode* tc) {
  if (tc == nullptr) return AVERROR(EINVAL);
  if (tc->dec != nullptr) avcodec_flush_buffers(tc->dec);
  swr_free(&tc->swr);
  av_channel_layout_uninit(&tc->swr_layout);
  // An encoder that was told its input has ended takes no more frames, so a new one is opened,
  // which also restarts the timestamps at 0.
  avcodec_free_context(&tc->enc);
  av_packet_unref(tc->out_pkt);
  tc->pending = 0;
  tc->buffered = 0;
  tc->finishing = 0;
  tc->ended = 0;
  return openEncoder(tc);
}

int32_t zq_tc_rate(const ZQTranscode* tc) { return tc != nullptr ? tc->out_rate : 0; }
int32_t zq_tc_channels(const ZQTranscode* tc) { return tc != nullptr ? tc->out_channels : 0; }

}  // extern "C"
