// Single-threaded software decoding of 300 frames of 1920 x 1080 H.264 to
// RGBA and to NV12 in the viewer's video reader's way, against libavcodec
// and libswscale called directly on the same packets (the _Baseline figures;
// scripts/bench prints each ratio). The reader hands each RGBA picture on to
// the window; a picture comes back once the window lets it go and is given
// to the decoder before the next frame is received. The argument is the
// number of pictures past the reader while it decodes the next: 0 when each
// comes back at once, 1 when the window keeps up (it shows the last one), 2
// when one more waits in the latest-frame slot. In NV12 (the HQ main
// picture) the reader keeps the last planes for the auxiliary merge and
// gives back the ones they replace. The baselines write into as many
// buffers of their own in turn: one picture that the window shows cannot be
// written with the next, and a buffer written again later is colder in the
// cache, whoever decodes.
// Set QUARN_AVCODEC_BENCH_STREAM to a path to also write the stream there
// (for comparing with other decoders by hand).
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/streams_test_util.h"

namespace quarn::avcodec {
namespace {

constexpr int kFrames = 300;

// Made once: a moving 1080p desktop-like picture, one keyframe, then P frames.
const std::vector<base::Bytes>* stream(std::string* why) {
  static std::string failure;
  static const std::vector<base::Bytes> kPackets = [] {
    av_log_set_level(AV_LOG_ERROR);
    testing::EncodeSpec spec = testing::Spec("h264", kFrames);
    spec.Width = 1920;
    spec.Height = 1080;
    spec.Preset = "veryfast";
    spec.Threads = true;
    auto encoded = testing::Encode(spec);
    if (!encoded) {
      failure = encoded.error().Message();
      return std::vector<base::Bytes>{};
    }
    if (!encoded->Unavailable.empty()) {
      failure = encoded->Unavailable;
      return std::vector<base::Bytes>{};
    }
    if (const char* path = std::getenv("QUARN_AVCODEC_BENCH_STREAM")) {
      std::ofstream out(path, std::ios::binary);
      for (const auto& p : encoded->Packets) {
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
      }
    }
    return std::move(encoded->Packets);
  }();
  *why = failure;
  return kPackets.empty() ? nullptr : &kPackets;
}

template <class Receive>
void decodeAll(benchmark::State& state, Receive receive) {
  std::string why;
  const auto* packets = stream(&why);
  if (packets == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (const auto& p : *packets) bytes += p.size();
  for (auto _ : state) {
    auto d = New("h264");
    if (!d) {
      state.SkipWithError(d.error().Message().c_str());
      return;
    }
    for (std::size_t i = 0; i < packets->size(); ++i) {
      if (!d->Submit((*packets)[i], static_cast<std::int64_t>(i))) {
        state.SkipWithError("submit failed");
        return;
      }
      if (!receive(*d)) {
        state.SkipWithError("receive failed");
        return;
      }
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                             benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_DecodeH264_1080p_RGBA(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  std::deque<base::Bytes> downstream;
  std::optional<base::Bytes> given_back;
  decodeAll(state, [&](Decoder& d) {
    if (given_back) d.Recycle(std::move(*std::exchange(given_back, std::nullopt)));
    auto f = d.ReceiveRGBA();
    if (!f) return false;
    benchmark::DoNotOptimize(f->Image.Pix.data());
    downstream.push_back(std::move(f->Image.Pix));
    if (downstream.size() > held) {
      given_back = std::move(downstream.front());
      downstream.pop_front();
    }
    return true;
  });
}

void BM_DecodeH264_1080p_NV12(benchmark::State& state) {
  std::optional<base::Bytes> kept;
  decodeAll(state, [&](Decoder& d) {
    auto f = d.ReceiveNV12();
    if (!f) return false;
    benchmark::DoNotOptimize(f->Data.data());
    if (kept) d.Recycle(std::move(*kept));
    kept = std::move(f->Data);
    return true;
  });
}

// libavcodec (one thread, low delay, as the decoder sets it) and swscale to
// `target` straight into held + 1 buffers in turn.
void direct(benchmark::State& state, AVPixelFormat target, std::size_t held) {
  std::string why;
  const auto* packets = stream(&why);
  if (packets == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<std::vector<std::uint8_t>> buffers(held + 1,
                                                 std::vector<std::uint8_t>(1920 * 1080 * 4));
  std::size_t turn = 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    ctx->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      state.SkipWithError("open failed");
      break;
    }
    for (const auto& p : *packets) {
      if (av_new_packet(pkt, static_cast<int>(p.size())) < 0) break;
      std::copy(p.begin(), p.end(), pkt->data);
      if (avcodec_send_packet(ctx, pkt) < 0) state.SkipWithError("send failed");
      av_packet_unref(pkt);
      if (avcodec_receive_frame(ctx, frame) < 0) {
        state.SkipWithError("receive failed");
        continue;
      }
      std::vector<std::uint8_t>& out = buffers[turn++ % buffers.size()];
      sws = sws_getCachedContext(sws, frame->width, frame->height,
                                 static_cast<AVPixelFormat>(frame->format), frame->width,
                                 frame->height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
      uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
      int strides[4] = {frame->width * 4, 0, 0, 0};
      if (target == AV_PIX_FMT_NV12) {
        planes[1] = out.data() + static_cast<std::size_t>(frame->width) * frame->height;
        strides[0] = frame->width;
        strides[1] = frame->width;
      }
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
      benchmark::DoNotOptimize(out.data());
      av_frame_unref(frame);
    }
    avcodec_free_context(&ctx);
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                             benchmark::Counter::kIsRate);
}

void BM_DecodeH264_1080p_RGBA_Baseline(benchmark::State& state) {
  direct(state, AV_PIX_FMT_RGBA, static_cast<std::size_t>(state.range(0)));
}
void BM_DecodeH264_1080p_NV12_Baseline(benchmark::State& state) {
  direct(state, AV_PIX_FMT_NV12, 1);
}

// QUARN_BENCH_ITERATIONS=n runs every benchmark exactly n times: a fixed
// amount of work, for timing the whole program from outside.
void fixedIterations(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("QUARN_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

BENCHMARK(BM_DecodeH264_1080p_RGBA)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fixedIterations);
BENCHMARK(BM_DecodeH264_1080p_RGBA_Baseline)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fixedIterations);
BENCHMARK(BM_DecodeH264_1080p_NV12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fixedIterations);
BENCHMARK(BM_DecodeH264_1080p_NV12_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fixedIterations);

}  // namespace
}  // namespace quarn::avcodec

BENCHMARK_MAIN();
