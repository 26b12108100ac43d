// Reads update-channel frames and state records from arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "internal/testkit/memory_stream.h"
#include "internal/updatewire/updatewire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::testkit::MemoryStream s(quarn::base::Bytes(data, data + size));
  // Reads up to sixteen frames from one stream, so state left by one read meets the next. The
  // first failure ends the run.
  for (int i = 0; i < 16; ++i) {
    quarn::updatewire::State st;
    if (!quarn::updatewire::ReadJSON(s, quarn::updatewire::kState, st)) break;
  }
  return 0;
}
