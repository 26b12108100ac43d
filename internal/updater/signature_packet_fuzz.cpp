// manifest.json.sig comes from the release server: the packet reader may
// refuse it but never read outside it.
#include <cstddef>
#include <cstdint>

#include "internal/updater/signature_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quarn::updater::internal::readSignaturePacket(quarn::base::ByteView(data, size));
  return 0;
}
