// Profile JSON as it arrives from an agent: decode in both schemas, validate,
// label and re-encode without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  using quarn::profile::Schema;
  Schema schema = (data[0] & 1) ? Schema::k1 : Schema::k2;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto p = quarn::profile::Decode(text, schema);
  if (!p) return 0;
  if (p->Validate()) {
    auto again = quarn::profile::Decode(quarn::profile::Encode(*p));
    if (!again || !(*again == *p)) __builtin_trap();
  }
  (void)p->ModelLabel();
  (void)p->ShortCPU();
  (void)p->OSLabel();
  (void)p->CPULabel();
  (void)p->FreeLabel();
  return 0;
}
