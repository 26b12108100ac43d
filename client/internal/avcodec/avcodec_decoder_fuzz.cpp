// Arbitrary bytes as packets to each decoder and through every reading path.
// Input: one mode byte (codec, reading order, widening, framing), then either
// one packet or packets each behind a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/log.h>
}

#include "client/internal/avcodec/decoder.h"

namespace {

using quarn::avcodec::Decoder;

// Reads what the decoder has, alternating the three ways a session reads it.
void drain(Decoder& d, unsigned order) {
  for (unsigned i = 0; i < 4; ++i) {
    switch ((order + i) % 3) {
      case 0:
        if (!d.ReceiveRGBA()) return;
        break;
      case 1:
        if (!d.ReceiveNV12()) return;
        break;
      default: {
        auto img = d.ReceiveImage();
        if (!img) return;
        auto kept = img->Retain();
        img->Close();
        if (kept) {
          (void)kept->NV12();
          (void)kept->DMA();
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool kQuiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)kQuiet;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  static const char* const kCodecs[] = {"av1", "hevc", "h264"};
  auto d = quarn::avcodec::New(kCodecs[(mode & 3) % 3]);
  if (!d) return 0;
  d->SetWidenHEVC((mode & 0x10) != 0);
  const unsigned order = (mode >> 2) & 3;
  const bool framed = (mode & 0x20) != 0;

  std::size_t p = 1;
  std::int64_t pts = 0;
  while (p < size) {
    std::size_t n = size - p;
    if (framed) {
      if (size - p < 2) break;
      n = std::size_t{data[p]} << 8 | data[p + 1];
      p += 2;
      if (n > size - p) n = size - p;
    }
    (void)d->Submit(quarn::base::ByteView(data + p, n), pts++);
    p += n;
    drain(*d, order);
  }
  d->Close();
  return 0;
}
