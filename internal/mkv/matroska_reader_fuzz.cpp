// Arbitrary bytes as a Matroska file: it opens and reads to its end (with
// a few seeks), or gives the reader's own text or a codec configuration
// error, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/mkv/codec_config.h"
#include "internal/mkv/matroska_reader.h"

using namespace quarn;

namespace {

bool allowedError(const base::Error& e) {
  return base::Is(e, mkv::ErrInvalidRecording) || base::Is(e, mkv::ErrInvalidConfig) ||
         base::Is(e, mkv::ErrMissingAV1Sequence) || base::Is(e, base::ErrUnexpectedEOF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mkv::MemorySource src(base::Bytes(data, data + size));
  auto r = mkv::Reader::Open(src, size);
  if (!r) {
    if (!allowedError(r.error())) std::abort();
    return 0;
  }
  if (!(*r)->Video.Valid()) std::abort();
  for (std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1500000}, ~std::uint64_t{0}}) {
    auto at = (*r)->Seek(target);
    if (!at) {
      if (!allowedError(at.error())) std::abort();
      continue;
    }
    for (int i = 0; i < 10000; ++i) {
      auto p = (*r)->Next();
      if (!p) {
        if (!allowedError(p.error())) std::abort();
        break;
      }
      if (!*p) break;
      if ((*p)->SendAtMicros != (*p)->AtMicros) std::abort();
    }
    (*r)->DropAudio();
  }
  return 0;
}
