// A WebSocket over TLS as the relay code sees it: whole messages, deadlines,
// close frames. The implementation over Boost.Beast stays in websocket.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::relay {

enum class FrameKind { kText, kBinary };

// One WebSocket message.
struct Frame {
  FrameKind Kind = FrameKind::kBinary;
  base::Bytes Data;
};

// Close codes of RFC 6455 used here.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;

// The peer closed the socket: reads fail with an error carrying this detail,
// even when the closing handshake that follows fails. A close frame without
// a status reads as code 1005, a connection that ended without a close frame
// as code 1006.
struct CloseFrame {
  std::uint16_t Code = 0;
  std::string Reason;
  std::string Message() const;
};

// The server answered the upgrade with another HTTP status: reads as
// "403 Forbidden".
struct HTTPStatus {
  int Code = 0;
  std::string Text;
  std::string Message() const { return "websocket: bad handshake: " + Text; }
};

inline const base::Error ErrReadLimit{"websocket: read limit exceeded"};

// One socket. One reader and one writer may work at the same time; Close may
// be called from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next whole message. Pings are answered by the socket itself. After a
  // deadline has passed, or after any failure, the socket is unusable.
  virtual base::Result<Frame> Read() = 0;
  // Sends one message as a single frame.
  virtual base::Status Write(FrameKind kind, base::ByteView data) = 0;
  // Sends a close frame (under the write deadline).
  virtual base::Status WriteClose(std::uint16_t code, std::string_view reason) = 0;

  virtual void SetReadDeadline(std::optional<base::SteadyTime> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<base::SteadyTime> deadline) = 0;
  // The largest message a read accepts; a larger one fails with ErrReadLimit.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // Called on the socket's own thread for every ping, after which the socket
  // answers with a pong. Must return quickly and must not read.
  virtual void SetPingHandler(std::function<void()> handler) = 0;

  // The subprotocol the server echoed, "" when none.
  virtual std::string Subprotocol() const = 0;
  // Ends the network connection at once: blocked and later reads and writes
  // fail with base::ErrClosed. A second Close does nothing.
  virtual void Close() = 0;
};

using WebSocketPtr = std::unique_ptr<WebSocket>;

struct DialConfig {
  std::string Host;
  std::uint16_t Port = 0;
  std::string Path = "/";
  std::string Subprotocol;
  // Sees the DER of the server's first certificate (empty when it sent none)
  // during the TLS handshake; an error aborts the handshake and is returned by
  // the dial as it is. Chain and host-name checks are replaced by this.
  std::function<base::Status(base::ByteView leaf_der)> Verify;
  // The whole dial: connect, TLS and upgrade.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(10);
  std::size_t BufferSize = 4096;
};

// Dials a wss:// socket. A server that does not switch protocols gives an
// error carrying HTTPStatus; ctx ending gives its error.
base::Result<WebSocketPtr> DialWebSocket(const base::Context& ctx, const DialConfig& config);

// True for a dial error that came from the name look-up or the TCP connect,
// before anything was said to the server, including a connect cut short by
// the time-out or by ctx (the error then also Is that cause).
bool IsConnectFailure(const base::Error& err);

}  // namespace quarn::relay
