#include "internal/base/tls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/x509.h"
#include "internal/testkit/certs.h"

namespace quarn::base::tls {
namespace {

using namespace std::chrono_literals;

KeyPair pairOf(const testkit::Cert& c) { return KeyPair(c.X509.get(), c.Key.get()); }

struct Handshake {
  Result<std::unique_ptr<TLSStream>> Client = Fail("not run");
  Result<std::unique_ptr<TLSStream>> Server = Fail("not run");
};

Handshake run(const ClientConfig& cc, const ServerConfig& sc, Context ctx = Context::Background()) {
  auto [a, b] = Pipe();
  Handshake h;
  auto server = std::async(std::launch::async, [&, raw = std::move(b)]() mutable {
    return Server(Context::Background(), std::move(raw), sc);
  });
  h.Client = Client(ctx, std::move(a), cc);
  if (!h.Client) {
    // The server may wait for more: the client side is closed, so it ends.
  }
  h.Server = server.get();
  return h;
}

class TLSTest : public ::testing::Test {
 protected:
  testkit::Cert agent_ = testkit::MakeCert({.CommonName = "agent"});
  testkit::Cert viewer_ = testkit::MakeCert({.CommonName = "viewer"});

  ServerConfig server(std::vector<std::string> alpn = {"quarn-remote/48"}) {
    ServerConfig sc;
    sc.Certificate = pairOf(agent_);
    sc.ALPN = std::move(alpn);
    sc.RequestClientCertificate = true;
    return sc;
  }
  ClientConfig client(std::vector<std::string> alpn = {"quarn-remote/48"}) {
    ClientConfig cc;
    cc.ALPN = std::move(alpn);
    cc.VerifyPeer = [](const Chain&) { return Ok(); };
    return cc;
  }
};

TEST_F(TLSTest, HandshakeNegotiatesProtocolAndShowsCertificates) {
  auto cc = client();
  Chain seen;
  cc.VerifyPeer = [&](const Chain& chain) {
    seen = chain;
    return Ok();
  };
  bool asked = false;
  cc.ClientCertificate = [&]() -> std::optional<KeyPair> {
    asked = true;
    EXPECT_FALSE(seen.empty());  // the agent was checked first
    return pairOf(viewer_);
  };
  auto h = run(cc, server());
  ASSERT_TRUE(h.Client) << h.Client.error().Message();
  ASSERT_TRUE(h.Server) << h.Server.error().Message();
  EXPECT_TRUE(asked);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], agent_.DER);
  EXPECT_EQ((*h.Client)->Protocol(), "quarn-remote/48");
  EXPECT_EQ((*h.Server)->Protocol(), "quarn-remote/48");
  ASSERT_EQ((*h.Server)->PeerCertificates().size(), 1u);
  EXPECT_EQ((*h.Server)->PeerCertificates()[0], viewer_.DER);

  ASSERT_TRUE(WriteAll(**h.Client, AsBytes("ping")));
  std::uint8_t buf[4];
  ASSERT_TRUE(ReadFull(**h.Server, buf));
  EXPECT_EQ(AsText(buf), "ping");
}

TEST_F(TLSTest, RefusedCertificateFailsWithTheChecksError) {
  auto cc = client();
  Error refused("agent fingerprint changed");
  cc.VerifyPeer = [&](const Chain&) -> Status { return Fail(refused); };
  auto h = run(cc, server());
  ASSERT_FALSE(h.Client);
  EXPECT_TRUE(Is(h.Client.error(), refused));
  EXPECT_FALSE(h.Server);
}

TEST_F(TLSTest, NoCommonApplicationProtocol) {
  auto h = run(client({"quarn-remote/48"}), server({"quarn-remote/47"}));
  ASSERT_FALSE(h.Client);
  EXPECT_NE(h.Client.error().Message().find(kNoApplicationProtocol), std::string::npos)
      << h.Client.error().Message();
  // The server's refusal reaches the client as an alert.
  const auto* failure = h.Client.error().As<TLSFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Kind, TLSFailureKind::kAlert);
  ASSERT_FALSE(h.Server);
  EXPECT_EQ(h.Server.error().Message(), kUnsupportedProtocols);
  // A server without ALPN completes the handshake with no protocol.
  auto none = run(client(), server({}));
  ASSERT_TRUE(none.Client);
  EXPECT_EQ((*none.Client)->Protocol(), "");
}

TEST_F(TLSTest, APeerThatDoesNotSpeakTLSIsARecordHeaderFailure) {
  auto [a, b] = Pipe();
  auto peer = std::async(std::launch::async, [raw = std::move(b)]() mutable {
    std::uint8_t hello[5];
    (void)ReadFull(*raw, hello);
    (void)WriteAll(*raw, AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
    (void)raw->Close();
  });
  auto c = Client(Context::Background(), std::move(a), client());
  peer.get();
  ASSERT_FALSE(c);
  const auto* failure = c.error().As<TLSFailure>();
  ASSERT_NE(failure, nullptr) << c.error().Message();
  EXPECT_EQ(failure->Kind, TLSFailureKind::kRecordHeader);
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
  ASSERT_TRUE(h.Client && h.Server);
  auto& c = **h.Client;
  auto& s = **h.Server;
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // blocked reads only
  // The server sees the close.
  EXPECT_FALSE(s.Read(one));
}

TEST_F(TLSTest, ReadDeadlineTimesOut) {
  auto h = run(client(), server());
  ASSERT_TRUE(h.Client && h.Server);
  (*h.Client)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  std::uint8_t one[1];
  EXPECT_TRUE(Is((*h.Client)->Read(one).error(), ErrTimeout));
}

TEST_F(TLSTest, KeyPairFromPEM) {
  auto kp = KeyPair::FromPEM(viewer_.CertPEM, viewer_.KeyPEM);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->CertDER(), viewer_.DER);
  EXPECT_FALSE(KeyPair::FromPEM(viewer_.CertPEM, agent_.KeyPEM));
  EXPECT_FALSE(KeyPair::FromPEM("", viewer_.KeyPEM));
  EXPECT_FALSE(KeyPair::FromPEM(viewer_.CertPEM, ""));
  EXPECT_TRUE(x509::ParseCertificate(viewer_.DER));
  Bytes cut(viewer_.DER.begin(), viewer_.DER.end() - 1);
  EXPECT_FALSE(x509::ParseCertificate(cut));
}

}  // namespace
}  // namespace quarn::base::tls
