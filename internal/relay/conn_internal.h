// Making relayed channels; only this folder's connections call it.
#pragma once

#include <memory>

#include "internal/relay/conn.h"
#include "internal/relay/websocket.h"

namespace quarn::relay {

// Sets the socket up (32768-byte messages, 60 s idle limit, pings) and starts
// the pump. The socket must be open and past the relay's "ready".
std::unique_ptr<Conn> newConn(WebSocketPtr ws, Addr local, Addr remote, ConnOptions options = {});

}  // namespace quarn::relay
