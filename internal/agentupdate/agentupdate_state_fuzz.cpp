// Reads the agent's state answers of an update conversation from arbitrary
// bytes, expecting each state word in turn.
#include <cstddef>
#include <cstdint>

#include "internal/agentupdate/updater_internal.h"
#include "internal/testkit/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::testkit::MemoryStream s(quarn::base::Bytes(data, data + size));
  for (const char* expected : {"result", "ready", "send", "installing"}) {
    if (!quarn::agentupdate::internal::readState(s, expected)) break;
  }
  return 0;
}
