// Byte streams with deadlines: TCP, TLS, relayed WebSocket channels and
// in-memory test pipes all implement Stream, so code above them runs over
// any of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One end of a connection: a network name ("tcp", "relay", "pipe") and an
// address text in that network's form.
struct Addr {
  std::string Network;
  std::string Address;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte when it returns a count. ErrEOF at the end of the
  // stream; ErrTimeout when the read deadline passes; ErrClosed after Close.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of data or fails; a count below data.size() only comes with a
  // stream that gave up without an error. ErrTimeout when the write deadline
  // passes.
  virtual Result<std::size_t> Write(ByteView data) = 0;
  // Writes the pieces one after another as one Write of their concatenation
  // would: the same bytes, the same result, the same deadlines and the same
  // atomicity with respect to other writers. The count is of all pieces
  // together. This default joins the pieces into one buffer (a lone non-empty
  // piece goes as it is); streams that can send from the pieces themselves
  // override it to spare that copy.
  virtual Result<std::size_t> WriteV(std::span<const ByteView> pieces);
  // Ends the stream. Safe from any thread: a blocked Read or Write returns
  // promptly with ErrClosed. A second Close does nothing.
  virtual Status Close() = 0;

  // A deadline applies to blocked and later calls; nullopt removes it.
  virtual void SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<SteadyTime> deadline) = 0;
  void SetDeadline(std::optional<SteadyTime> deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Reads exactly buf.size() bytes. ErrEOF when the stream ends before the first
// byte, ErrUnexpectedEOF when it ends after some.
Status ReadFull(Stream& s, std::span<std::uint8_t> buf);

// Writes all of data; ErrShortWrite when the stream took fewer bytes without
// an error.
Status WriteAll(Stream& s, ByteView data);

// Two connected in-memory streams. Each direction buffers up to `capacity`
// bytes before a writer blocks.
std::pair<StreamPtr, StreamPtr> Pipe(std::size_t capacity = 1 << 20);

// TCP.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; ErrClosed after Close, the context's error
  // when it ends first.
  virtual Result<StreamPtr> Accept(const Context& ctx) = 0;
  virtual Status Close() = 0;
  virtual Addr Address() const = 0;
  virtual std::uint16_t Port() const = 0;
};

// Listens on host:port ("127.0.0.1", 0 for any free port).
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, std::uint16_t port);

// Connects to "host:port" (IPv6 literals in brackets). Ends with the context's
// error when it ends first.
Result<StreamPtr> DialTCP(const Context& ctx, const std::string& address);

// Splits "host:port"; the host of "[::1]:80" is "::1".
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address);
// Joins host and port, bracketing hosts that hold a colon.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace quarn::base
