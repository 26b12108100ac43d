// Arbitrary bytes as HEVC packets to the parameter-set widening. A widened
// packet must not change again: its sets say 5 or more and parse as before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/internal/avcodec/hevc_dpb_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quarn::base::Bytes in(data, data + size);
  const quarn::base::Bytes out = quarn::avcodec::WidenHEVCBuffer(in);
  if (out != in && quarn::avcodec::widenHEVCPacket(out).has_value()) std::abort();
  return 0;
}
