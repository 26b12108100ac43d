// The PIN file, which anything able to write the state directory can shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/viewerpin/viewerpin_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quarn::viewerpin::internal::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
