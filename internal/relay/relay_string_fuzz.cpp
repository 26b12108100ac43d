// Relay strings and account addresses typed by users or read from state
// files: parsing never fails badly, and what parses formats and parses back
// to the same endpoint.
#include <cstddef>
#include <cstdint>

#include "internal/relay/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = relay::ParseViewerString(text)) {
    if (!e->Valid()) __builtin_trap();
    auto again = relay::ParseViewerString(relay::ViewerString(*e));
    if (!again || !(*again == *e)) __builtin_trap();
  }
  if (auto email = relay::Email(text)) {
    auto again = relay::Email(*email);
    if (!again || *again != *email) __builtin_trap();
  }
  return 0;
}
