// The agent's PNG bytes: reading their size never crashes and never
// reports a size of nothing.
#include <cstddef>
#include <cstdint>

#include "cmd/quarn-remote-client-ai/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto got = quarn::remote_client_ai::ReadPNGSize(quarn::base::ByteView(data, size));
  if (got && (got->Width == 0 || got->Height == 0)) __builtin_trap();
  return 0;
}
