// The frame codec against what the bytes themselves cost. Writes go to a sink
// that keeps nothing (and takes a gather write's pieces where they lie, as
// the TLS and TCP streams do), reads come from a frame held in memory, so
// what is measured is the codec's own copies and allocations:
//   BM_VideoFrame1MiB          WriteMsg + ReadMsg of a 1 MiB VideoFrame
//   BM_VideoFrame1MiB_Baseline one memcpy of the same bytes
//   BM_VideoFrame1MiB_HandFramed  the frame packed by hand into a reused
//                              buffer, written, and read back into another
//   BM_Pointer / BM_Key        encode + write + read + decode of one message
//   BM_PointerCodec / BM_KeyCodec  encode + decode of one message without a
//                              stream: EncodeFrameTo into a buffer on the
//                              stack, DecodeFrameAs of that frame
//   BM_Pointer_Baseline / BM_Key_Baseline  the same fields packed and
//                              unpacked by hand on the stack (also run as
//                              BM_PointerCodec_Baseline / BM_KeyCodec_Baseline)
// scripts/bench prints each figure against its _Baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <cstring>
#include <vector>

#include "internal/base/stream.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/frame.h"

namespace quarn::proto {
namespace {

constexpr std::size_t kVideoBytes = std::size_t{1} << 20;

// Counts what it is given.
class Sink : public base::Stream {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return base::Fail(base::ErrEOF);
  }
  base::Result<std::size_t> Write(base::ByteView data) override {
    benchmark::DoNotOptimize(data.data());
    written_ += data.size();
    return data.size();
  }
  // Takes the pieces where they lie, as the TLS and TCP streams do.
  base::Result<std::size_t> WriteV(std::span<const base::ByteView> pieces) override {
    std::size_t n = 0;
    for (const base::ByteView p : pieces) {
      benchmark::DoNotOptimize(p.data());
      n += p.size();
    }
    written_ += n;
    return n;
  }
  base::Status Close() override { return base::Ok(); }
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void SetWriteDeadline(std::optional<base::SteadyTime>) override {}
  base::Addr LocalAddr() const override { return {"bench", "sink"}; }
  base::Addr RemoteAddr() const override { return {"bench", "sink"}; }

 private:
  std::size_t written_ = 0;
};

// Gives one frame's bytes again and again.
class Source : public base::Stream {
 public:
  explicit Source(base::Bytes frame) : frame_(std::move(frame)) {}
  void Rewind() { pos_ = 0; }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == frame_.size()) return base::Fail(base::ErrEOF);
    const std::size_t n = std::min(buf.size(), frame_.size() - pos_);
    std::memcpy(buf.data(), frame_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<std::size_t> Write(base::ByteView data) override { return data.size(); }
  base::Status Close() override { return base::Ok(); }
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void SetWriteDeadline(std::optional<base::SteadyTime>) override {}
  base::Addr LocalAddr() const override { return {"bench", "source"}; }
  base::Addr RemoteAddr() const override { return {"bench", "source"}; }

 private:
  base::Bytes frame_;
  std::size_t pos_ = 0;
};

VideoFrame videoFrame() {
  VideoFrame f;
  f.Seq = 7;
  f.Keyframe = true;
  base::Bytes data(kVideoBytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  f.Data = base::Blob(std::move(data));
  return f;
}

template <class M>
void roundTrip(benchmark::State& state, const M& m, std::size_t bytes) {
  Sink sink;
  Source source(*EncodeFrame(m));
  for (auto _ : state) {
    if (!WriteMsg(sink, m)) state.SkipWithError("write failed");
    source.Rewind();
    auto back = ReadMsg(source);
    if (!back) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back->get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_VideoFrame1MiB(benchmark::State& state) {
  const VideoFrame f = videoFrame();
  roundTrip(state, f, kVideoBytes);
}

void BM_VideoFrame1MiB_Baseline(benchmark::State& state) {
  const VideoFrame f = videoFrame();
  std::vector<std::uint8_t> out(kVideoBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), f.Data.data(), kVideoBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kVideoBytes) * state.iterations());
}

void BM_VideoFrame1MiB_HandFramed(benchmark::State& state) {
  const VideoFrame f = videoFrame();
  Sink sink;
  Source source(*EncodeFrame(f));
  std::vector<std::uint8_t> frame(kHeaderSize + kVideoBytes);
  std::vector<std::uint8_t> in(kVideoBytes + VideoFrame::kPrefixSize);
  for (auto _ : state) {
    frame[0] = kProtocolVersion;
    frame[1] = VideoFrame::kType;
    std::memcpy(frame.data() + kHeaderSize, f.Data.data(), kVideoBytes);
    (void)sink.Write(frame);
    source.Rewind();
    std::uint8_t header[kHeaderSize];
    (void)base::ReadFull(source, header);
    (void)base::ReadFull(source, in);
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kVideoBytes) * state.iterations());
}

Pointer pointer() {
  Pointer p;
  p.Action = PointerAction::kMove;
  p.X = 1234;
  p.Y = 567;
  p.Generation = 99;
  return p;
}

Key key() {
  Key k;
  k.VirtualKey = 0x41;
  k.ScanCode = 0x1e;
  k.Down = true;
  return k;
}

void BM_Pointer(benchmark::State& state) { roundTrip(state, pointer(), Pointer::kSize); }
void BM_Key(benchmark::State& state) { roundTrip(state, key(), Key::kSize); }

template <class M>
void codec(benchmark::State& state, M m) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(m);
    std::uint8_t buf[kHeaderSize + M::kSize];
    auto n = EncodeFrameTo(m, buf);
    if (!n) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf);
    auto back = DecodeFrameAs<M>(base::ByteView(buf, *n));
    if (!back) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(*back);
  }
}

void BM_PointerCodec(benchmark::State& state) { codec(state, pointer()); }
void BM_KeyCodec(benchmark::State& state) { codec(state, key()); }

void putBE(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t getBE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The same frame and checks by hand: no allocation, no virtual call.
void BM_Pointer_Baseline(benchmark::State& state) {
  Pointer p = pointer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    std::uint8_t buf[kHeaderSize + Pointer::kSize];
    buf[0] = kProtocolVersion;
    buf[1] = Pointer::kType;
    putBE(buf + 2, Pointer::kSize, 4);
    buf[6] = static_cast<std::uint8_t>(p.Action);
    buf[7] = static_cast<std::uint8_t>(p.Button);
    putBE(buf + 8, static_cast<std::uint32_t>(p.X), 4);
    putBE(buf + 12, static_cast<std::uint32_t>(p.Y), 4);
    buf[16] = p.Buttons;
    putBE(buf + 17, p.Generation, 8);
    benchmark::DoNotOptimize(buf);
    Pointer q;
    if (buf[0] != kProtocolVersion || buf[1] != Pointer::kType || getBE(buf + 2, 4) != 19) {
      state.SkipWithError("bad frame");
    }
    q.Action = PointerAction{buf[6]};
    q.Button = PointerButton{buf[7]};
    q.X = static_cast<std::int32_t>(getBE(buf + 8, 4));
    q.Y = static_cast<std::int32_t>(getBE(buf + 12, 4));
    q.Buttons = buf[16];
    q.Generation = getBE(buf + 17, 8);
    benchmark::DoNotOptimize(q);
  }
}

void BM_Key_Baseline(benchmark::State& state) {
  Key k = key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(k);
    std::uint8_t buf[kHeaderSize + Key::kSize];
    buf[0] = kProtocolVersion;
    buf[1] = Key::kType;
    putBE(buf + 2, Key::kSize, 4);
    putBE(buf + 6, k.VirtualKey, 2);
    putBE(buf + 8, k.ScanCode, 2);
    buf[10] = k.Down ? 1 : 0;
    buf[11] = k.Extended ? 1 : 0;
    benchmark::DoNotOptimize(buf);
    Key q;
    if (buf[0] != kProtocolVersion || buf[1] != Key::kType || getBE(buf + 2, 4) != 6 ||
        buf[10] > 1 || buf[11] > 1) {
      state.SkipWithError("bad frame");
    }
    q.VirtualKey = static_cast<std::uint16_t>(getBE(buf + 6, 2));
    q.ScanCode = static_cast<std::uint16_t>(getBE(buf + 8, 2));
    q.Down = buf[10] == 1;
    q.Extended = buf[11] == 1;
    benchmark::DoNotOptimize(q);
  }
}

// QUARN_BENCH_ITERATIONS=n runs every benchmark exactly n times: a fixed
// amount of work, for timing the whole program from outside.
void fixedIterations(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("QUARN_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

BENCHMARK(BM_VideoFrame1MiB)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_VideoFrame1MiB_Baseline)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_VideoFrame1MiB_HandFramed)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_Pointer)->Apply(fixedIterations);
BENCHMARK(BM_Pointer_Baseline)->Apply(fixedIterations);
BENCHMARK(BM_Key)->Apply(fixedIterations);
BENCHMARK(BM_Key_Baseline)->Apply(fixedIterations);
BENCHMARK(BM_PointerCodec)->Apply(fixedIterations);
BENCHMARK(BM_Pointer_Baseline)->Name("BM_PointerCodec_Baseline")->Apply(fixedIterations);
BENCHMARK(BM_KeyCodec)->Apply(fixedIterations);
BENCHMARK(BM_Key_Baseline)->Name("BM_KeyCodec_Baseline")->Apply(fixedIterations);

}  // namespace
}  // namespace quarn::proto

BENCHMARK_MAIN();
