// Control frames from a relay: JSON decoding and the frame classification of
// readControl.
#include <cstddef>
#include <cstdint>

#include "internal/relay/fake_websocket.h"
#include "internal/relay/handshake_internal.h"
#include "internal/relay/wire_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = relay::decodeMessage(text);
  if (m) {
    // Whatever decodes must survive being turned into a refusal.
    (void)relay::RefusalOf(*m).Message();
  }
  relay::testing::FakeWebSocket ws;
  ws.Push(size % 2 == 0 ? relay::FrameKind::kText : relay::FrameKind::kBinary,
          base::ByteView(data, size));
  relay::ControlFrame f = relay::readControl(ws);
  if (f.Err && f.Err->As<relay::Error>() != nullptr && f.Msg.Type != "error") __builtin_trap();
  return 0;
}
