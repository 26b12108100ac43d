// The history file may be damaged: reading it may fail but never crash, and
// what reads writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/updater/history_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::updater::internal;
  auto record = decodeHistory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  auto again = decodeHistory(encodeHistory(*record));
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
