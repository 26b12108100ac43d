/*
 * Checks TLS streams by running both ends in one process, with the server's handshake on a second
 * thread because each side waits for the other. The basic tests connect the ends through a Pipe
 * and look at negotiation, certificates, errors, deadlines and closing. The gather tests use
 * loopback TCP and put a recording stream under the client, so that the ciphertext of WriteV can
 * be compared record by record with that of a single Write. The fixture's configs are starting
 * points that a test changes before the handshake.
 */
#include "internal/base/tls.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/x509.h"
#include "internal/testkit/certs.h"

namespace quarn::base::tls {
namespace {

using namespace std::chrono_literals;

KeyPair pairOf(const testkit::Cert& c) { return KeyPair(c.X509.get(), c.Key.get()); }

struct Handshake {
  // Both results start as errors, so a side that never ran cannot pass for a finished handshake.
  Result<std::unique_ptr<TLSStream>> Client = Fail("not run");
  Result<std::unique_ptr<TLSStream>> Server = Fail("not run");
};

// Runs the client on the calling thread and the server on another, and returns once both have
// ended. Only the client gets ctx; the server keeps the background context.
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

  // An empty alpn list gives a server that takes no part in protocol negotiation.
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
    // Accepts any chain; tests about the check itself replace this callback.
    cc.VerifyPeer = [](const Chain&) { return Ok(); };
    return cc;
  }
};

TEST_F(TLSTest, HandshakeNegotiatesProtocolAndShowsCertificates) {
  auto cc = client();
  Chain seen;
  cc.VerifyPeer = [&](const Chain& chain) {
    // Copied out, because the chain is compared after the handshake, when the callback has long
    // returned.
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
  // The client must return this very error, found with Is, and not a general handshake failure.
  // The server fails as well, since it never gets the client's last handshake message.
  cc.VerifyPeer = [&](const Chain&) -> Status { return Fail(refused); };
  auto h = run(cc, server());
  ASSERT_FALSE(h.Client);
  EXPECT_TRUE(Is(h.Client.error(), refused));
  EXPECT_FALSE(h.Server);
}

TEST_F(TLSTest, NoCommonApplicationProtocol) {
  // The lists share no entry, so the server has nothing to select.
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
    // Five bytes are the length of a TLS record header: enough to know that the client has begun.
    // The answer is plain text, so the client finds "HTTP/" where it expects such a header.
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
  // b stays open until the test ends, so the handshake sees neither an answer nor a close, and
  // only this cancel can end it.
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
  // The server reads all 204800 bytes before it sends them back. The main thread is meanwhile
  // waiting in ReadFull on c while writer writes to c, which is the overlap under test.
  std::jthread echo([&] {
    Bytes buf(big.size());
    ASSERT_TRUE(ReadFull(s, buf));
    ASSERT_TRUE(WriteAll(s, buf));
  });
  std::jthread writer([&] { ASSERT_TRUE(WriteAll(c, big)); });
  Bytes back(big.size());
  ASSERT_TRUE(ReadFull(c, back));
  EXPECT_EQ(back, big);
  // Both transfers must be over before the close below, or it could cut them off.
  writer.join();
  echo.join();

  // The pause gives the main thread time to block in Read, where nothing more will arrive.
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
  // The server sends nothing, so only the deadline can end this read.
  std::uint8_t one[1];
  EXPECT_TRUE(Is((*h.Client)->Read(one).error(), ErrTimeout));
}

// The raw stream under a client TLS stream, noting the ciphertext TLS sends
// through it.
class Tap final : public Stream {
 public:
  explicit Tap(StreamPtr raw) : raw_(std::move(raw)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return raw_->Read(buf); }
  Result<std::size_t> Write(ByteView data) override {
    {
      // The lock covers just the copy. Held across the raw write, which may block, it would also
      // block Keep and Take.
      std::lock_guard lock(mu_);
      if (keep_) sent_.insert(sent_.end(), data.begin(), data.end());
    }
    return raw_->Write(data);
  }
  Status Close() override { return raw_->Close(); }
  void SetReadDeadline(std::optional<SteadyTime> d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<SteadyTime> d) override { raw_->SetWriteDeadline(d); }
  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }

  // Starts keeping what is sent from now on.
  void Keep() {
    std::lock_guard lock(mu_);
    keep_ = true;
  }
  Bytes Take() {
    std::lock_guard lock(mu_);
    // Empties the buffer but leaves keep_ on, so the next write is collected by itself.
    return std::exchange(sent_, {});
  }

 private:
  StreamPtr raw_;
  std::mutex mu_;
  bool keep_ = false;
  Bytes sent_;
};

// The plaintext lengths of the records in ciphertext sent after the
// handshake (each record has a 16-byte tag and a 1-byte content type).
std::vector<std::size_t> recordLengths(ByteView wire) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at + 5 <= wire.size()) {
    EXPECT_EQ(wire[at], 0x17);  // application data
    // The 5-byte header ends with a big-endian length. Bytes 0x40 0x11 give 16401, which is 16384
    // of plaintext plus 17, and the next header starts 5 + 16401 bytes further on.
    const std::size_t n = (std::size_t{wire[at + 3]} << 8) | wire[at + 4];
    out.push_back(n - 17);
    at += 5 + n;
  }
  // A cut-off record leaves at short of the end or past it, so this catches both.
  EXPECT_EQ(at, wire.size());
  return out;
}

// A TLS pair over loopback TCP whose client side sends through a Tap.
class TLSGatherTest : public TLSTest {
 protected:
  void SetUp() override {
    auto listener = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    listener_ = std::move(*listener);
    // Accepting and the server's handshake share one thread, leaving this one free to dial and run
    // the client's half.
    auto accepted = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<TLSStream>> {
      QUARN_ASSIGN_OR_RETURN(StreamPtr raw, listener_->Accept(Context::Background()));
      return Server(Context::Background(), std::move(raw), server());
    });
    auto raw = DialTCP(Context::Background(), JoinHostPort("127.0.0.1", listener_->Port()));
    ASSERT_TRUE(raw);
    auto tap = std::make_unique<Tap>(std::move(*raw));
    // Taken before the move; the pointer stays good for as long as client_ holds the stream.
    tap_ = tap.get();
    auto c = Client(Context::Background(), std::move(tap), client());
    auto s = accepted.get();
    ASSERT_TRUE(c && s);
    client_ = std::move(*c);
    server_ = std::move(*s);
    // Begun only now, so the handshake's own messages do not get into the record counts.
    tap_->Keep();
  }

  std::unique_ptr<Listener> listener_;
  Tap* tap_ = nullptr;  // owned by client_
  std::unique_ptr<TLSStream> client_;
  std::unique_ptr<TLSStream> server_;
};

// Distinct bytes in pieces of the given sizes, and their concatenation.
struct Pieces {
  Bytes Joined;
  // These point into Joined's storage. Moving a Pieces keeps them valid, but in a copy they would
  // still point into the original.
  std::vector<ByteView> Views;
};

Pieces piecesOf(const std::vector<std::size_t>& sizes) {
  Pieces p;
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  // Sized once before any view is made, because a later reallocation would leave the views
  // dangling.
  p.Joined.resize(total);
  // The bytes run 7, 138, 13 and so on. As 131 is odd, 256 neighbours all differ, so lost or
  // swapped pieces show up.
  for (std::size_t i = 0; i < total; ++i) p.Joined[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    // Sizes {6, 4} give the ranges 0 to 6 and 6 to 10; a zero size gives an empty view.
    p.Views.push_back(ByteView(p.Joined).subspan(at, n));
    at += n;
  }
  return p;
}

TEST_F(TLSGatherTest, GatherWriteSealsTheRecordsOneWriteWould) {
  struct Case {
    const char* Name;
    std::vector<std::size_t> Sizes;
  };
  // A record carries at most 16384 bytes of plaintext, and the sizes sit around that limit. The
  // 16390 one-byte pieces need one full record and 6 bytes more. The off-grid case adds up to
  // 49152, exactly three records, though its inner piece edges fall at 1, 16385 and 32769.
  const std::vector<Case> cases = {
      {"no pieces", {}},
      {"only empty pieces", {0, 0}},
      {"frame head and 1 MiB payload", {6, 1 << 20}},
      {"one-byte pieces across a record boundary", std::vector<std::size_t>(16390, 1)},
      {"a piece of exactly one record", {16384}},
      {"record-sized pieces off the record grid", {1, 16384, 16384, 0, 16383}},
      {"empty pieces at record edges", {0, 16384, 0, 0, 16384, 0, 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pieces in = piecesOf(c.Sizes);
    auto reader = std::async(std::launch::async, [&] {
      // Room for both writes below, as the same bytes are sent twice. Reading on another thread
      // keeps the large case from filling the sockets and blocking the writer.
      Bytes got(2 * in.Joined.size());
      EXPECT_TRUE(ReadFull(*server_, got));
      return got;
    });
    auto n = client_->WriteV(in.Views);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, in.Joined.size());
    const Bytes gathered = tap_->Take();
    ASSERT_TRUE(client_->Write(in.Joined));
    const Bytes whole = tap_->Take();
    // Only lengths are compared: the ciphertexts differ even for equal plaintext, because each
    // record is sealed with its own nonce.
    EXPECT_EQ(recordLengths(gathered), recordLengths(whole));
    EXPECT_EQ(gathered.size(), whole.size());
    Bytes twice = in.Joined;
    twice.insert(twice.end(), in.Joined.begin(), in.Joined.end());
    EXPECT_EQ(reader.get(), twice);
  }
}

// Far more than the sockets buffer: with nobody reading, a writer blocks.
const Pieces& bigFrame() {
  // The sizes add up to 32 MiB, a 6-byte head and the rest. Being static, it is built once and its
  // views stay valid for every test.
  static const Pieces kBig = piecesOf({6, (32 << 20) - 6});
  return kBig;
}

TEST_F(TLSGatherTest, GatherWriteTimesOutAsWriteDoes) {
  // The gather write first, on a fresh connection; then Write after it.
  client_->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  auto r = client_->WriteV(bigFrame().Views);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
  // The first deadline has passed, so Write gets a fresh one. It must report a timeout too, even
  // though a gather write was cut short before it.
  client_->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  r = client_->Write(bigFrame().Joined);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
}

TEST_F(TLSGatherTest, CloseFromAnotherThreadEndsABlockedGatherWrite) {
  std::jthread closer([&] {
    // This byte is read below the server's TLS layer, so it is ciphertext; its arrival shows that
    // WriteV has reached the wire.
    std::uint8_t first[1];
    (void)ReadFull(server_->Underlying(), first);  // the write has begun
    (void)client_->Close();
  });
  auto r = client_->WriteV(bigFrame().Views);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
  // After the join Close has returned, so the writes below meet a stream that is already closed.
  closer.join();
  EXPECT_TRUE(Is(client_->WriteV(bigFrame().Views).error(), ErrClosed));
  EXPECT_TRUE(Is(client_->Write(bigFrame().Joined).error(), ErrClosed));
}

TEST_F(TLSTest, KeyPairFromPEM) {
  auto kp = KeyPair::FromPEM(viewer_.CertPEM, viewer_.KeyPEM);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->CertDER(), viewer_.DER);
  // Each half is valid alone, but the key belongs to another certificate, so the pair is refused.
  EXPECT_FALSE(KeyPair::FromPEM(viewer_.CertPEM, agent_.KeyPEM));
  EXPECT_FALSE(KeyPair::FromPEM("", viewer_.KeyPEM));
  EXPECT_FALSE(KeyPair::FromPEM(viewer_.CertPEM, ""));
  EXPECT_TRUE(x509::ParseCertificate(viewer_.DER));
  // One byte short, the DER's outer length points past the end of the data.
  Bytes cut(viewer_.DER.begin(), viewer_.DER.end() - 1);
  EXPECT_FALSE(x509::ParseCertificate(cut));
}

}  // namespace
}  // namespace quarn::base::tls
