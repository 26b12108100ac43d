// Resident memory of a viewer's decoding loop over many frames: 1920 x 1080
// H.264, HEVC and AV1 (where this FFmpeg can encode them) decoded by one
// software decoder to RGBA or NV12, each frame's buffer given back through
// Recycle as the viewer does, or dropped (the "Dropped" figures, for an
// image kept elsewhere and freed later). A short stream is encoded once and
// fed again and again, so the decoder sees a keyframe every kLoop frames.
//
// Counters: resident memory after the first kLoop frames (warm), at the end,
// the largest seen, and the growth from warm to largest, in MiB. Run by hand:
//   QUARN_RSS_FRAMES=10000 decoder_rss_bench --benchmark_filter=H264
// prints the resident memory every 1000 frames to standard error as well.
// Without QUARN_RSS_FRAMES each run decodes 300 frames and prints nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

constexpr int kLoop = 120;  // frames encoded; a keyframe each time round

struct Stream {
  std::vector<base::Bytes> Packets;
  std::string Why;  // set when the codec cannot be encoded here
};

const Stream& stream(const std::string& codec) {
  static std::map<std::string, Stream> streams;
  auto [it, added] = streams.try_emplace(codec);
  if (!added) return it->second;
  av_log_set_level(AV_LOG_ERROR);
  testing::EncodeSpec spec = testing::Spec(codec, kLoop);
  spec.Width = 1920;
  spec.Height = 1080;
  spec.Preset = "veryfast";
  spec.Threads = true;
  auto encoded = testing::Encode(spec);
  if (!encoded) {
    it->second.Why = encoded.error().Message();
  } else if (!encoded->Unavailable.empty()) {
    it->second.Why = encoded->Unavailable;
  } else {
    it->second.Packets = std::move(encoded->Packets);
  }
  return it->second;
}

// Resident set size in MiB, from /proc/self/statm.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

int frameCount(bool* by_hand) {
  const char* n = std::getenv("QUARN_RSS_FRAMES");
  *by_hand = n != nullptr;
  const int frames = n != nullptr ? std::atoi(n) : 300;
  return frames > kLoop ? frames : kLoop + 1;
}

enum class Output { kRGBA, kNV12 };

// One frame received and its buffer given back (or dropped); false on error.
bool receive(Decoder& d, Output out, bool recycle) {
  base::Bytes buffer;
  if (out == Output::kRGBA) {
    auto f = d.ReceiveRGBA();
    if (!f) return false;
    buffer = std::move(f->Image.Pix);
  } else {
    auto f = d.ReceiveNV12();
    if (!f) return false;
    buffer = std::move(f->Data);
  }
  benchmark::DoNotOptimize(buffer.data());
  if (recycle) d.Recycle(std::move(buffer));
  return true;
}

void decodeMany(benchmark::State& state, const std::string& codec, Output out, bool recycle) {
  const std::string name =
      codec + (out == Output::kRGBA ? " RGBA" : " NV12") + (recycle ? "" : " dropped");
  const Stream& s = stream(codec);
  if (s.Packets.empty()) {
    state.SkipWithError(s.Why.c_str());
    return;
  }
  bool by_hand = false;
  const int frames = frameCount(&by_hand);
  double warm = 0, last = 0, largest = 0;
  for (auto _ : state) {
    auto d = New(codec);
    if (!d) {
      state.SkipWithError(d.error().Message().c_str());
      return;
    }
    for (int i = 0; i < frames; ++i) {
      const base::Bytes& packet = s.Packets[static_cast<std::size_t>(i % kLoop)];
      if (!d->Submit(packet, i) || !receive(*d, out, recycle)) {
        state.SkipWithError("decoding failed");
        return;
      }
      if (i + 1 == kLoop) warm = largest = residentMiB();
      if (i + 1 > kLoop && (i + 1) % 100 == 0) largest = std::max(largest, residentMiB());
      if (by_hand && (i + 1) % 1000 == 0) {
        std::fprintf(stderr, "%s frame %5d: resident %.1f MiB\n", name.c_str(), i + 1,
                     residentMiB());
      }
    }
    last = residentMiB();
    largest = std::max(largest, last);
  }
  state.counters["frames"] = frames;
  state.counters["warm_MiB"] = warm;
  state.counters["end_MiB"] = last;
  state.counters["max_MiB"] = largest;
  state.counters["growth_MiB"] = largest - warm;
}

void BM_RSS_H264_RGBA(benchmark::State& s) { decodeMany(s, "h264", Output::kRGBA, true); }
void BM_RSS_H264_NV12(benchmark::State& s) { decodeMany(s, "h264", Output::kNV12, true); }
void BM_RSS_H264_RGBA_Dropped(benchmark::State& s) { decodeMany(s, "h264", Output::kRGBA, false); }
void BM_RSS_HEVC_RGBA(benchmark::State& s) { decodeMany(s, "hevc", Output::kRGBA, true); }
void BM_RSS_HEVC_NV12(benchmark::State& s) { decodeMany(s, "hevc", Output::kNV12, true); }
void BM_RSS_AV1_RGBA(benchmark::State& s) { decodeMany(s, "av1", Output::kRGBA, true); }
void BM_RSS_AV1_NV12(benchmark::State& s) { decodeMany(s, "av1", Output::kNV12, true); }

// One pass each: the figures are memory, not time.
void once(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

BENCHMARK(BM_RSS_H264_RGBA)->Apply(once);
BENCHMARK(BM_RSS_H264_NV12)->Apply(once);
BENCHMARK(BM_RSS_H264_RGBA_Dropped)->Apply(once);
BENCHMARK(BM_RSS_HEVC_RGBA)->Apply(once);
BENCHMARK(BM_RSS_HEVC_NV12)->Apply(once);
BENCHMARK(BM_RSS_AV1_RGBA)->Apply(once);
BENCHMARK(BM_RSS_AV1_NV12)->Apply(once);

}  // namespace
}  // namespace quarn::avcodec

BENCHMARK_MAIN();
