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
//   BM_PointerStream / BM_KeyStream  WriteMsg into an in-memory stream and
//                              ReadMsg back from it, as the control sender
//                              and the agent's reader (or the session's
//                              readers) use them, the record inspected
//   BM_PointerStream_Baseline / BM_KeyStream_Baseline  the same frame packed
//                              by hand, written into the same stream, read
//                              back as a header and a payload and unpacked
//                              with the same checks
//   BM_PointStream / BM_PointStream_Baseline  the same for Point, which
//                              Point mode sends at the pointer's rate
// scripts/bench prints each figure against its _Baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/stream.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/frame.h"
#include "internal/proto/input_messages.h"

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

// Bytes written come back to the reader, as through a connected pair: one
// buffer, emptied whenever the reader catches up with the writer.
class Loop : public base::Stream {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (read_ == written_) return base::Fail(base::ErrEOF);
    const std::size_t n = std::min(buf.size(), written_ - read_);
    std::memcpy(buf.data(), buf_.data() + read_, n);
    read_ += n;
    if (read_ == written_) read_ = written_ = 0;
    return n;
  }
  base::Result<std::size_t> Write(base::ByteView data) override {
    const std::size_t n = std::min(data.size(), buf_.size() - written_);
    std::memcpy(buf_.data() + written_, data.data(), n);
    written_ += n;
    return n;
  }
  base::Status Close() override { return base::Ok(); }
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void SetWriteDeadline(std::optional<base::SteadyTime>) override {}
  base::Addr LocalAddr() const override { return {"bench", "loop"}; }
  base::Addr RemoteAddr() const override { return {"bench", "loop"}; }

 private:
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t read_ = 0;
  std::size_t written_ = 0;
};

// WriteMsg + ReadMsg through the loop; `use` reads the record's fields.
template <class M, class Use>
void throughStream(benchmark::State& state, M m, Use use) {
  Loop loop;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m);
    if (!WriteMsg(loop, m)) state.SkipWithError("write failed");
    auto back = ReadMsg(loop);
    const M* got = back ? MessageAs<M>(*back) : nullptr;
    if (got == nullptr) {
      state.SkipWithError("read failed");
      break;
    }
    use(*got);
  }
}

void BM_PointerStream(benchmark::State& state) {
  throughStream(state, pointer(), [](const Pointer& p) {
    benchmark::DoNotOptimize(p.X);
    benchmark::DoNotOptimize(p.Generation);
  });
}

void BM_KeyStream(benchmark::State& state) {
  throughStream(state, key(), [](const Key& k) {
    benchmark::DoNotOptimize(k.VirtualKey);
    benchmark::DoNotOptimize(k.Down);
  });
}

// The frame header read back by hand: true when it is version 48 with the
// kind and length expected.
bool handHeader(Loop& loop, MsgType kind, std::size_t len) {
  std::uint8_t head[kHeaderSize];
  if (!base::ReadFull(loop, head)) return false;
  return head[0] == kProtocolVersion && head[1] == kind && getBE(head + 2, 4) == len;
}

// The pointer's rules, checked by hand.
bool handPointerOK(const Pointer& p) {
  const auto b = static_cast<std::uint8_t>(p.Button);
  switch (p.Action) {
    case PointerAction::kMove:
      return p.Buttons < 32 && b == 0;
    case PointerAction::kPress:
    case PointerAction::kRelease:
      return p.Buttons < 32 && b >= 1 && b <= 5;
  }
  return false;
}

void BM_PointerStream_Baseline(benchmark::State& state) {
  Loop loop;
  Pointer p = pointer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    if (!handPointerOK(p)) state.SkipWithError("bad pointer");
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
    if (!loop.Write(base::ByteView(buf, sizeof buf))) state.SkipWithError("write failed");
    std::uint8_t in[Pointer::kSize];
    if (!handHeader(loop, Pointer::kType, Pointer::kSize) || !base::ReadFull(loop, in)) {
      state.SkipWithError("read failed");
      break;
    }
    Pointer q;
    q.Action = PointerAction{in[0]};
    q.Button = PointerButton{in[1]};
    q.X = static_cast<std::int32_t>(getBE(in + 2, 4));
    q.Y = static_cast<std::int32_t>(getBE(in + 6, 4));
    q.Buttons = in[10];
    q.Generation = getBE(in + 11, 8);
    if (!handPointerOK(q)) state.SkipWithError("bad pointer");
    benchmark::DoNotOptimize(q.X);
    benchmark::DoNotOptimize(q.Generation);
  }
}

void BM_KeyStream_Baseline(benchmark::State& state) {
  Loop loop;
  Key k = key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(k);
    if (k.VirtualKey < Key::kMinVirtualKey || k.VirtualKey > Key::kMaxVirtualKey) {
      state.SkipWithError("bad key");
    }
    std::uint8_t buf[kHeaderSize + Key::kSize];
    buf[0] = kProtocolVersion;
    buf[1] = Key::kType;
    putBE(buf + 2, Key::kSize, 4);
    putBE(buf + 6, k.VirtualKey, 2);
    putBE(buf + 8, k.ScanCode, 2);
    buf[10] = k.Down ? 1 : 0;
    buf[11] = k.Extended ? 1 : 0;
    if (!loop.Write(base::ByteView(buf, sizeof buf))) state.SkipWithError("write failed");
    std::uint8_t in[Key::kSize];
    if (!handHeader(loop, Key::kType, Key::kSize) || !base::ReadFull(loop, in)) {
      state.SkipWithError("read failed");
      break;
    }
    Key q;
    q.VirtualKey = static_cast<std::uint16_t>(getBE(in, 2));
    q.ScanCode = static_cast<std::uint16_t>(getBE(in + 2, 2));
    if (q.VirtualKey < Key::kMinVirtualKey || q.VirtualKey > Key::kMaxVirtualKey || in[4] > 1 ||
        in[5] > 1) {
      state.SkipWithError("bad key");
    }
    q.Down = in[4] == 1;
    q.Extended = in[5] == 1;
    benchmark::DoNotOptimize(q.VirtualKey);
    benchmark::DoNotOptimize(q.Down);
  }
}

Point point() {
  Point p;
  p.Action = PointAction::kDragMove;
  p.Generation = 99;
  p.X = 1234;
  p.Y = 567;
  return p;
}

void BM_PointStream(benchmark::State& state) {
  throughStream(state, point(), [](const Point& p) {
    benchmark::DoNotOptimize(p.X);
    benchmark::DoNotOptimize(p.Generation);
  });
}

void BM_PointStream_Baseline(benchmark::State& state) {
  Loop loop;
  Point p = point();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    if (p.Action > PointAction::kClear) state.SkipWithError("bad point");
    std::uint8_t buf[kHeaderSize + Point::kSize];
    buf[0] = kProtocolVersion;
    buf[1] = Point::kType;
    putBE(buf + 2, Point::kSize, 4);
    buf[6] = static_cast<std::uint8_t>(p.Action);
    putBE(buf + 7, p.Generation, 8);
    putBE(buf + 15, static_cast<std::uint32_t>(p.X), 4);
    putBE(buf + 19, static_cast<std::uint32_t>(p.Y), 4);
    if (!loop.Write(base::ByteView(buf, sizeof buf))) state.SkipWithError("write failed");
    std::uint8_t in[Point::kSize];
    if (!handHeader(loop, Point::kType, Point::kSize) || !base::ReadFull(loop, in)) {
      state.SkipWithError("read failed");
      break;
    }
    Point q;
    q.Action = PointAction{in[0]};
    q.Generation = getBE(in + 1, 8);
    q.X = static_cast<std::int32_t>(getBE(in + 9, 4));
    q.Y = static_cast<std::int32_t>(getBE(in + 13, 4));
    if (q.Action > PointAction::kClear) state.SkipWithError("bad point");
    benchmark::DoNotOptimize(q.X);
    benchmark::DoNotOptimize(q.Generation);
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
BENCHMARK(BM_PointerStream)->Apply(fixedIterations);
BENCHMARK(BM_PointerStream_Baseline)->Apply(fixedIterations);
BENCHMARK(BM_KeyStream)->Apply(fixedIterations);
BENCHMARK(BM_KeyStream_Baseline)->Apply(fixedIterations);
BENCHMARK(BM_PointStream)->Apply(fixedIterations);
BENCHMARK(BM_PointStream_Baseline)->Apply(fixedIterations);

}  // namespace
}  // namespace quarn::proto

BENCHMARK_MAIN();
