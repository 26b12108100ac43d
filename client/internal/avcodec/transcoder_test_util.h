// Sound encoded at test time with the system's libavcodec encoders, and a
// decoder of ADTS frames, for the transcoder's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::avcodec::testing {

// Encoders must hold at least one name, because EncodeAudio puts the first into its message when
// none of them is found.
struct AudioSpec {
  std::vector<std::string> Encoders;  // the first one present is used
  int Rate = 48000;
  int Channels = 2;
  int Samples = 48000;  // per channel
  double ToneHz = 440;
};

// An encoder may emit a packet without bytes; it stays in Packets as an empty entry, so readers
// must expect one.
struct AudioStream {
  std::vector<base::Bytes> Packets;
  base::Bytes Config;  // the encoder's extradata
  // Non-empty when no encoder here can make this stream: the reason to skip.
  std::string Unavailable;
};

namespace detail {

// Owns the libav objects of one call and frees them on each return path, early errors included.
// The free functions accept pointers that are still null, so a half-filled one is fine. A copy
// would free the same objects twice.
struct AudioResources {
  AVCodecContext* Ctx = nullptr;
  AVFrame* Frame = nullptr;
  AVPacket* Pkt = nullptr;
  ~AudioResources() {
    avcodec_free_context(&Ctx);
    av_frame_free(&Frame);
    av_packet_free(&Pkt);
  }
};

// Writes v as sample i of one channel in either memory layout. Sample 3 of channel 1 in packed
// stereo is index 3 * 2 + 1 = 7 of plane 0; in a planar format it is index 3 of plane 1.
inline void putSample(AVFrame* f, int channel, int i, double v) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const int channels = f->ch_layout.nb_channels;
  const int index = planar ? i : i * channels + channel;
  std::uint8_t* base = f->extended_data[planar ? channel : 0];
  // Folding planar formats into their packed twins lets one case serve both, since base and index
  // already account for the layout.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_FLT:
      reinterpret_cast<float*>(base)[index] = static_cast<float>(v);
      break;
    case AV_SAMPLE_FMT_S16:
      reinterpret_cast<std::int16_t*>(base)[index] = static_cast<std::int16_t>(v * 32000);
      break;
    case AV_SAMPLE_FMT_S32:
      reinterpret_cast<std::int32_t*>(base)[index] = static_cast<std::int32_t>(v * 2.0e9);
      break;
    default:
      break;
  }
}

// Takes packets until the encoder wants more input (EAGAIN) or, after the flush, has ended; both
// count as success.
inline base::Status drainAudio(AVCodecContext* ctx, AVPacket* pkt, std::vector<base::Bytes>& out) {
  for (;;) {
    const int rc = avcodec_receive_packet(ctx, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return base::Ok();
    if (rc < 0) return base::Fail(base::Errorf("receive packet: {}", rc));
    // The bytes are copied because the packet is emptied and reused in the next round.
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
}

}  // namespace detail

// A tone of spec.Samples samples per channel, encoded.
inline base::Result<AudioStream> EncodeAudio(const AudioSpec& spec) {
  AudioStream result;
  const AVCodec* codec = nullptr;
  for (const auto& name : spec.Encoders) {
    codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec != nullptr) break;
  }
  if (codec == nullptr) {
    // A missing encoder gives a successful result with a reason, so that a test can skip instead
    // of fail.
    result.Unavailable = "no encoder " + spec.Encoders.front() + " in this libavcodec";
    return result;
  }
  detail::AudioResources r;
  r.Ctx = avcodec_alloc_context3(codec);
  r.Frame = av_frame_alloc();
  r.Pkt = av_packet_alloc();
  if (r.Ctx == nullptr || r.Frame == nullptr || r.Pkt == nullptr)
    return base::Fail("out of memory");
  r.Ctx->sample_rate = spec.Rate;
  r.Ctx->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&r.Ctx->ch_layout, spec.Channels);
  // One tick is one sample, which is why the sample index start can serve as pts below.
  r.Ctx->time_base = AVRational{1, spec.Rate};
  if (int rc = avcodec_open2(r.Ctx, codec, nullptr); rc < 0) {
    char text[128] = {};
    av_strerror(rc, text, sizeof text);
    result.Unavailable = std::string(codec->name) + " cannot encode this here: " + text;
    return result;
  }
  // Read after avcodec_open2, since encoders fill in their extradata while opening.
  if (r.Ctx->extradata_size > 0) {
    result.Config.assign(r.Ctx->extradata, r.Ctx->extradata + r.Ctx->extradata_size);
  }
  // The frame size is 0 for encoders that take any number of samples; 1024 is then used.
  const int frame_size = r.Ctx->frame_size > 0 ? r.Ctx->frame_size : 1024;
  for (int start = 0; start < spec.Samples; start += frame_size) {
    av_frame_unref(r.Frame);
    r.Frame->nb_samples = std::min(frame_size, spec.Samples - start);
    // With a frame size of 1536, 24000 samples leave 960 for the sixteenth frame. An encoder with
    // neither capability gets 1536 there, so the stream can run longer than spec.Samples.
    if ((codec->capabilities &
         (AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME)) == 0 &&
        r.Frame->nb_samples < frame_size) {
      r.Frame->nb_samples = frame_size;  // fixed-size encoders: pad with the tone
    }
    r.Frame->format = r.Ctx->sample_fmt;
    r.Frame->sample_rate = spec.Rate;
    av_channel_layout_copy(&r.Frame->ch_layout, &r.Ctx->ch_layout);
    if (av_frame_get_buffer(r.Frame, 0) < 0) return base::Fail("frame buffer");
    for (int i = 0; i < r.Frame->nb_samples; ++i) {
      // The phase counts from the start of the stream, not of the frame, so the tone runs on
      // without a jump between frames.
      const double v = 0.5 * std::sin(2 * M_PI * spec.ToneHz * (start + i) / spec.Rate);
      for (int c = 0; c < spec.Channels; ++c) detail::putSample(r.Frame, c, i, v);
    }
    r.Frame->pts = start;
    if (int rc = avcodec_send_frame(r.Ctx, r.Frame); rc < 0) {
      return base::Fail(base::Errorf("send frame: {}", rc));
    }
    // Draining after each frame keeps the encoder ready for the next one; a send that met EAGAIN
    // would count as a failure here.
    QUARN_RETURN_IF_ERROR(detail::drainAudio(r.Ctx, r.Pkt, result.Packets));
  }
  // A null frame marks the end of input and releases the packets the encoder still holds back.
  if (int rc = avcodec_send_frame(r.Ctx, nullptr); rc < 0) {
    return base::Fail(base::Errorf("flush: {}", rc));
  }
  QUARN_RETURN_IF_ERROR(detail::drainAudio(r.Ctx, r.Pkt, result.Packets));
  return result;
}

struct DecodedAAC {
  int Rate = 0;
  int Channels = 0;
  // The encoder's priming samples are kept at the front, so the sound itself begins 1024 samples
  // in.
  std::vector<float> First;  // the first channel's samples
};

// Decodes ADTS frames with libavcodec's AAC decoder.
inline base::Result<DecodedAAC> DecodeADTS(const std::vector<base::Bytes>& frames) {
  DecodedAAC out;
  detail::AudioResources r;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return base::Fail("no AAC decoder");
  r.Ctx = avcodec_alloc_context3(codec);
  r.Frame = av_frame_alloc();
  r.Pkt = av_packet_alloc();
  if (r.Ctx == nullptr || r.Frame == nullptr || r.Pkt == nullptr)
    return base::Fail("out of memory");
  r.Ctx->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
  if (avcodec_open2(r.Ctx, codec, nullptr) < 0) return base::Fail("open AAC decoder");
  // Collects what the decoder has ready after a packet. The format is checked before plane 0 is
  // read as floats, because request_sample_fmt is only a wish.
  auto receive = [&]() -> base::Status {
    for (;;) {
      const int rc = avcodec_receive_frame(r.Ctx, r.Frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return base::Ok();
      if (rc < 0) return base::Fail(base::Errorf("decode: {}", rc));
      out.Rate = r.Frame->sample_rate;
      out.Channels = r.Frame->ch_layout.nb_channels;
      if (r.Frame->format != AV_SAMPLE_FMT_FLTP) return base::Fail("decoded format");
      const auto* s = reinterpret_cast<const float*>(r.Frame->extended_data[0]);
      out.First.insert(out.First.end(), s, s + r.Frame->nb_samples);
      av_frame_unref(r.Frame);
    }
  };
  for (const auto& f : frames) {
    // av_new_packet adds the padding that decoders need behind the data, which the vector's own
    // storage does not promise.
    if (av_new_packet(r.Pkt, static_cast<int>(f.size())) < 0) return base::Fail("packet");
    std::copy(f.begin(), f.end(), r.Pkt->data);
    const int rc = avcodec_send_packet(r.Ctx, r.Pkt);
    av_packet_unref(r.Pkt);
    if (rc < 0) return base::Fail(base::Errorf("send: {}", rc));
    QUARN_RETURN_IF_ERROR(receive());
  }
  // A null packet starts the drain, so the last receive runs to the end of the stream.
  avcodec_send_packet(r.Ctx, nullptr);
  QUARN_RETURN_IF_ERROR(receive());
  return out;
}

}  // namespace quarn::avcodec::testing
