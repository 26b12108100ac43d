// "relay.json" as another process or a damaged disk may leave it: reading
// never fails badly, and a record that reads writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/relay/relay_state_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = relay::parseViewerState(text);
  if (!s) return 0;
  if (s->More.size() > relay::kMaxMoreTabs) __builtin_trap();
  for (const auto& tab : s->More) {
    if (!tab.More.empty()) __builtin_trap();
  }
  auto again = relay::parseViewerState(relay::encodeViewerState(*s));
  if (!again || !(*again == *s)) __builtin_trap();
  for (int slot = 0; slot < 5; ++slot) {
    auto merged = relay::withSlot(*s, slot, s->More.empty() ? *s : s->More.back());
    if (merged.More.size() > relay::kMaxMoreTabs) __builtin_trap();
  }
  return 0;
}
