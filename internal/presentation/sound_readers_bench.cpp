// Opening a long FLAC file (its frame index, built in one buffered pass)
// against reading the same file in plain 256 KiB pieces.
//   BM_OpenFLAC            openFLAC of a 30-minute file made by ffmpeg
//   BM_OpenFLAC_Baseline   pread of the whole file in 256 KiB pieces
// scripts/bench prints the figure against its _Baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "internal/mkv/source.h"
#include "internal/presentation/sound_readers_internal.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::presentation {
namespace {

// The file, made once per run; empty when ffmpeg is missing.
const std::filesystem::path& longFLAC() {
  static testkit::TempDir dir;
  static const std::filesystem::path kPath = [] {
    const auto p = dir / "long.flac";
    if (!testing::MakeWithFFmpeg(
            "-f lavfi -i anoisesrc=color=pink:sample_rate=44100:duration=1800 -ac 2 -c:a flac",
            p)) {
      return std::filesystem::path();
    }
    return p;
  }();
  return kPath;
}

void BM_OpenFLAC(benchmark::State& state) {
  if (longFLAC().empty()) return state.SkipWithError("needs ffmpeg");
  auto file = mkv::File::Open(longFLAC());
  const std::uint64_t size = (*file)->Stat()->Size;
  std::size_t frames = 0;
  for (auto _ : state) {
    auto r = openFLAC(**file, size);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    frames = static_cast<std::size_t>((*r)->Length);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OpenFLAC)->Unit(benchmark::kMillisecond);

void BM_OpenFLAC_Baseline(benchmark::State& state) {
  if (longFLAC().empty()) return state.SkipWithError("needs ffmpeg");
  auto file = mkv::File::Open(longFLAC());
  const std::uint64_t size = (*file)->Stat()->Size;
  base::Bytes buf(0x40000);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < size; at += buf.size()) {
      auto n = (*file)->ReadAt(buf, at);
      if (!n) return state.SkipWithError(n.error().Message().c_str());
      sum += buf[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OpenFLAC_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::presentation

BENCHMARK_MAIN();
