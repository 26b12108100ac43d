// Agent texts for display: any bytes give valid UTF-8 of at most 300
// characters without control or format characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/internal/viewer/text_internal.h"
#include "internal/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace t = quarn::base::text;
  const std::string out = quarn::viewer::internal::displayText(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t::ValidUTF8(out) || t::RuneCount(out) > 300 || t::HasControlOrFormat(out)) std::abort();
  return 0;
}
