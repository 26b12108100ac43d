// TLS throughput on loopback TCP: the TLS stream against a bare OpenSSL pair
// (SSL_write / SSL_read on the sockets) with the same certificate, protocol
// and cipher. One thread writes 1 MiB buffers, the other reads.
//   BM_TLSWrite1MiB           TLSStream::Write of 1 MiB, TLSStream::Read
//   BM_TLSWrite1MiB_Baseline  SSL_write of 1 MiB, SSL_read
// scripts/bench prints each figure against its _Baseline.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

#include <arpa/inet.h>

#include <future>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/testkit/certs.h"

namespace quarn::base::tls {
namespace {

// Shared by both benchmarks, so the two figures describe the same amount of data.
constexpr std::size_t kWriteSize = std::size_t{1} << 20;
// One iteration moves 32 * 1 MiB = 32 MiB, which spreads the cost of starting a reader thread over
// many writes. The reader counts down the same product, so the writer must send exactly this much
// or the two get out of step.
constexpr int kWritesPerIteration = 32;

const testkit::Cert& cert() {
  // Built on first use and then kept, so both benchmarks present the same certificate and its key
  // is made only once.
  static const testkit::Cert kCert = testkit::MakeCert({.CommonName = "bench"});
  return kCert;
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> kData = [] {
    std::vector<std::uint8_t> d(kWriteSize);
    // Multiplying by 7 and keeping the low byte gives 0, 7, 14 and so on, a pattern that repeats
    // every 256 bytes.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7);
    return d;
  }();
  return kData;
}

// One connected pair of TLS streams over loopback TCP.
struct StreamPair {
  std::unique_ptr<TLSStream> Writer;
  std::unique_ptr<TLSStream> Reader;
};

std::optional<StreamPair> connectStreams() {
  // Port 0 lets the kernel pick a free port; the dial below reads the chosen one back from the
  // listener.
  auto listener = ListenTCP("127.0.0.1", 0);
  if (!listener) return std::nullopt;
  auto accepted =
      std::async(std::launch::async, [&] { return (*listener)->Accept(Context::Background()); });
  auto dialed = DialTCP(Context::Background(), "127.0.0.1:" + std::to_string((*listener)->Port()));
  auto raw_server = accepted.get();
  if (!dialed || !raw_server) return std::nullopt;
  ServerConfig sc;
  sc.Certificate = KeyPair(cert().X509.get(), cert().Key.get());
  ClientConfig cc;
  // Any chain is accepted, which matches SSL_VERIFY_NONE in the baseline.
  cc.VerifyPeer = [](const Chain&) { return Ok(); };
  // Each side of a handshake waits for the other's messages, so the two need separate threads. The
  // lambda borrows raw_server and sc, which stay alive until the get() below.
  auto server = std::async(std::launch::async, [&] {
    return Server(Context::Background(), std::move(*raw_server), sc);
  });
  auto client = Client(Context::Background(), std::move(*dialed), cc);
  auto srv = server.get();
  if (!client || !srv) return std::nullopt;
  return StreamPair{std::move(*client), std::move(*srv)};
}

void BM_TLSWrite1MiB(benchmark::State& state) {
  auto pair = connectStreams();
  if (!pair) {
    state.SkipWithError("no TLS pair");
    return;
  }
  const auto& data = payload();
  for (auto _ : state) {
    // A new reader each iteration drains exactly the 32 MiB written in it, so no byte is left over
    // for the next one. It subtracts what each Read really returned, since a read may fill only
    // part of buf.
    auto reader = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(65536);
      std::size_t want = kWriteSize * kWritesPerIteration;
      while (want > 0) {
        auto n = pair->Reader->Read(buf);
        if (!n) return false;
        want -= *n;
      }
      return true;
    });
    for (int i = 0; i < kWritesPerIteration; ++i) {
      if (!pair->Writer->Write(data)) state.SkipWithError("write failed");
    }
    // Waiting here puts the delivery of the last byte inside the timed iteration, not just the
    // handing over of the last buffer.
    if (!reader.get()) state.SkipWithError("read failed");
  }
  // Ten iterations, for example, count as 10 * 33554432 = 335544320 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(kWriteSize) * kWritesPerIteration *
                          state.iterations());
}

// The bare pair: OpenSSL on the socket descriptors directly.
struct SSLPair {
  SSL_CTX* ClientCtx = nullptr;
  SSL_CTX* ServerCtx = nullptr;
  SSL* Writer = nullptr;
  SSL* Reader = nullptr;
  int Fds[2] = {-1, -1};
  // The null and -1 defaults let a half-built pair be destroyed. SSL_set_fd does not hand over
  // ownership of the descriptor, so the sockets are closed here after the SSL objects are gone.
  ~SSLPair() {
    if (Writer != nullptr) SSL_free(Writer);
    if (Reader != nullptr) SSL_free(Reader);
    if (ClientCtx != nullptr) SSL_CTX_free(ClientCtx);
    if (ServerCtx != nullptr) SSL_CTX_free(ServerCtx);
    for (int fd : Fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Puts the connecting end in fds[0] and the accepted end in fds[1]. When connect fails, the opened
// fds[0] stays in the array for its owner to close.
bool tcpPair(int fds[2]) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so bind picks one; getsockname writes it back into a, which connect
  // then uses.
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return false;
  }
  fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection against the listen backlog, so one thread can connect
  // first and accept afterwards.
  if (::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(l);
    return false;
  }
  fds[1] = ::accept(l, nullptr, nullptr);
  ::close(l);
  int one = 1;
  // Turns off Nagle's algorithm, so a short last segment does not wait for an acknowledgement.
  for (int i = 0; i < 2; ++i) ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fds[1] >= 0;
}

std::unique_ptr<SSLPair> connectSSL() {
  auto p = std::make_unique<SSLPair>();
  if (!tcpPair(p->Fds)) return nullptr;
  p->ClientCtx = SSL_CTX_new(TLS_client_method());
  p->ServerCtx = SSL_CTX_new(TLS_server_method());
  for (SSL_CTX* c : {p->ClientCtx, p->ServerCtx}) {
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  }
  SSL_CTX_set_verify(p->ClientCtx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_use_certificate(p->ServerCtx, cert().X509.get());
  SSL_CTX_use_PrivateKey(p->ServerCtx, cert().Key.get());
  // TLS 1.3 servers send tickets after the handshake. The Writer never reads, so they would stay
  // unread in its socket.
  SSL_CTX_set_num_tickets(p->ServerCtx, 0);
  p->Writer = SSL_new(p->ClientCtx);
  p->Reader = SSL_new(p->ServerCtx);
  SSL_set_fd(p->Writer, p->Fds[0]);
  SSL_set_fd(p->Reader, p->Fds[1]);
  // Declared after p, so on an early return the future waits for its thread before p frees the SSL
  // objects that thread uses.
  auto server = std::async(std::launch::async, [&] { return SSL_accept(p->Reader); });
  const int c = SSL_connect(p->Writer);
  if (c != 1 || server.get() != 1) return nullptr;
  return p;
}

void BM_TLSWrite1MiB_Baseline(benchmark::State& state) {
  auto pair = connectSSL();
  if (!pair) {
    state.SkipWithError("no OpenSSL pair");
    return;
  }
  const auto& data = payload();
  for (auto _ : state) {
    auto reader = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(65536);
      std::size_t want = kWriteSize * kWritesPerIteration;
      while (want > 0) {
        std::size_t n = 0;
        if (SSL_read_ex(pair->Reader, buf.data(), buf.size(), &n) != 1) return false;
        want -= n;
      }
      return true;
    });
    for (int i = 0; i < kWritesPerIteration; ++i) {
      std::size_t n = 0;
      // Partial writes are not enabled, so success on a blocking socket means the whole buffer
      // went out; a short count is treated as a failure too.
      if (SSL_write_ex(pair->Writer, data.data(), data.size(), &n) != 1 || n != data.size()) {
        state.SkipWithError("write failed");
      }
    }
    if (!reader.get()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kWriteSize) * kWritesPerIteration *
                          state.iterations());
}

// QUARN_BENCH_ITERATIONS=n runs every benchmark exactly n times: a fixed
// amount of work, for timing the whole program from outside.
void fixedIterations(benchmark::internal::Benchmark* b) {
  // With the variable unset, the library chooses the iteration count itself.
  if (const char* n = std::getenv("QUARN_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

// Half of the work runs on the reader's thread, so throughput is taken from wall time rather than
// from this thread's CPU time.
BENCHMARK(BM_TLSWrite1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(fixedIterations);
BENCHMARK(BM_TLSWrite1MiB_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fixedIterations);

}  // namespace
}  // namespace quarn::base::tls

BENCHMARK_MAIN();
