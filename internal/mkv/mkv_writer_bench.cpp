// The Matroska writer's cost per packet against a plain write of the same
// bytes to the same sink, and its memory over a long recording.
//   BM_MKVWritePacket            Write of one 20 kB H.264 frame (a keyframe
//                                every 30) into a file in /tmp
//   BM_MKVWritePacket_Baseline   one write of the frame's bytes to that file
// BM_MKVWritePacket's label gives the heap in use after 1,000,000 packets (a
// keyframe every 30) beyond the cue list: it must not grow with the number
// of packets.
// scripts/bench prints the figure against its _Baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/mkv/mkv_test_util.h"
#include "internal/mkv/mkv_writer.h"
#include "internal/mkv/sink.h"

namespace {
std::atomic<std::size_t> g_mkv_heap{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_mkv_heap += malloc_usable_size(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_mkv_heap -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace quarn::mkv {
namespace {

constexpr std::size_t kBenchFrame = 20000;
constexpr std::uint64_t kBenchLong = 1000000;

base::Bytes benchFrame(bool key) {
  base::Bytes unit(kBenchFrame, 0x5A);
  unit[0] = key ? 0x65 : 0x41;
  return key ? testing::Cat({testing::StartCode(), testing::H264SPS(), testing::StartCode(),
                             testing::H264PPS(), testing::StartCode(), unit})
             : testing::Cat({testing::StartCode(), unit});
}

// A file in /tmp, removed when done; every run starts it empty.
struct BenchFile {
  BenchFile() {
    char name[] = "/tmp/mkv_writer_bench_XXXXXX";
    Fd = ::mkstemp(name);
    ::unlink(name);
  }
  int Fd = -1;
};

// A sink that keeps no bytes: the writer's own memory only.
class BenchNullSink final : public WriteSeeker {
 public:
  base::Status Write(std::span<const std::uint8_t> data) override {
    at_ += static_cast<std::int64_t>(data.size());
    return base::Ok();
  }
  base::Status Seek(std::int64_t position) override {
    at_ = position;
    return base::Ok();
  }
  base::Result<std::int64_t> Position() override { return at_; }

 private:
  std::int64_t at_ = 0;
};

void BM_MKVWritePacket(benchmark::State& state) {
  const base::Bytes key = benchFrame(true), delta = benchFrame(false);
  BenchFile file;
  FileSink sink(file.Fd);
  Writer w = NewWriter(
      sink, Video{.Codec = proto::Codec::kH264, .Width = 1920, .Height = 1080, .FPS = 30});
  Packet p;
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (i % 4096 == 0) {
      state.PauseTiming();
      (void)sink.Truncate(0);
      (void)sink.Seek(0);
      w = NewWriter(sink,
                    Video{.Codec = proto::Codec::kH264, .Width = 1920, .Height = 1080, .FPS = 30});
      state.ResumeTiming();
    }
    p.AtMicros = i * 33333;
    p.Keyframe = i % 30 == 0;
    p.Data = p.Keyframe ? key : delta;
    benchmark::DoNotOptimize(w.Write(p));
    ++i;
  }

  // Memory over a long run, without the file.
  BenchNullSink null;
  const std::size_t before = g_mkv_heap.load();
  std::size_t cues = 0;
  {
    Writer long_run = NewWriter(
        null, Video{.Codec = proto::Codec::kH264, .Width = 1920, .Height = 1080, .FPS = 30});
    const base::Bytes small_key = testing::H264Keyframe(), small_delta = testing::H264Delta();
    for (std::uint64_t n = 0; n < kBenchLong; ++n) {
      p.AtMicros = n * 33333;
      p.Keyframe = n % 30 == 0;
      p.Data = p.Keyframe ? small_key : small_delta;
      if (p.Keyframe) ++cues;
      (void)long_run.Write(p);
    }
    // A cue is 16 bytes; the vector may hold up to twice its size.
    const std::size_t used = g_mkv_heap.load() - before;
    const std::size_t cue_list = 2 * 16 * cues;
    state.SetLabel("heap beyond the cue list after " + std::to_string(kBenchLong) +
                   " packets: " + std::to_string(used > cue_list ? used - cue_list : 0) + " bytes");
  }
}
BENCHMARK(BM_MKVWritePacket)->Unit(benchmark::kMicrosecond);

void BM_MKVWritePacket_Baseline(benchmark::State& state) {
  const base::Bytes key = benchFrame(true), delta = benchFrame(false);
  BenchFile file;
  FileSink sink(file.Fd);
  Packet p;
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (i % 4096 == 0) {
      state.PauseTiming();
      (void)sink.Truncate(0);
      (void)sink.Seek(0);
      state.ResumeTiming();
    }
    // The packet is filled as the writer's is: a copy of the frame.
    p.Data = i % 30 == 0 ? key : delta;
    benchmark::DoNotOptimize(sink.Write(p.Data));
    ++i;
  }
}
BENCHMARK(BM_MKVWritePacket_Baseline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::mkv

BENCHMARK_MAIN();
