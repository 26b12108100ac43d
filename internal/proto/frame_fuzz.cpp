// Reads frames from arbitrary bytes until the first error.
#include <cstddef>
#include <cstdint>

#include "internal/proto/frame.h"
#include "internal/testkit/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::testkit::MemoryStream s(quarn::base::Bytes(data, data + size));
  for (int i = 0; i < 64; ++i) {
    auto m = quarn::proto::ReadMsg(s);
    if (!m) break;
    // A decoded message must encode again without trouble.
    (void)(*m)->EncodePayload();
  }
  return 0;
}
