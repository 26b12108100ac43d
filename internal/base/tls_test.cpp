#include "internal/base/tls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/x509.h"
#include "internal/testkit/certs.h"

namespace quarn::base::tls {
namespace {

using namespace std::chrono_literals;

KeyPair pairOf(const testkit::Cert& c) { return KeyPair(c.x509.get(), c.key.get()); }

struct Handshake {
  Result<std::unique_ptr<TLSStream>> client = Fail("not run");
  Result<std::unique_ptr<TLSStream>> server = Fail("not run");
};

Handshake run(const ClientConfig& cc, const ServerConfig& sc, Context ctx = Context::Background()) {
  auto [a, b] = Pipe();
  Handshake h;
  auto server = std::async(std::launch::async, [&, raw = std::move(b)]() mutable {
    return Server(Context::Background(), std::move(raw), sc);
  });
  h.client = Client(ctx, std::move(a), cc);
  if (!h.client) {
    // The server may wait for more: the client side is closed, so it ends.
  }
  h.server = server.get();
  return h;
}

class TLSTest : public ::testing::Test {
 protected:
  testkit::Cert agent = testkit::MakeCert({.common_name = "agent"});
  testkit::Cert viewer = testkit::MakeCert({.common_name = "viewer"});

  ServerConfig server(std::vector<std::string> alpn = {"quarn-remote/48"}) {
    ServerConfig sc;
    sc.certificate = pairOf(agent);
    sc.alpn = std::move(alpn);
    sc.request_client_certificate = true;
    return sc;
  }
  ClientConfig client(std::vector<std::string> alpn = {"quarn-remote/48"}) {
    ClientConfig cc;
    cc.alpn = std::move(alpn);
    cc.verify_peer = [](const Chain&) { return Ok(); };
    return cc;
  }
};

TEST_F(TLSTest, HandshakeNegotiatesProtocolAndShowsCertificates) {
  auto cc = client();
  Chain seen;
  cc.verify_peer = [&](const Chain& chain) {
    seen = chain;
    return Ok();
  };
  bool asked = false;
  cc.client_certificate = [&]() -> std::optional<KeyPair> {
    asked = true;
    EXPECT_FALSE(seen.empty());  // the agent was checked first
    return pairOf(viewer);
  };
  auto h = run(cc, server());
  ASSERT_TRUE(h.client) << h.client.error().Message();
  ASSERT_TRUE(h.server) << h.server.error().Message();
  EXPECT_TRUE(asked);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], agent.der);
  EXPECT_EQ((*h.client)->Protocol(), "quarn-remote/48");
  EXPECT_EQ((*h.server)->Protocol(), "quarn-remote/48");
  ASSERT_EQ((*h.server)->PeerCertificates().size(), 1u);
  EXPECT_EQ((*h.server)->PeerCertificates()[0], viewer.der);

  ASSERT_TRUE(WriteAll(**h.client, AsBytes("ping")));
  std::uint8_t buf[4];
  ASSERT_TRUE(ReadFull(**h.server, buf));
  EXPECT_EQ(AsText(buf), "ping");
}

TEST_F(TLSTest, RefusedCertificateFailsWithTheChecksError) {
  auto cc = client();
  Error refused("agent fingerprint changed");
  cc.verify_peer = [&](const Chain&) -> Status { return Fail(refused); };
  auto h = run(cc, server());
  ASSERT_FALSE(h.client);
  EXPECT_TRUE(Is(h.client.error(), refused));
  EXPECT_FALSE(h.server);
}

TEST_F(TLSTest, NoCommonApplicationProtocol) {
  auto h = run(client({"quarn-remote/48"}), server({"quarn-remote/47"}));
  ASSERT_FALSE(h.client);
  EXPECT_NE(h.client.error().Message().find(kNoApplicationProtocol), std::string::npos)
      << h.client.error().Message();
  ASSERT_FALSE(h.server);
  EXPECT_EQ(h.server.error().Message(), kUnsupportedProtocols);
  // A server without ALPN completes the handshake with no protocol.
  auto none = run(client(), server({}));
  ASSERT_TRUE(none.client);
  EXPECT_EQ((*none.client)->Protocol(), "");
}

TEST_F(TLSTest, CancelledContextEndsHandshake) {
  auto [a, b] = Pipe();  // nobody answers on b
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto r = Client(ctx, std::move(a), client());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
}

TEST_F(TLSTest, ConcurrentReadAndWriteAndCloseUnblocksRead) {
  auto h = run(client(), server());
  ASSERT_TRUE(h.client && h.server);
  auto& c = **h.client;
  auto& s = **h.server;
  // The server echoes 200 KiB back while the client is still writing.
  Bytes big(200 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::jthread echo([&] {
    Bytes buf(big.size());
    ASSERT_TRUE(ReadFull(s, buf));
    ASSERT_TRUE(WriteAll(s, buf));
  });
  std::jthread writer([&] { ASSERT_TRUE(WriteAll(c, big)); });
  Bytes back(big.size());
  ASSERT_TRUE(ReadFull(c, back));
  EXPECT_EQ(back, big);
  writer.join();
  echo.join();

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    c.Close();
  });
  auto start = std::chrono::steady_clock::now();
  std::uint8_t one[1];
  auto r = c.Read(one);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms + 100ms);
  // The server sees the close.
  EXPECT_FALSE(s.Read(one));
}

TEST_F(TLSTest, ReadDeadlineTimesOut) {
  auto h = run(client(), server());
  ASSERT_TRUE(h.client && h.server);
  (*h.client)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  std::uint8_t one[1];
  EXPECT_TRUE(Is((*h.client)->Read(one).error(), ErrTimeout));
}

TEST_F(TLSTest, KeyPairFromPEM) {
  auto kp = KeyPair::FromPEM(viewer.cert_pem, viewer.key_pem);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->CertDER(), viewer.der);
  EXPECT_FALSE(KeyPair::FromPEM(viewer.cert_pem, agent.key_pem));
  EXPECT_FALSE(KeyPair::FromPEM("", viewer.key_pem));
  EXPECT_FALSE(KeyPair::FromPEM(viewer.cert_pem, ""));
  EXPECT_TRUE(x509::ParseCertificate(viewer.der));
  Bytes cut(viewer.der.begin(), viewer.der.end() - 1);
  EXPECT_FALSE(x509::ParseCertificate(cut));
}

}  // namespace
}  // namespace quarn::base::tls
