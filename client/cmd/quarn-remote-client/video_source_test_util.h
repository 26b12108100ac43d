// The agent side of a session with video, for the window and program tests:
// a moving H.264 test picture sent on the fake agent's video channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/internal/avcodec/streams_test_util.h"
#include "internal/base/error.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/message.h"
#include "internal/proto/video_control.h"
#include "internal/transport/fake_agent.h"

namespace quarn::remote_client::testing {

// Paced at 30 frames a second, until the viewer closes the channel, Stop is
// set or MaxFrames (0: no limit) frames went out.
struct VideoSource {
  std::vector<base::Bytes> Packets;
  std::atomic<bool> Stop{false};
  std::uint64_t MaxFrames = 0;
  // Frames sent so far.
  std::atomic<std::uint64_t> Sent{0};
  // The picture's size.
  int Width = 640;
  int Height = 360;

  // Encodes the 30 packets that are sent round and round; `unavailable`
  // says why when this machine has no H.264 encoder. A picture size is
  // encoded once per test process: every window test's fixture asks for the
  // same stream, and the encoding is the same each time.
  base::Status Encode(std::string& unavailable) {
    static std::mutex mu;
    static std::map<std::pair<int, int>, avcodec::testing::Encoded> encoded;
    std::lock_guard lock(mu);
    auto it = encoded.find({Width, Height});
    if (it == encoded.end()) {
      auto spec = avcodec::testing::Spec("h264", 30);
      spec.Width = Width;
      spec.Height = Height;
      auto enc = avcodec::testing::Encode(spec);
      if (!enc) return base::Fail(enc.error());
      it = encoded.emplace(std::pair{Width, Height}, std::move(*enc)).first;
    }
    unavailable = it->second.Unavailable;
    Packets = it->second.Packets;
    return base::Ok();
  }

  proto::VideoConfig Config() const {
    proto::VideoConfig c;
    c.Generation = 1;
    c.Codec = 3;  // H.264
    c.Width = static_cast<std::uint16_t>(Width);
    c.Height = static_cast<std::uint16_t>(Height);
    c.VisibleWidth = static_cast<std::uint16_t>(Width);
    c.VisibleHeight = static_cast<std::uint16_t>(Height);
    c.FPS = 30;
    return c;
  }

  void Play(transport::testing::FakeAgentChannel& ch) {
    if (Packets.empty() || !ch.Send(Config())) return;
    for (std::uint64_t seq = 1; !Stop.load() && (MaxFrames == 0 || seq <= MaxFrames); ++seq) {
      const std::size_t i = (seq - 1) % Packets.size();
      proto::VideoFrame f;
      f.Generation = 1;
      f.Seq = seq;
      f.SourceSeq = seq;
      f.TimestampUs = seq * 33'333;
      f.Keyframe = i == 0;
      f.Data = base::Blob(Packets[i]);
      if (!ch.Send(f)) return;
      Sent.fetch_add(1);
      // Pacing of the source, not a wait for a condition.
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    // The channel stays open without more frames until the viewer ends it.
    while (!Stop.load() && !ch.WaitClosed(std::chrono::milliseconds(100))) {
    }
  }
};

}  // namespace quarn::remote_client::testing
