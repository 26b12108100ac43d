#include "internal/relay/conn.h"
#include "internal/relay/conn_internal.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "internal/relay/fake_relay.h"
#include "internal/relay/fake_websocket.h"
#include "internal/relay/handshake_internal.h"
#include "internal/testkit/certs.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::FakeRelayPeer;

base::Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

base::Bytes readN(base::Stream& s, std::size_t n) {
  base::Bytes b(n);
  EXPECT_TRUE(base::ReadFull(s, b));
  return b;
}

// A data channel opened through the fake relay, with the relay's end of it.
struct Channel {
  std::unique_ptr<relay::Conn> Conn;
  std::shared_ptr<FakeRelayPeer> Peer;
};

class RelayConnTest : public ::testing::Test {
 protected:
  Channel dial(ConnOptions options = {}) {
    Endpoint e = ParseViewerString(relay_.ViewerString()).value();
    Hello h;
    h.Role = "viewer_data";
    h.Session = "s-1";
    h.Channel = "video";
    auto opened = open(base::Context::Background(), e, id_, h);
    EXPECT_TRUE(opened) << opened.error().Message();
    auto peer = relay_.Next();
    EXPECT_TRUE(peer);
    Addr local{e.Address(), e.Host, id_.Fingerprint()};
    Addr remote{e.Address(), e.Host, std::string(64, 'c')};
    options.Session = "s-1";
    return {newConn(std::move(opened->WS), local, remote, std::move(options)), *peer};
  }

  testkit::Cert cert_ = testkit::MakeCert({});
  Identity id_ = IdentityOf(cert_.Key.get(), {cert_.DER}).value();
  FakeRelay relay_;
};

TEST_F(RelayConnTest, WritesAreCutIntoFramesOf32768) {
  Channel ch = dial();
  base::Bytes data = pattern(70000);
  auto n = ch.Conn->Write(data);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 70000u);
  base::Bytes got;
  for (std::size_t want : {32768u, 32768u, 4464u}) {
    auto f = ch.Peer->Read();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->IsText);
    EXPECT_EQ(f->Data.size(), want);
    got.insert(got.end(), f->Data.begin(), f->Data.end());
  }
  EXPECT_EQ(got, data);
}

TEST_F(RelayConnTest, SmallReadsDrainAFrame) {
  Channel ch = dial();
  base::Bytes first = pattern(100, 1);
  ASSERT_TRUE(ch.Peer->SendBinary(first));
  ASSERT_TRUE(ch.Peer->SendBinary(pattern(5, 2)));
  base::Bytes got;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t buf[10];
    auto n = ch.Conn->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 10u);  // never runs into the next frame
    got.insert(got.end(), buf, buf + 10);
  }
  EXPECT_EQ(got, first);
  EXPECT_EQ(readN(*ch.Conn, 5), pattern(5, 2));
}

TEST_F(RelayConnTest, RelayCloseDeliversQueuedFramesThenEnds) {
  struct Case {
    std::uint16_t Code;
    // The relay ends the connection right after its close frame, so that the
    // closing handshake and the TLS shutdown fail under the reader.
    bool Abrupt;
    bool EndOfStream;
    std::uint16_t Reported;  // the close code of the error otherwise
  } cases[] = {
      {1001, false, true, 0},  {1000, false, true, 0},     {1001, true, true, 0},
      {1000, true, true, 0},   {1011, false, false, 1011}, {1011, true, false, 1011},
      {0, false, false, 1005},  // a close frame without a status
  };
  for (const auto& c : cases) {
    Channel ch = dial();
    ASSERT_TRUE(ch.Peer->SendBinary(pattern(3, 1)));
    ASSERT_TRUE(ch.Peer->SendBinary(pattern(4, 2)));
    ASSERT_TRUE(c.Abrupt ? ch.Peer->CloseAndDrop(c.Code) : ch.Peer->Close(c.Code));
    EXPECT_EQ(readN(*ch.Conn, 3), pattern(3, 1));
    EXPECT_EQ(readN(*ch.Conn, 4), pattern(4, 2));
    std::uint8_t buf[8];
    auto n = ch.Conn->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Is(base::ErrEOF), c.EndOfStream)
        << c.Code << (c.Abrupt ? " abrupt: " : ": ") << n.error().Message();
    if (!c.EndOfStream) {
      const auto* close = n.error().As<CloseFrame>();
      ASSERT_NE(close, nullptr) << c.Code << ": " << n.error().Message();
      EXPECT_EQ(close->Code, c.Reported);
    }
  }
}

TEST_F(RelayConnTest, MessagesAboveTheLimitFailTheChannel) {
  Channel ch = dial();
  ASSERT_TRUE(ch.Peer->SendBinary(pattern(32768, 1)));
  EXPECT_EQ(readN(*ch.Conn, 32768), pattern(32768, 1));
  // The channel may refuse the message on its header and close the
  // connection under the rest of it, so the send itself can fail.
  (void)ch.Peer->SendBinary(pattern(32769, 2));
  std::uint8_t buf[8];
  auto n = ch.Conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrReadLimit)) << n.error().Message();
}

TEST_F(RelayConnTest, InvalidDataMessagesEndTheChannel) {
  for (bool text : {true, false}) {
    Channel ch = dial();
    ASSERT_TRUE(text ? ch.Peer->SendText("hello") : ch.Peer->SendBinary({}));
    std::uint8_t buf[8];
    auto n = ch.Conn->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "relay sent an invalid data message");
    // The channel closes itself politely.
    auto close = ch.Peer->WaitClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->Code, kCloseNormal);
  }
}

TEST_F(RelayConnTest, CloseIsPoliteAndFinal) {
  base::FakeClock clock;
  Channel ch = dial(ConnOptions{.Clock = &clock});
  ASSERT_EQ(clock.Timers(), 1);  // the idle limit
  ASSERT_TRUE(ch.Conn->Close());
  ASSERT_TRUE(ch.Conn->Close());
  auto n = ch.Conn->Write(pattern(10));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrClosed));
  std::uint8_t buf[4];
  EXPECT_TRUE(ch.Conn->Read(buf).error().Is(base::ErrClosed));

  // The close frame waits 300 ms, once however often Close was called.
  clock.Advance(299ms);
  EXPECT_EQ(clock.Timers(), 2);
  clock.Advance(1ms);
  auto close = ch.Peer->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Code, kCloseNormal);
  EXPECT_FALSE(ch.Peer->Read(5s));  // the socket ends
}

TEST_F(RelayConnTest, CloseWaitsAboutThreeHundredMillisecondsOfRealTime) {
  Channel ch = dial();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ch.Conn->Close());
  auto close = ch.Peer->WaitClose();
  ASSERT_TRUE(close);
  auto after = close->At - start;
  EXPECT_GE(after, 250ms);
  EXPECT_LT(after, 3s);
  ch.Conn.reset();  // returns once the close is done
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RelayConnTest, PassedWriteDeadlineTimesOut) {
  Channel ch = dial();
  ch.Conn->SetWriteDeadline(std::chrono::steady_clock::now() - 1s);
  auto n = ch.Conn->Write(pattern(10));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout)) << n.error().Message();

  ch.Conn->SetWriteDeadline(std::nullopt);
  ASSERT_TRUE(ch.Conn->Write(pattern(10)));
  auto f = ch.Peer->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Data, pattern(10));
}

TEST_F(RelayConnTest, PingsKeepASilentChannelAlive) {
  base::FakeClock clock;
  Channel ch = dial(ConnOptions{.Idle = 600ms, .Clock = &clock});
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(ch.Peer->Ping("p"));
    // The socket notes the ping before it answers.
    ASSERT_TRUE(ch.Peer->WaitPongs(i));
    clock.Advance(150ms);
  }
  ASSERT_TRUE(ch.Peer->SendBinary(pattern(2)));
  EXPECT_EQ(readN(*ch.Conn, 2), pattern(2));

  // Then neither data nor pings: the channel fails.
  clock.Advance(600ms);
  std::uint8_t buf[4];
  auto n = ch.Conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout)) << n.error().Message();
  EXPECT_FALSE(ch.Peer->Read());  // the socket has ended
  // Then it closes itself.
  EXPECT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
}

TEST_F(RelayConnTest, AddressesNameTheRelay) {
  Channel ch = dial();
  base::Addr remote = ch.Conn->RemoteAddr();
  EXPECT_EQ(remote.Network, "relay");
  EXPECT_EQ(remote.Address, relay_.Address());
  EXPECT_EQ(ch.Conn->LocalAddr().Address, relay_.Address());
  EXPECT_EQ(ch.Conn->Remote().String(), "via 127.0.0.1");
  EXPECT_EQ(ch.Conn->Local().Peer, id_.Fingerprint());
  EXPECT_EQ(ch.Conn->RelayPeer(), std::string(64, 'c'));
  EXPECT_EQ(ch.Conn->Session(), "s-1");
}

// The remaining cases need exact control of what is queued, so they run over
// an in-memory socket.
struct MemoryConn {
  explicit MemoryConn(ConnOptions options = {}) {
    // On real time the close need not wait; a test on a fake clock moves past
    // the delay itself.
    if (options.Clock == nullptr) options.CloseDelay = 0ms;
    auto owned = std::make_unique<testing::FakeWebSocket>();
    WS = owned.get();
    Conn = newConn(std::move(owned), {"r:1", "r", "me"}, {"r:1", "r", "it"}, std::move(options));
  }
  testing::FakeWebSocket* WS;
  std::unique_ptr<relay::Conn> Conn;
};

TEST(RelayConnMemoryTest, PassedReadDeadlineWinsOverQueuedFrames) {
  MemoryConn m;
  m.WS->Push(FrameKind::kBinary, pattern(3, 1));
  m.WS->Push(FrameKind::kBinary, pattern(3, 2));
  ASSERT_TRUE(m.WS->WaitDrained());  // both frames sit in the queue

  m.Conn->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  std::uint8_t buf[3];
  auto n = m.Conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout));

  m.Conn->SetReadDeadline(std::nullopt);
  EXPECT_EQ(readN(*m.Conn, 3), pattern(3, 1));
  EXPECT_EQ(readN(*m.Conn, 3), pattern(3, 2));

  // A deadline that passes while the reader waits wakes it.
  m.Conn->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  EXPECT_TRUE(m.Conn->Read(buf).error().Is(base::ErrTimeout));
}

TEST(RelayConnMemoryTest, MoreFramesThanTheQueueHoldsArriveInOrder) {
  MemoryConn m;
  for (int i = 0; i < 40; ++i) m.WS->Push(FrameKind::kBinary, pattern(10, i));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(readN(*m.Conn, 10), pattern(10, i));
}

TEST(RelayConnMemoryTest, CloseWhileTheQueueIsFull) {
  MemoryConn m;
  for (int i = 0; i < 16; ++i) m.WS->Push(FrameKind::kBinary, pattern(10, i));
  ASSERT_TRUE(m.WS->WaitDrained());  // the queue is full
  m.WS->Push(FrameKind::kBinary, pattern(10, 16));
  ASSERT_TRUE(m.Conn->Close());
  // Queued frames still read after Close; the pump has stopped at once.
  EXPECT_EQ(readN(*m.Conn, 10), pattern(10, 0));
  m.Conn.reset();  // joins the pump
}

TEST(RelayConnMemoryTest, IdleLimitCountsFromTheLastFrameOrPing) {
  base::FakeClock clock;
  MemoryConn m(ConnOptions{.Idle = 1h, .Clock = &clock});
  EXPECT_EQ(m.WS->ReadLimit(), 32768u);
  clock.Advance(59min);
  m.WS->Ping();
  clock.Advance(59min);
  m.WS->Push(FrameKind::kBinary, pattern(3));
  EXPECT_EQ(readN(*m.Conn, 3), pattern(3));  // noted by the pump before it queued the frame
  clock.Advance(1h - 1ns);
  EXPECT_FALSE(m.WS->ReadDeadline());  // still alive: the socket has no deadline
  clock.Advance(1ns);
  ASSERT_TRUE(m.WS->ReadDeadline());  // the socket's read fails now
  std::uint8_t buf[1];
  EXPECT_TRUE(m.Conn->Read(buf).error().Is(base::ErrTimeout));
  // The channel closes itself.
  EXPECT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
}

TEST(RelayConnMemoryTest, SyncRoute) {
  MemoryConn plain;
  for (std::uint64_t attempt : {0, 1}) {
    auto s = plain.Conn->DialSync(base::Context::Background(), attempt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "no relay sync route");
  }

  std::uint64_t asked = 0;
  MemoryConn routed(
      ConnOptions{.SyncDial = [&](const base::Context&,
                                  std::uint64_t attempt) -> base::Result<base::StreamPtr> {
        asked = attempt;
        return base::Fail("dialled");
      }});
  EXPECT_TRUE(routed.Conn->DialSync(base::Context::Background(), 0).error().Is(ErrNoSyncRoute));
  EXPECT_EQ(routed.Conn->DialSync(base::Context::Background(), 3).error().Message(), "dialled");
  EXPECT_EQ(asked, 3u);
}

}  // namespace
}  // namespace quarn::relay
