// Shrinking a 3840 x 2160 RGBA picture to 1920 x 1080: the shrinker, with
// its bands on every processor and on one, against FFmpeg's bicubic scaler
// of the same sizes as it comes (one thread).
#include <sched.h>

#include <random>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "client/internal/picture/shrinker.h"
#include "client/internal/picture/shrinker_internal.h"

namespace quarn::picture {
namespace {

constexpr int kSrcW = 3840;
constexpr int kSrcH = 2160;
constexpr int kDstW = 1920;
constexpr int kDstH = 1080;

// A desktop-like picture: flat areas, gradients and some noise.
const RGBA& source() {
  static const RGBA kImg = [] {
    RGBA p = RGBA::New(kSrcW, kSrcH);
    std::mt19937 rng(7);
    for (int y = 0; y < kSrcH; ++y) {
      for (int x = 0; x < kSrcW; ++x) {
        std::uint8_t* px = &p.Pix[p.Offset(x, y)];
        bool text = (y / 24) % 3 == 0 && (x / 8) % 5 != 0;
        px[0] = text ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(x / 16);
        px[1] = text ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(y / 9);
        px[2] = static_cast<std::uint8_t>((x + y) / 24);
        px[3] = 255;
      }
    }
    return p;
  }();
  return kImg;
}

void BmShrinker(benchmark::State& state) {
  const RGBA& src = source();
  RGBA dst = RGBA::New(kDstW, kDstH);
  Shrinker s;
  // The filters and work buffer are built on the first call and kept.
  if (!s.Shrink(dst, src, src.Bounds)) state.SkipWithError("shrink failed");
  for (auto _ : state) {
    if (!s.Shrink(dst, src, src.Bounds)) state.SkipWithError("shrink failed");
    benchmark::DoNotOptimize(dst.Pix.data());
  }
  state.counters["threads"] = internal::processorLimit();
}
BENCHMARK(BmShrinker)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shrinker with this thread held to one processor: a single band.
void BmShrinkerOneThread(benchmark::State& state) {
  cpu_set_t all;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_getaffinity(0, sizeof(all), &all) != 0 ||
      sched_setaffinity(0, sizeof(one), &one) != 0) {
    state.SkipWithError("affinity");
    return;
  }
  BmShrinker(state);
  sched_setaffinity(0, sizeof(all), &all);
}
BENCHMARK(BmShrinkerOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BmSwscaleBicubic(benchmark::State& state) {
  SwsContext* ctx = sws_alloc_context();
  if (ctx == nullptr) {
    state.SkipWithError("swscale context");
    return;
  }
  av_opt_set_int(ctx, "srcw", kSrcW, 0);
  av_opt_set_int(ctx, "srch", kSrcH, 0);
  av_opt_set_int(ctx, "src_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(ctx, "dstw", kDstW, 0);
  av_opt_set_int(ctx, "dsth", kDstH, 0);
  av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(ctx, "sws_flags", SWS_BICUBIC, 0);
  if (sws_init_context(ctx, nullptr, nullptr) < 0) {
    sws_freeContext(ctx);
    state.SkipWithError("swscale context");
    return;
  }
  const RGBA& src = source();
  RGBA dst = RGBA::New(kDstW, kDstH);
  const std::uint8_t* in[4] = {src.Pix.data(), nullptr, nullptr, nullptr};
  const int in_stride[4] = {src.Stride, 0, 0, 0};
  std::uint8_t* out[4] = {dst.Pix.data(), nullptr, nullptr, nullptr};
  const int out_stride[4] = {dst.Stride, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, in, in_stride, 0, kSrcH, out, out_stride);
    benchmark::DoNotOptimize(dst.Pix.data());
  }
  sws_freeContext(ctx);
}
BENCHMARK(BmSwscaleBicubic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn::picture

BENCHMARK_MAIN();
