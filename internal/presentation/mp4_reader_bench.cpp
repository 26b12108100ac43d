// Opening a long MP4 file (its box tree and every sample table expanded to
// one record per sample) against reading its movie box alone.
//   BM_OpenMP4            openMP4 of a recording of 1,048,576 samples
//   BM_OpenMP4_Baseline   one read of the same file's "moov" bytes
// BM_OpenMP4 reports the peak of the heap it grows while opening, per
// sample, as the counter peak_bytes_per_sample.
// scripts/bench prints the figure against its _Baseline.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/mkv/mkv_test_util.h"
#include "internal/mkv/mp4_writer.h"
#include "internal/mkv/sink.h"
#include "internal/mkv/source.h"
#include "internal/presentation/mp4_reader_internal.h"

// The heap in use and its peak, counted by the program's own operator new.
namespace {
std::atomic<std::size_t> g_mp4_heap{0};
std::atomic<std::size_t> g_mp4_heap_peak{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_mp4_heap += malloc_usable_size(p);
  std::size_t peak = g_mp4_heap_peak.load();
  while (now > peak && !g_mp4_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_mp4_heap -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace quarn::presentation {
namespace {

constexpr std::size_t kBenchSamples = 1048576;

// A recording of 1,048,576 frames at 30 a second, a keyframe every 30.
const base::Bytes& longRecording() {
  static const base::Bytes kFile = [] {
    mkv::BufferSink sink;
    mkv::Video v;
    v.Codec = proto::Codec::kH264;
    v.Width = 64;
    v.Height = 48;
    v.FPS = 30;
    auto w = mkv::NewMP4Writer(sink, v);
    mkv::Packet p;
    for (std::size_t i = 0; i < kBenchSamples; ++i) {
      p.AtMicros = i * 1000000 / 30;
      p.Keyframe = i % 30 == 0;
      p.Data = p.Keyframe ? mkv::testing::H264Keyframe() : mkv::testing::H264Delta();
      if (!w->Write(p)) return base::Bytes();
    }
    if (!w->Finalize(0)) return base::Bytes();
    return sink.Data();
  }();
  return kFile;
}

void BM_OpenMP4(benchmark::State& state) {
  if (longRecording().empty()) return state.SkipWithError("the recording could not be written");
  mkv::MemorySource src(longRecording());
  double peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_mp4_heap.load();
    g_mp4_heap_peak = before;
    auto r = openMP4(src, src.Size());
    if (!r || (*r)->Samples().size() != kBenchSamples) {
      return state.SkipWithError(r ? "wrong sample count" : r.error().Message().c_str());
    }
    peak = static_cast<double>(g_mp4_heap_peak.load() - before);
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_bytes_per_sample"] = peak / kBenchSamples;
}
BENCHMARK(BM_OpenMP4)->Unit(benchmark::kMillisecond);

void BM_OpenMP4_Baseline(benchmark::State& state) {
  if (longRecording().empty()) return state.SkipWithError("the recording could not be written");
  mkv::MemorySource src(longRecording());
  auto top = mp4::readBoxes(src, 0, src.Size());
  const mp4::Box* moov = top ? mp4::findBox(*top, "moov") : nullptr;
  if (moov == nullptr) return state.SkipWithError("no moov");
  for (auto _ : state) {
    base::Bytes moov_bytes(moov->End - moov->Start);
    if (!mkv::ReadFullAt(src, moov_bytes, moov->Start)) return state.SkipWithError("read");
    benchmark::DoNotOptimize(moov_bytes.data());
  }
}
BENCHMARK(BM_OpenMP4_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::presentation

BENCHMARK_MAIN();
