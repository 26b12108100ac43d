// Arbitrary bytes as an AAC AudioSpecificConfig, the body of an MP4 Opus
// box and an MPEG audio frame header: each parser accepts what it promises
// or refuses with its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/presentation/mp3_frame.h"
#include "internal/presentation/sound_internal.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  if (auto aac = presentation::parseAudioSpecificConfig(input)) {
    if (aac->Object < 1 || aac->Object > 4 || aac->RateIndex > 12 || aac->Channels < 1 ||
        aac->Channels > 7) {
      std::abort();
    }
  }
  if (auto head = presentation::opusHead(input)) {
    if (head->size() < 19 || head->size() != (input[10] == 0 ? 19 : size + 8)) std::abort();
  } else if (head.error().Message() != "invalid Opus configuration") {
    std::abort();
  }
  if (auto f = presentation::ParseMP3Frame(input)) {
    if (f->Size < 4 || (f->Samples != 1152 && f->Samples != 576) || f->Rate < 8000 ||
        f->Channels < 1 || f->Channels > 2) {
      std::abort();
    }
  }
  return 0;
}
