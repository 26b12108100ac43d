// Single-threaded software decoding of 300 frames of 1920 x 1080 H.264 to
// RGBA and to NV12. Set QUARN_AVCODEC_BENCH_STREAM to a path to also write
// the stream there (for comparing with other decoders by hand).
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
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
  decodeAll(state, [](Decoder& d) {
    auto f = d.ReceiveRGBA();
    if (f) benchmark::DoNotOptimize(f->Image.Pix.data());
    return f.has_value();
  });
}

void BM_DecodeH264_1080p_NV12(benchmark::State& state) {
  decodeAll(state, [](Decoder& d) {
    auto f = d.ReceiveNV12();
    if (f) benchmark::DoNotOptimize(f->Data.data());
    return f.has_value();
  });
}

BENCHMARK(BM_DecodeH264_1080p_RGBA)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeH264_1080p_NV12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn::avcodec

BENCHMARK_MAIN();
