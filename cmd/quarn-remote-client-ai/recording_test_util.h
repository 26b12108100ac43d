// The agent's side of a recording as a test scripts it: workflow events,
// shots with PNG headers, video configurations and frames of a stream
// encoded at test time, and reading back what the run folder holds.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/internal/avcodec/streams_test_util.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/proto/ai_workflow.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/video_control.h"
#include "internal/testkit/ffprobe.h"
#include "internal/transport/fake_still_agent.h"

namespace quarn::remote_client_ai::testing {

using VideoScript = transport::testing::FakeStillAgentOptions::VideoScript;

inline std::shared_ptr<const proto::Message> RecEvent(std::string kind, std::uint64_t at,
                                                      std::string text = "") {
  auto e = std::make_shared<proto::AIWorkflowEvent>();
  e->Kind = std::move(kind);
  e->AtMicros = at;
  e->Text = std::move(text);
  return e;
}

inline std::shared_ptr<const proto::Message> RecClick(std::uint64_t at, std::int32_t x,
                                                      std::int32_t y) {
  auto e = std::make_shared<proto::AIWorkflowEvent>();
  e->Kind = "click";
  e->AtMicros = at;
  e->X = x;
  e->Y = y;
  e->Button = "left";
  return e;
}

inline std::shared_ptr<const proto::Message> RecEnd(std::uint64_t at, std::string text,
                                                    bool failed = false) {
  auto e = std::make_shared<proto::AIWorkflowEvent>();
  e->Kind = "end";
  e->AtMicros = at;
  e->Text = std::move(text);
  e->Failed = failed;
  return e;
}

// A PNG's signature, header chunk and end chunk, which is what the client
// reads, then `mark` past the end, where no reader looks, to tell
// pictures apart.
inline base::Bytes RecPNG(std::uint32_t w, std::uint32_t h, std::uint8_t mark = 0) {
  base::Bytes b = presentation::testing::PNGHeader(w, h);
  b.insert(b.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82, mark});
  return b;
}

// A shot of frame `frame`; its PNG says `png_width` wide.
inline std::shared_ptr<const proto::Message> RecShot(std::uint64_t at, std::uint64_t frame,
                                                     std::uint32_t png_width = 640,
                                                     std::uint8_t mark = 0) {
  auto e = std::make_shared<proto::AIWorkflowEvent>();
  e->Kind = "shot";
  e->AtMicros = at;
  proto::AIResult r;
  r.Status = "ok";
  r.Frame = frame;
  r.Generation = 1;
  r.Screen = 1;
  r.Width = 640;
  r.Height = 360;
  r.NativeWidth = 1280;
  r.NativeHeight = 720;
  r.PNG = RecPNG(png_width, 360, mark);
  e->Result = std::move(r);
  return e;
}

inline std::shared_ptr<const proto::Message> RecConfig(std::uint64_t generation,
                                                       std::uint8_t codec = 3) {
  auto c = std::make_shared<proto::VideoConfig>();
  c->Generation = generation;
  c->Codec = codec;
  c->Width = 64;
  c->Height = 48;
  c->FPS = 30;
  return c;
}

inline std::shared_ptr<const proto::Message> RecFrame(std::uint64_t generation, std::uint64_t seq,
                                                      std::uint64_t at, bool key,
                                                      const base::Bytes& data) {
  auto f = std::make_shared<proto::VideoFrame>();
  f->Generation = generation;
  f->Seq = seq;
  f->TimestampUs = at;
  f->Keyframe = key;
  f->Data = data;
  return f;
}

inline std::shared_ptr<const proto::Message> RecStatus(std::uint8_t code) {
  auto s = std::make_shared<proto::Status>();
  s->Code = code;
  return s;
}

// `n` H.264 frames of 64 x 48, the first a keyframe.
inline std::vector<base::Bytes> RecH264(int n) {
  auto encoded = avcodec::testing::Encode(avcodec::testing::Spec("h264", n));
  if (!encoded || !encoded->Unavailable.empty()) return {};
  return encoded->Packets;
}

// The frames as a configuration (generation 1) and frames 1..n at 30 fps.
inline VideoScript RecVideo(const std::vector<base::Bytes>& frames, std::uint64_t start = 1000000) {
  VideoScript out = {RecConfig(1)};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out.push_back(RecFrame(1, i + 1, start + i * 33333, i == 0, frames[i]));
  }
  return out;
}

inline std::string RecFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::uint32_t RecMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ffprobe's key=value lines for the first video stream of a file, and
// "error" for anything else it said.
inline std::map<std::string, std::string> RecProbe(const std::filesystem::path& path) {
  return testkit::FFprobeValues(
      "-count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames",
      path.string());
}

}  // namespace quarn::remote_client_ai::testing
