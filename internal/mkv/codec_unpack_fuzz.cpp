// Arbitrary bytes as a configuration record (its length in the first two
// bytes) and a container sample (the rest): for each codec the record binds
// or is refused, and the sample unpacks as a keyframe and as a delta or is
// refused, only ever with the two configuration errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/mkv/codec_config.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t length = (std::size_t{data[0]} << 8 | data[1]) % (size - 1);
  const base::ByteView record(data + 2, length);
  const base::ByteView sample(data + 2 + length, size - 2 - length);
  for (auto codec : {proto::Codec::kAV1, proto::Codec::kHEVC, proto::Codec::kH264}) {
    auto unpacker = mkv::PacketUnpacker(codec, record);
    if (!unpacker) {
      if (!base::Is(unpacker.error(), mkv::ErrInvalidConfig)) std::abort();
      continue;
    }
    for (bool key : {true, false}) {
      auto wire = (*unpacker)(sample, key);
      if (wire) {
        if (wire->size() > 16777216) std::abort();
        if (codec != proto::Codec::kAV1 && key && wire->size() < 5) std::abort();
      } else if (!base::Is(wire.error(), mkv::ErrInvalidConfig)) {
        std::abort();
      }
    }
  }
  return 0;
}
