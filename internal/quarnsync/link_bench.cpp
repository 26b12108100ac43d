// Sync link throughput on loopback TCP: one 256 MiB file from a sending link
// to a receiving link (offer with its SHA-256, paced chunks, acknowledgements,
// the receiver's check), against a plain copy of the same bytes over the
// same kind of socket pair.
//   BM_SyncSendHigh, BM_SyncSendLow   the link at high and at low priority
//   BM_Sync*_Baseline                 64 KiB writes on one socket, reads on the other
// scripts/bench prints each figure against its _Baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/sha256.h"
#include "internal/base/stream.h"
#include "internal/quarnsync/link.h"
#include "internal/transport/peer.h"

namespace quarn::quarnsync {
namespace {

// That is 268435456 bytes, well under kMaxFileSize, so the offer is not refused for its size.
constexpr std::size_t kBenchFile = std::size_t{256} << 20;

// Built once, on the first call, and only read afterwards. Both benchmark bodies call it ahead of
// their loop, so the filling is not timed.
const base::Bytes& benchContent() {
  static const base::Bytes kData = [] {
    base::Bytes d(kBenchFile);
    // i * 7 alone would repeat every 256 bytes; the second term shifts the pattern by one at each
    // multiple of 4099. Byte 4099 is 28693 + 1 = 28694, which is cut to 22.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
    return d;
  }();
  return kData;
}

// The content read in place, without a copy per run.
class BenchFile final : public SourceFile {
 public:
  // At the end of the content n is 0, so a read there returns 0 and leaves pos_ at the size.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const base::Bytes& d = benchContent();
    const std::size_t n = std::min(buf.size(), d.size() - pos_);
    std::memcpy(buf.data(), d.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // The offer carries the hash of the whole content, so the file is read before its first chunk
  // leaves and again for the chunks. Each pass has to begin at byte 0.
  base::Status Rewind() override {
    pos_ = 0;
    return base::Ok();
  }
  void Close() override {}

 private:
  std::size_t pos_ = 0;
};

// Hashes what arrives and keeps nothing: the receiver's own work without a
// disk under it.
class BenchIncoming final : public Incoming {
 public:
  void Abort() override {}
  base::Result<std::string> Commit() override { return std::string("bench.bin"); }
  base::Result<bool> Verify(const base::Sha256Sum& sum) override { return h_.Sum() == sum; }
  base::Result<std::size_t> Write(base::ByteView data) override {
    h_.Update(data);
    return data.size();
  }

 private:
  base::Sha256Hash h_;
};

class BenchSink final : public Sink {
 public:
  Answer Begin(const std::string&, std::int64_t, const base::Sha256Sum&) override {
    // Status keeps its default 0, which together with an Incoming accepts the offer.
    return {.Incoming = std::make_unique<BenchIncoming>()};
  }
};

// Returns the dialed end first and the accepted end second, or nullopt if any step failed. Port 0
// lets the system choose a free port.
std::optional<std::pair<base::StreamPtr, base::StreamPtr>> benchPair() {
  auto listener = base::ListenTCP("127.0.0.1", 0);
  if (!listener) return std::nullopt;
  // The task refers to the local listener, so its result is collected before this function
  // returns.
  auto accepted = std::async(std::launch::async,
                             [&] { return (*listener)->Accept(base::Context::Background()); });
  auto dialed = base::DialTCP(base::Context::Background(),
                              "127.0.0.1:" + std::to_string((*listener)->Port()));
  auto server = accepted.get();
  if (!dialed || !server) return std::nullopt;
  return std::make_pair(std::move(*dialed), std::move(*server));
}

// Connecting, starting both links and stopping them all happen inside the timed loop, so the
// figure includes them along with the transfer.
void sendFile(benchmark::State& state, bool high) {
  benchContent();
  for (auto _ : state) {
    auto pair = benchPair();
    if (!pair) {
      state.SkipWithError("no TCP pair");
      return;
    }
    LinkConfig receiving;
    receiving.Peer = std::make_shared<transport::Peer>(std::move(pair->second));
    receiving.Sink = std::make_shared<BenchSink>();
    // A link without this callback refuses SyncPriority; with it, this end follows the sender's
    // choice.
    receiving.Priority = [](bool) {};
    std::shared_ptr<Link> receiver = StartLink(base::Context::Background(), std::move(receiving));

    // Declared before the sender so that it outlives the callback that refers to it. A promise
    // takes one value, which fits the single job pushed below.
    std::promise<std::uint8_t> status;
    LinkConfig sending;
    sending.Peer = std::make_shared<transport::Peer>(std::move(pair->first));
    sending.High = high;
    sending.Progress = [&status](const Progress& p) {
      if (p.Final) status.set_value(p.Status);
    };
    std::shared_ptr<Link> sender = StartLink(base::Context::Background(), std::move(sending));
    sender->Push("bench.bin", false, 1, [] {
      return base::Result<OpenedFile>(
          OpenedFile{std::make_unique<BenchFile>(), static_cast<std::int64_t>(kBenchFile)});
    });
    // Blocks until the final report. The stored status follows the receiver's hash check, so that
    // work is timed too.
    if (status.get_future().get() != kStatusStored) state.SkipWithError("not stored");
    sender->Stop();
    receiver->Stop();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kBenchFile) * state.iterations());
}

void socketCopy(benchmark::State& state) {
  const base::Bytes& data = benchContent();
  for (auto _ : state) {
    auto pair = benchPair();
    if (!pair) {
      state.SkipWithError("no TCP pair");
      return;
    }
    // Reading needs its own thread: the content is far larger than the socket buffers, and a
    // writer with no reader would block.
    auto reader = std::async(std::launch::async, [&] {
      base::Bytes buf(65536);
      std::size_t want = data.size();
      while (want > 0) {
        auto n = pair->second->Read(buf);
        if (!n) return false;
        // The min keeps the unsigned count from wrapping below zero.
        want -= std::min(want, *n);
      }
      return true;
    });
    const base::ByteView all(data);
    for (std::size_t off = 0; off < all.size(); off += 65536) {
      if (!base::WriteAll(*pair->first,
                          all.subspan(off, std::min<std::size_t>(65536, all.size() - off)))) {
        state.SkipWithError("write failed");
        break;
      }
    }
    if (!reader.get()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kBenchFile) * state.iterations());
}

void BM_SyncSendHigh(benchmark::State& state) { sendFile(state, true); }
void BM_SyncSendLow(benchmark::State& state) { sendFile(state, false); }
// Both baselines run the same copy; they exist twice because each figure is matched to its
// baseline by name.
void BM_SyncSendHigh_Baseline(benchmark::State& state) { socketCopy(state); }
void BM_SyncSendLow_Baseline(benchmark::State& state) { socketCopy(state); }

// QUARN_BENCH_ITERATIONS=n runs every benchmark exactly n times.
void benchIterations(benchmark::internal::Benchmark* b) {
  // The work is done on other threads while this one waits, so its own CPU time would say little;
  // wall time is the measure.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  if (const char* n = std::getenv("QUARN_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

BENCHMARK(BM_SyncSendHigh)->Apply(benchIterations);
BENCHMARK(BM_SyncSendHigh_Baseline)->Apply(benchIterations);
BENCHMARK(BM_SyncSendLow)->Apply(benchIterations);
BENCHMARK(BM_SyncSendLow_Baseline)->Apply(benchIterations);

}  // namespace
}  // namespace quarn::quarnsync

BENCHMARK_MAIN();
