// Opening a relay socket: the pinned TLS check of the relay certificate, the
// WebSocket settings, hello, challenge and proof, and the relay's first
// reply; reading and writing control frames afterwards. Only the relay
// folder's connections use these.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/handshake.h"
#include "internal/relay/identity.h"
#include "internal/relay/websocket.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

// The TLS check of one relay: its pin, and the clock by which the
// certificate's validity is judged.
struct PinnedTLS {
  base::Bytes Pin;  // 32 bytes
  base::Clock* Clock = nullptr;

  // The connection check run during the handshake on the server's first
  // certificate (empty when it sent none).
  base::Status Check(base::ByteView leaf_der) const;
};

// ErrPinRequired unless the endpoint's pin is 32 bytes of hexadecimal.
base::Result<PinnedTLS> pinnedTLS(const Endpoint& endpoint, base::Clock& clock);

// SHA-256 over "quarn-relay/2\n", the host and "\n", the base64 SHA-256 of
// the hello frame's bytes as sent and "\n", and the 32 nonce bytes.
base::Bytes challengeDigest(std::string_view host, base::ByteView hello_frame,
                            base::ByteView nonce);

struct OpenOptions {
  // Judges the relay certificate's validity; the real clock when null.
  base::Clock* Clock = nullptr;
  // The whole opening, from the dial to the relay's reply.
  std::chrono::nanoseconds Timeout = kOpenTimeout;
};

struct Opened {
  WebSocketPtr WS;
  Message Reply;
};

// Opens a socket and proves the identity's key. `hello` carries the role and
// its keys; type and spki are filled in here. The reply is the relay's first
// answer after the proof, whatever its type: the caller checks it. On error
// no socket is left open. A viewer_policy socket whose TCP connection fails
// gives an error that is both ErrUnreachable and the dial error.
base::Result<Opened> open(const base::Context& ctx, const Endpoint& endpoint,
                          const Identity& identity, Hello hello, const OpenOptions& options = {});

// One control frame as a Message. err is a read failure or a bad frame (msg
// then empty), or the relay Error of an error message that names neither a
// session nor an agent (msg then filled; it is returned beside the error).
struct ControlFrame {
  Message Msg;
  std::optional<base::Error> Err;
};
ControlFrame readControl(WebSocket& ws);

// Sends text as one text frame with a write deadline of now + 10 s.
base::Status writeControlText(WebSocket& ws, std::string_view text);
// Encodes v as JSON and sends it as one text frame.
template <class T>
base::Status writeControl(WebSocket& ws, const T& v) {
  return writeControlText(ws, base::json::Encode(v));
}

}  // namespace quarn::relay
