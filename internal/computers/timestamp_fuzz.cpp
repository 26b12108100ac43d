// Receive times read back from the store, which anything able to write the
// state directory can shape: a time that parses formats and parses again to
// the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/computers/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::computers;
  auto t = ParseTime(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  auto again = ParseTime(FormatTime(*t));
  if (!again || *again != *t) std::abort();
  return 0;
}
