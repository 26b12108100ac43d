// Data frames from a relay through the stream adapter: whatever the frames,
// the reader gets exactly the bytes of the valid frames, in order, and then
// an error; nothing hangs.
#include <cstddef>
#include <cstdint>

#include "internal/relay/conn.h"
#include "internal/relay/conn_internal.h"
#include "internal/relay/fake_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  using namespace std::chrono_literals;
  // Input: a list of frames, each a kind byte (bit 0: text; bit 1: ends the
  // list with a close frame whose code is in the next two bytes), a length
  // byte and that many bytes; then the read sizes.
  auto owned = std::make_unique<relay::testing::FakeWebSocket>();
  relay::testing::FakeWebSocket* ws = owned.get();
  base::Bytes expected;
  bool valid = true;
  std::size_t i = 0;
  std::optional<std::uint16_t> close_code;
  while (i + 2 <= size) {
    std::uint8_t kind = data[i];
    if (kind & 2) {
      if (i + 3 > size) break;
      close_code = static_cast<std::uint16_t>(data[i + 1] << 8 | data[i + 2]);
      i += 3;
      break;
    }
    std::size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    bool text = kind & 1;
    ws->Push(text ? relay::FrameKind::kText : relay::FrameKind::kBinary,
             base::ByteView(data + i, len));
    if (valid && !text && len > 0) {
      expected.insert(expected.end(), data + i, data + i + len);
    } else {
      valid = false;
    }
    i += len;
  }
  ws->PushError(base::Error::Typed(relay::CloseFrame{close_code.value_or(1000), ""}));

  auto conn = relay::newConn(std::move(owned), {}, {}, relay::ConnOptions{.CloseDelay = 0ms});
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  base::Bytes got;
  std::uint8_t buf[300];
  for (;;) {
    std::size_t want = i < size ? (data[i++] % sizeof buf) + 1 : 64;
    auto n = conn->Read(std::span(buf, want));
    if (!n) {
      if (n.error().Is(base::ErrTimeout)) __builtin_trap();  // a reader was left hanging
      break;
    }
    if (*n == 0 || *n > want) __builtin_trap();
    got.insert(got.end(), buf, buf + *n);
  }
  if (got != expected) __builtin_trap();
  return 0;
}
