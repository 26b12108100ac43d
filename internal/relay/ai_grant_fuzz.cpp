// The AI grant of a certificate, as the relay or an AI client delivers it,
// and the AI texts a relay sends on a control socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/relay/ai_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  auto grant = relay::parseAIGrantValue(base::ByteView(data, size), true);
  if (grant && (grant->Version != 1 || grant->Targets.size() > relay::kMaxAITargets ||
                grant->Rights < 0 || grant->Rights > 127)) {
    __builtin_trap();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)relay::aiName(text);
  (void)relay::aiID(text);
  if (relay::aiDeviceLabel(text).size() > 128) __builtin_trap();
  return 0;
}
