// A TLS peer's records reach the stream's glue between the network and
// OpenSSL's memory buffers: whatever bytes arrive, in whatever pieces, a
// handshake or a read ends with a result or an error, never a crash or a
// hang, and bytes nobody encrypted are never handed to the reader.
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

#include "internal/base/context.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/memory_stream.h"

namespace {

using namespace quarn;
using namespace std::chrono_literals;

// Input: a mode byte, a read-size byte (0: as much as there is), then the
// peer's bytes.
enum Mode : std::uint8_t {
  kClientHandshake,  // the bytes answer our ClientHello
  kServerHandshake,  // the bytes are a client's first flight
  kClientSession,    // after a real handshake and one record, to the client
  kServerSession,    // after a real handshake and one record, to the server
  kModes,
};

constexpr std::string_view kGreeting = "hello";
constexpr std::size_t kMaxPeerBytes = 512 << 10;

const base::tls::KeyPair& identity() {
  static const base::tls::KeyPair kPair = [] {
    testkit::Cert c = testkit::MakeCert({});
    return base::tls::KeyPair(c.X509.get(), c.Key.get());
  }();
  return kPair;
}

base::tls::ClientConfig clientConfig() {
  return {.ALPN = {"quarn"},
          .VerifyPeer = [](const base::tls::Chain&) { return base::Ok(); },
          .ClientCertificate = [] { return std::optional(identity()); }};
}

base::tls::ServerConfig serverConfig() {
  return {.Certificate = identity(),
          .ALPN = {"quarn"},
          .RequestClientCertificate = true,
          .VerifyPeer = [](const base::tls::Chain&) { return base::Ok(); }};
}

void handshakeOnly(Mode mode, std::size_t chunk, base::ByteView peer) {
  auto raw = std::make_unique<testkit::MemoryStream>(base::Bytes(peer.begin(), peer.end()));
  raw->SetReadChunk(chunk);
  auto ctx = base::Context::Background();
  auto tls = mode == kClientHandshake ? base::tls::Client(ctx, std::move(raw), clientConfig())
                                      : base::tls::Server(ctx, std::move(raw), serverConfig());
  if (!tls) return;
  // The bytes cannot finish a handshake whose keys they never saw; should
  // they ever, reading must still end at the end of the input.
  std::uint8_t buf[512];
  while ((*tls)->Read(buf)) {
  }
}

void session(Mode mode, std::size_t chunk, base::ByteView peer) {
  auto [a, b] = base::Pipe();
  auto ctx = base::Context::Background();
  base::Result<std::unique_ptr<base::tls::TLSStream>> server = base::Fail("not run");
  {
    std::jthread t([&, b = std::move(b)]() mutable {
      server = base::tls::Server(ctx, std::move(b), serverConfig());
    });
    auto client = base::tls::Client(ctx, std::move(a), clientConfig());
    t.join();
    if (!client || !server) __builtin_trap();  // a clean handshake failed
    base::tls::TLSStream* writer = mode == kClientSession ? server->get() : client->get();
    base::tls::TLSStream* reader = mode == kClientSession ? client->get() : server->get();
    if (!base::WriteAll(*writer, base::AsBytes(kGreeting))) __builtin_trap();
    // The peer's bytes go below its TLS layer, straight onto the wire.
    (void)base::WriteAll(writer->Underlying(), peer);
    (void)writer->Underlying().Close();

    reader->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::string got;
    std::uint8_t buf[4096];
    const std::size_t want = chunk == 0 ? sizeof buf : chunk;
    for (;;) {
      auto n = reader->Read(std::span(buf, want));
      if (!n) {
        if (n.error().Is(base::ErrTimeout)) __builtin_trap();  // left hanging
        break;
      }
      if (*n > want) __builtin_trap();
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    // Only the record the peer's TLS layer sealed is data.
    if (got != kGreeting) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto mode = static_cast<Mode>(data[0] % kModes);
  const std::size_t chunk = data[1];
  // More than the pipe buffers would block the single writer of a session.
  const base::ByteView peer(data + 2, std::min<std::size_t>(size - 2, kMaxPeerBytes));
  if (mode == kClientHandshake || mode == kServerHandshake) {
    handshakeOnly(mode, chunk, peer);
  } else {
    session(mode, chunk, peer);
  }
  return 0;
}
