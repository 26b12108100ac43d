// Packets from the agent, as arbitrary bytes: the codec, a sink write that
// fails (cut back as the recording does), then packets of a flags byte, a
// time step and a length. The writer must refuse or accept each cleanly and
// always finalize; with no packet taken the output stays empty, and what it
// wrote must open in the folder's Matroska reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/mkv/matroska_reader.h"
#include "internal/mkv/mkv_writer.h"

using namespace quarn;

namespace {

// Fails its k-th write after storing part of it.
class FuzzFailingSink final : public mkv::WriteSeeker {
 public:
  explicit FuzzFailingSink(int fail_at) : fail_at_(fail_at) {}
  base::Status Write(std::span<const std::uint8_t> data) override {
    if (++writes_ == fail_at_) {
      (void)inner_.Write(data.first(data.size() / 3));
      return base::Fail("disk full");
    }
    return inner_.Write(data);
  }
  base::Status Seek(std::int64_t position) override { return inner_.Seek(position); }
  base::Result<std::int64_t> Position() override { return inner_.Position(); }
  base::Status Truncate(std::int64_t size) override { return inner_.Truncate(size); }
  const base::Bytes& Data() const { return inner_.Data(); }
  bool Failed() const { return writes_ >= fail_at_ && fail_at_ > 0; }

 private:
  int fail_at_;
  int writes_ = 0;
  mkv::BufferSink inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto codec = static_cast<proto::Codec>(1 + data[0] % 3);
  const std::uint16_t fps = data[1] % 2 == 0 ? 0 : static_cast<std::uint16_t>(data[1] % 241);
  FuzzFailingSink sink(data[2] == 0 ? -1 : data[2]);
  mkv::Writer writer = mkv::NewWriter(
      sink, mkv::Video{.Codec = codec, .Width = 64, .Height = 48, .VisibleWidth = 60, .FPS = fps});
  std::size_t at = 3;
  std::uint64_t micros = 0;
  std::size_t taken = 0;
  bool failed = false;
  while (size - at >= 4 && !failed) {
    const std::uint8_t flags = data[at];
    micros += std::uint64_t{data[at + 1]} << (flags & 0x1F);
    const std::size_t length = (std::size_t{data[at + 2]} << 8 | data[at + 3]) % (size - at - 3);
    at += 4;
    mkv::Packet p{.AtMicros = micros,
                  .Keyframe = (flags & 0x80) != 0,
                  .Data = base::Bytes(data + at, data + at + length)};
    at += length;
    const std::int64_t before = *sink.Position();
    if (writer.Write(p)) {
      ++taken;
    } else if (sink.Failed()) {
      // A failed sink write: cut back and end the recording, as it does.
      if (!sink.Truncate(before) || !sink.Seek(before)) std::abort();
      failed = true;
    }
  }
  const bool sink_failed = sink.Failed();
  if (!writer.Finalize(micros + 1000)) {
    // Only the sink's own failure may stop it.
    if (sink_failed || !sink.Failed()) std::abort();
    return 0;
  }
  if (taken == 0) {
    if (!sink.Data().empty()) std::abort();
    return 0;
  }
  mkv::MemorySource source(sink.Data());
  if (!mkv::Reader::Open(source, sink.Data().size())) std::abort();
  return 0;
}
