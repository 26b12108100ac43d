#include "internal/relay/conn.h"
#include "internal/relay/conn_internal.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "internal/relay/fake_relay.h"
#include "internal/relay/handshake_internal.h"
#include "internal/relay/memory_socket.h"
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
  std::unique_ptr<Conn> conn;
  std::shared_ptr<FakeRelayPeer> peer;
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
    options.session = "s-1";
    return {newConn(std::move(opened->ws), local, remote, std::move(options)), *peer};
  }

  testkit::Cert cert_ = testkit::MakeCert({});
  Identity id_ = IdentityOf(cert_.key.get(), {cert_.der}).value();
  FakeRelay relay_;
};

TEST_F(RelayConnTest, WritesAreCutIntoFramesOf32768) {
  Channel ch = dial();
  base::Bytes data = pattern(70000);
  auto n = ch.conn->Write(data);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 70000u);
  base::Bytes got;
  for (std::size_t want : {32768u, 32768u, 4464u}) {
    auto f = ch.peer->Read();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->text);
    EXPECT_EQ(f->data.size(), want);
    got.insert(got.end(), f->data.begin(), f->data.end());
  }
  EXPECT_EQ(got, data);
}

TEST_F(RelayConnTest, SmallReadsDrainAFrame) {
  Channel ch = dial();
  base::Bytes first = pattern(100, 1);
  ASSERT_TRUE(ch.peer->SendBinary(first));
  ASSERT_TRUE(ch.peer->SendBinary(pattern(5, 2)));
  base::Bytes got;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t buf[10];
    auto n = ch.conn->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 10u);  // never runs into the next frame
    got.insert(got.end(), buf, buf + 10);
  }
  EXPECT_EQ(got, first);
  EXPECT_EQ(readN(*ch.conn, 5), pattern(5, 2));
}

TEST_F(RelayConnTest, RelayCloseDeliversQueuedFramesThenEnds) {
  struct Case {
    std::uint16_t code;
    // The relay ends the connection right after its close frame, so that the
    // closing handshake and the TLS shutdown fail under the reader.
    bool abrupt;
    bool end_of_stream;
    std::uint16_t reported;  // the close code of the error otherwise
  } cases[] = {
      {1001, false, true, 0},  {1000, false, true, 0},     {1001, true, true, 0},
      {1000, true, true, 0},   {1011, false, false, 1011}, {1011, true, false, 1011},
      {0, false, false, 1005},  // a close frame without a status
  };
  for (const auto& c : cases) {
    Channel ch = dial();
    ASSERT_TRUE(ch.peer->SendBinary(pattern(3, 1)));
    ASSERT_TRUE(ch.peer->SendBinary(pattern(4, 2)));
    ASSERT_TRUE(c.abrupt ? ch.peer->CloseAndDrop(c.code) : ch.peer->Close(c.code));
    EXPECT_EQ(readN(*ch.conn, 3), pattern(3, 1));
    EXPECT_EQ(readN(*ch.conn, 4), pattern(4, 2));
    std::uint8_t buf[8];
    auto n = ch.conn->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Is(base::ErrEOF), c.end_of_stream)
        << c.code << (c.abrupt ? " abrupt: " : ": ") << n.error().Message();
    if (!c.end_of_stream) {
      const auto* close = n.error().As<CloseFrame>();
      ASSERT_NE(close, nullptr) << c.code << ": " << n.error().Message();
      EXPECT_EQ(close->Code, c.reported);
    }
  }
}

TEST_F(RelayConnTest, MessagesAboveTheLimitFailTheChannel) {
  Channel ch = dial();
  ASSERT_TRUE(ch.peer->SendBinary(pattern(32768, 1)));
  EXPECT_EQ(readN(*ch.conn, 32768), pattern(32768, 1));
  ASSERT_TRUE(ch.peer->SendBinary(pattern(32769, 2)));
  std::uint8_t buf[8];
  auto n = ch.conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrReadLimit)) << n.error().Message();
}

TEST_F(RelayConnTest, InvalidDataMessagesEndTheChannel) {
  for (bool text : {true, false}) {
    Channel ch = dial();
    ASSERT_TRUE(text ? ch.peer->SendText("hello") : ch.peer->SendBinary({}));
    std::uint8_t buf[8];
    auto n = ch.conn->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "relay sent an invalid data message");
    // The channel closes itself politely.
    auto close = ch.peer->WaitClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, kCloseNormal);
  }
}

TEST_F(RelayConnTest, CloseIsPoliteAndFinal) {
  base::FakeClock clock;
  Channel ch = dial(ConnOptions{.Clock = &clock});
  ASSERT_EQ(clock.Timers(), 1);  // the idle limit
  ASSERT_TRUE(ch.conn->Close());
  ASSERT_TRUE(ch.conn->Close());
  auto n = ch.conn->Write(pattern(10));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrClosed));
  std::uint8_t buf[4];
  EXPECT_TRUE(ch.conn->Read(buf).error().Is(base::ErrClosed));

  // The close frame waits 300 ms, once however often Close was called.
  clock.Advance(299ms);
  EXPECT_EQ(clock.Timers(), 2);
  clock.Advance(1ms);
  auto close = ch.peer->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, kCloseNormal);
  EXPECT_FALSE(ch.peer->Read(5s));  // the socket ends
}

TEST_F(RelayConnTest, CloseWaitsAboutThreeHundredMillisecondsOfRealTime) {
  Channel ch = dial();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ch.conn->Close());
  auto close = ch.peer->WaitClose();
  ASSERT_TRUE(close);
  auto after = close->at - start;
  EXPECT_GE(after, 250ms);
  EXPECT_LT(after, 3s);
  ch.conn.reset();  // returns once the close is done
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RelayConnTest, PassedWriteDeadlineTimesOut) {
  Channel ch = dial();
  ch.conn->SetWriteDeadline(std::chrono::steady_clock::now() - 1s);
  auto n = ch.conn->Write(pattern(10));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout)) << n.error().Message();

  ch.conn->SetWriteDeadline(std::nullopt);
  ASSERT_TRUE(ch.conn->Write(pattern(10)));
  auto f = ch.peer->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, pattern(10));
}

TEST_F(RelayConnTest, PingsKeepASilentChannelAlive) {
  base::FakeClock clock;
  Channel ch = dial(ConnOptions{.idle = 600ms, .Clock = &clock});
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(ch.peer->Ping("p"));
    // The socket notes the ping before it answers.
    ASSERT_TRUE(ch.peer->WaitPongs(i));
    clock.Advance(150ms);
  }
  ASSERT_TRUE(ch.peer->SendBinary(pattern(2)));
  EXPECT_EQ(readN(*ch.conn, 2), pattern(2));

  // Then neither data nor pings: the channel fails.
  clock.Advance(600ms);
  std::uint8_t buf[4];
  auto n = ch.conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout)) << n.error().Message();
  EXPECT_FALSE(ch.peer->Read());  // the socket has ended
  // Then it closes itself.
  EXPECT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
}

TEST_F(RelayConnTest, AddressesNameTheRelay) {
  Channel ch = dial();
  base::Addr remote = ch.conn->RemoteAddr();
  EXPECT_EQ(remote.network, "relay");
  EXPECT_EQ(remote.address, relay_.Address());
  EXPECT_EQ(ch.conn->LocalAddr().address, relay_.Address());
  EXPECT_EQ(ch.conn->Remote().String(), "via 127.0.0.1");
  EXPECT_EQ(ch.conn->Local().Peer, id_.Fingerprint());
  EXPECT_EQ(ch.conn->RelayPeer(), std::string(64, 'c'));
  EXPECT_EQ(ch.conn->Session(), "s-1");
}

// The remaining cases need exact control of what is queued, so they run over
// an in-memory socket.
struct MemoryConn {
  explicit MemoryConn(ConnOptions options = {}) {
    // On real time the close need not wait; a test on a fake clock moves past
    // the delay itself.
    if (options.Clock == nullptr) options.close_delay = 0ms;
    auto owned = std::make_unique<testing::MemorySocket>();
    ws = owned.get();
    conn = newConn(std::move(owned), {"r:1", "r", "me"}, {"r:1", "r", "it"}, std::move(options));
  }
  testing::MemorySocket* ws;
  std::unique_ptr<Conn> conn;
};

TEST(RelayConnMemoryTest, PassedReadDeadlineWinsOverQueuedFrames) {
  MemoryConn m;
  m.ws->Push(FrameKind::kBinary, pattern(3, 1));
  m.ws->Push(FrameKind::kBinary, pattern(3, 2));
  ASSERT_TRUE(m.ws->WaitDrained());  // both frames sit in the queue

  m.conn->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  std::uint8_t buf[3];
  auto n = m.conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout));

  m.conn->SetReadDeadline(std::nullopt);
  EXPECT_EQ(readN(*m.conn, 3), pattern(3, 1));
  EXPECT_EQ(readN(*m.conn, 3), pattern(3, 2));

  // A deadline that passes while the reader waits wakes it.
  m.conn->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  EXPECT_TRUE(m.conn->Read(buf).error().Is(base::ErrTimeout));
}

TEST(RelayConnMemoryTest, MoreFramesThanTheQueueHoldsArriveInOrder) {
  MemoryConn m;
  for (int i = 0; i < 40; ++i) m.ws->Push(FrameKind::kBinary, pattern(10, i));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(readN(*m.conn, 10), pattern(10, i));
}

TEST(RelayConnMemoryTest, CloseWhileTheQueueIsFull) {
  MemoryConn m;
  for (int i = 0; i < 16; ++i) m.ws->Push(FrameKind::kBinary, pattern(10, i));
  ASSERT_TRUE(m.ws->WaitDrained());  // the queue is full
  m.ws->Push(FrameKind::kBinary, pattern(10, 16));
  ASSERT_TRUE(m.conn->Close());
  // Queued frames still read after Close; the pump has stopped at once.
  EXPECT_EQ(readN(*m.conn, 10), pattern(10, 0));
  m.conn.reset();  // joins the pump
}

TEST(RelayConnMemoryTest, IdleLimitCountsFromTheLastFrameOrPing) {
  base::FakeClock clock;
  MemoryConn m(ConnOptions{.idle = 1h, .Clock = &clock});
  EXPECT_EQ(m.ws->ReadLimit(), 32768u);
  clock.Advance(59min);
  m.ws->Ping();
  clock.Advance(59min);
  m.ws->Push(FrameKind::kBinary, pattern(3));
  EXPECT_EQ(readN(*m.conn, 3), pattern(3));  // noted by the pump before it queued the frame
  clock.Advance(1h - 1ns);
  EXPECT_FALSE(m.ws->ReadDeadline());  // still alive: the socket has no deadline
  clock.Advance(1ns);
  ASSERT_TRUE(m.ws->ReadDeadline());  // the socket's read fails now
  std::uint8_t buf[1];
  EXPECT_TRUE(m.conn->Read(buf).error().Is(base::ErrTimeout));
  // The channel closes itself.
  EXPECT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
}

TEST(RelayConnMemoryTest, SyncRoute) {
  MemoryConn plain;
  for (std::uint64_t attempt : {0, 1}) {
    auto s = plain.conn->DialSync(base::Context::Background(), attempt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "no relay sync route");
  }

  std::uint64_t asked = 0;
  MemoryConn routed(
      ConnOptions{.syncDial = [&](const base::Context&,
                                  std::uint64_t attempt) -> base::Result<base::StreamPtr> {
        asked = attempt;
        return base::Fail("dialled");
      }});
  EXPECT_TRUE(routed.conn->DialSync(base::Context::Background(), 0).error().Is(ErrNoSyncRoute));
  EXPECT_EQ(routed.conn->DialSync(base::Context::Background(), 3).error().Message(), "dialled");
  EXPECT_EQ(asked, 3u);
}

}  // namespace
}  // namespace quarn::relay
