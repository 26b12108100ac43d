// A relay's answer to the WebSocket upgrade and the frames after it reach the
// socket's reader over a real TLS connection on loopback: whatever the bytes,
// the dial and every read end with a message or an error, never a crash or a
// hang, and no message is larger than the read limit.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/stream.h"
#include "internal/base/text.h"
#include "internal/base/tls.h"
#include "internal/relay/handshake.h"
#include "internal/relay/websocket.h"
#include "internal/testkit/certs.h"

namespace {

using namespace quarn;
using namespace std::chrono_literals;

// Input: a flag byte, then the server's bytes after the TLS handshake.
constexpr std::uint8_t kAnswerUpgrade = 1;  // a valid 101 answer comes first
constexpr std::uint8_t kSmallLimit = 2;     // read limit kSmallReadLimit
constexpr std::uint8_t kOpenHeaders = 4;    // the bytes continue the answer's headers
constexpr std::size_t kSmallReadLimit = 1024;
// The largest limit a caller sets: that of the relay's control messages.
constexpr std::size_t kLargeReadLimit = relay::kControlReadLimit;
constexpr std::size_t kMaxRequest = 16 << 10;

base::Listener& listener() {
  static const std::unique_ptr<base::Listener> kListener = [] {
    auto r = base::ListenTCP("127.0.0.1", 0);
    if (!r) __builtin_trap();
    return std::move(*r);
  }();
  return *kListener;
}

const base::tls::KeyPair& identity() {
  static const base::tls::KeyPair kPair = [] {
    testkit::Cert c = testkit::MakeCert({.DNSNames = {"localhost"}});
    return base::tls::KeyPair(c.X509.get(), c.Key.get());
  }();
  return kPair;
}

// The Sec-WebSocket-Accept value for a client's key.
std::string acceptFor(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    __builtin_trap();
  }
  return base::Base64Encode(base::ByteView(digest, len));
}

std::string headerValue(std::string_view request, std::string_view name) {
  std::size_t at = 0;
  while (at < request.size()) {
    std::size_t end = request.find("\r\n", at);
    if (end == std::string_view::npos) end = request.size();
    std::string_view line = request.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::text::EqualFold(line.substr(0, colon), name)) {
      return std::string(base::text::TrimSpace(line.substr(colon + 1)));
    }
    at = end + 2;
  }
  return "";
}

// Answers one connection: TLS, the client's upgrade request, then the bytes.
void serve(std::uint8_t flags, base::ByteView bytes) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto raw = listener().Accept(ctx);
  if (!raw) return;
  (*raw)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto tls = base::tls::Server(ctx, std::move(*raw), {.Certificate = identity()});
  if (!tls) return;
  std::string request;
  std::uint8_t buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    auto n = (*tls)->Read(buf);
    if (!n) return;
    request.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string answer;
  if (flags & kAnswerUpgrade) {
    answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptFor(headerValue(request, "Sec-WebSocket-Key")) + "\r\n";
    if (!(flags & kOpenHeaders)) answer += "\r\n";
  }
  (void)base::WriteAll(**tls, base::AsBytes(answer));
  (void)base::WriteAll(**tls, bytes);
  (void)(*tls)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const base::ByteView bytes(data + 1, size - 1);
  const std::size_t limit = (flags & kSmallLimit) ? kSmallReadLimit : kLargeReadLimit;

  std::jthread server([&] { serve(flags, bytes); });
  relay::DialConfig config{.Host = "127.0.0.1",
                           .Port = listener().Port(),
                           .Path = "/relay",
                           .Verify = [](base::ByteView) { return base::Ok(); }};
  auto ws = relay::DialWebSocket(base::Context::Background(), config);
  if (!ws) {
    if (ws.error().Is(base::ErrTimeout)) __builtin_trap();  // the dial was left hanging
    return 0;
  }
  (*ws)->SetReadLimit(limit);
  (*ws)->SetPingHandler([] {});
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto frame = (*ws)->Read();
    if (!frame) {
      if (frame.error().Is(base::ErrTimeout)) __builtin_trap();  // a reader was left hanging
      break;
    }
    if (frame->Data.size() > limit) __builtin_trap();
  }
  (*ws)->Close();
  return 0;
}
