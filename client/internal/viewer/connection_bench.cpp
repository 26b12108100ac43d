// 1920 x 1080 H.264 frames from the fake agent over TLS on loopback through a
// Connection into the latest-frame slot, each acknowledged before the next
// is sent, as the window would take them. Reports the time per frame, the
// decode time inside it, the time beyond decoding, and the process's
// resident memory once the run (at least 60 s) is over.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/internal/avcodec/streams_test_util.h"
#include "client/internal/viewer/connection.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"

namespace quarn::viewer {
namespace {

// Length of the clip that is sent round and round: frame 121 of the run carries packet 0 again.
constexpr int kFrames = 120;

// Encodes the clip on the first call and keeps it for the life of the process, so that encoding
// never falls into the measured loop. The returned pointer stays valid, as it points to a static.
// It is null when there are no packets, and `why` then holds the reason.
const std::vector<base::Bytes>* stream(std::string* why) {
  static std::string failure;
  static const std::vector<base::Bytes> kPackets = [] {
    avcodec::testing::EncodeSpec spec = avcodec::testing::Spec("h264", kFrames);
    spec.Width = 1920;
    spec.Height = 1080;
    spec.Preset = "veryfast";
    spec.Threads = true;
    auto encoded = avcodec::testing::Encode(spec);
    if (!encoded) {
      failure = encoded.error().Message();
      return std::vector<base::Bytes>{};
    }
    failure = encoded->Unavailable;
    return std::move(encoded->Packets);
  }();
  *why = failure;
  return kPackets.empty() ? nullptr : &kPackets;
}

// Reads the status file word by word until the resident size, which the kernel gives in KiB:
// 204800 becomes 200. The result is 0 if the file can't be read or has no such entry.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
  }
  return 0;
}

void BM_FramesIntoSlot(benchmark::State& state) {
  std::string why;
  const std::vector<base::Bytes>* packets = stream(&why);
  if (packets == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  testkit::TempDir tmp;
  transport::testing::FakeAgent agent;
  transport::DialOptions o;
  o.Address = agent.Address();
  o.Pins = std::make_shared<transport::Pins>(tmp / "fingerprints");
  o.Hello.Codecs = {proto::Codec::kH264};
  auto session = transport::Dial(base::Context::Background(), o);
  if (!session) {
    state.SkipWithError(session.error().Message().c_str());
    return;
  }
  // The two calls yield the video channel first and the control channel second, and the rest of
  // the function relies on that order.
  auto video = agent.Next();
  auto control = agent.Next();
  auto conn = Connection::Attach(
      *session, [] {}, false);

  proto::VideoConfig c;
  c.Generation = 1;
  c.Codec = 3;
  c.Width = 1920;
  c.Height = 1080;
  c.VisibleWidth = 1920;
  c.VisibleHeight = 1080;
  c.FPS = 60;
  if (!(*video)->Send(c)) state.SkipWithError("configuration not sent");

  std::uint64_t seq = 0;
  double decode_ms = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    proto::VideoFrame f;
    f.Generation = 1;
    f.Seq = ++seq;
    f.SourceSeq = seq;
    f.TimestampUs = seq * 16667;
    // Seq starts at 1, so frame 1 takes packet 0, frame 120 packet 119 and frame 121 packet 0
    // again. Only packet 0 is marked as a keyframe, which lets the decoder start afresh at each
    // turn of the clip.
    const std::size_t i = (seq - 1) % packets->size();
    f.Keyframe = i == 0;
    f.Data = base::Blob::Copy((*packets)[i]);
    if (!(*video)->Send(f)) {
      state.SkipWithError("frame not sent");
      break;
    }
    for (;;) {
      auto m = (*control)->Receive(std::chrono::seconds(10));
      if (!m) {
        state.SkipWithError(m.error().Message().c_str());
        break;
      }
      if (proto::MessageAs<proto::KeyframeReq>(*m) != nullptr) break;
      // The agent answers the heartbeat, or the session times out.
      if (const auto* ping = proto::MessageAs<proto::Ping>(*m)) {
        proto::Pong pong;
        pong.ID = ping->ID;
        pong.SentAtMicros = ping->SentAtMicros;
        (void)(*control)->Send(pong);
      }
    }
    // The acknowledgement has arrived, so the decoded frame should be waiting in the slot. Closing
    // it gives its picture back for a later frame.
    if (auto frame = conn->Take()) {
      decode_ms += frame->DecodeMS;
      conn->Presented(&*frame, {});
      frame->Close();
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double frame_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
          .count() /
      n;
  state.counters["frame_ms"] = frame_ms;
  state.counters["decode_ms"] = decode_ms / n;
  // Mean wall time less mean decode time: 9 ms per frame with 6 ms of decoding leaves 3 ms for
  // sending, TLS, waiting and the slot.
  state.counters["beyond_decode_ms"] = frame_ms - decode_ms / n;
  // Measured before Close, while the connection still holds its decoder and pictures.
  state.counters["rss_mib"] = benchmark::Counter(residentMiB());
  conn->Close();
}
// Wall time is what counts here, because the decoding is not done by the thread that runs the
// loop.
BENCHMARK(BM_FramesIntoSlot)->UseRealTime()->MinTime(60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::viewer

BENCHMARK_MAIN();
