// Arbitrary bytes as an Ogg file: it opens and reads to its end, or gives
// the reader's own text; a few seeks in between change nothing of that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/presentation/sound_readers_internal.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mkv::MemorySource src(base::Bytes(data, data + size));
  auto r = presentation::openOgg(src, size);
  if (!r) {
    if (r.error().Message() != presentation::ErrChooseOgg.Message()) std::abort();
    return 0;
  }
  for (std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1500000}, ~std::uint64_t{0}}) {
    if (!(*r)->Seek(target)) std::abort();  // never fails
    for (int i = 0; i < 100000; ++i) {
      auto p = (*r)->Next();
      if (!p || !*p) break;
      if (!(*p)->Audio || (*p)->Data.empty()) std::abort();
    }
  }
  return 0;
}
