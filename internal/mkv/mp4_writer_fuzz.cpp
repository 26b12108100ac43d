// Arbitrary bytes as a wire keyframe of the codec its first byte picks: the
// configuration builders and the MP4 writer must refuse or accept cleanly, and
// an accepted keyframe must make a record that fits its container field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/mkv/codec_config_internal.h"
#include "internal/mkv/mp4_writer.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto codec = static_cast<proto::Codec>(1 + data[0] % 3);
  const mkv::ByteView body(data + 1, size - 1);

  auto config = mkv::makeConfig(codec, body);
  if (config && codec == proto::Codec::kAV1) {
    if (config->size() < 4 || config->size() > mkv::kMaxConfigRecord) std::abort();
    const mkv::ByteView sequence(config->data() + 4, config->size() - 4);
    auto inserted = mkv::av1Keyframe(body, sequence);
    if (!inserted || *inserted != quarn::base::Bytes(body.begin(), body.end())) std::abort();
  }
  if (codec != proto::Codec::kAV1) (void)mkv::splitAnnexB(body);

  mkv::BufferSink sink;
  auto writer = mkv::NewMP4Writer(
      sink, mkv::Video{.Codec = codec, .Width = 64, .Height = 48, .VisibleWidth = 60, .FPS = 30});
  if (!writer) std::abort();
  const quarn::base::Bytes bytes(body.begin(), body.end());
  const bool first =
      writer->Write(mkv::Packet{.AtMicros = 5, .Keyframe = true, .Data = bytes}).has_value();
  if (first && !config) std::abort();  // the writer builds the same record
  (void)writer->Write(mkv::Packet{.AtMicros = 40000, .Keyframe = false, .Data = bytes});
  if (!writer->Finalize(80000)) std::abort();
  return 0;
}
