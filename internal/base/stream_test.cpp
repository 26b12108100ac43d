#include "internal/base/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

// Two connected streams of one kind.
struct StreamPair {
  StreamPtr a, b;
  std::unique_ptr<Listener> listener;  // kept alive for TCP
};

StreamPair pipePair() {
  auto [a, b] = Pipe();
  return {std::move(a), std::move(b), nullptr};
}

StreamPair tcpPair() {
  auto l = ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(l);
  auto accepted =
      std::async(std::launch::async, [&] { return (*l)->Accept(Context::Background()); });
  auto a = DialTCP(Context::Background(), JoinHostPort("127.0.0.1", (*l)->Port()));
  EXPECT_TRUE(a);
  auto b = accepted.get();
  EXPECT_TRUE(b);
  return {std::move(*a), std::move(*b), std::move(*l)};
}

class StreamTest : public ::testing::TestWithParam<std::function<StreamPair()>> {};

TEST_P(StreamTest, BytesFlowBothWays) {
  auto p = GetParam()();
  ASSERT_TRUE(WriteAll(*p.a, AsBytes("hello")));
  std::uint8_t buf[5];
  ASSERT_TRUE(ReadFull(*p.b, buf));
  EXPECT_EQ(AsText(buf), "hello");
  ASSERT_TRUE(WriteAll(*p.b, AsBytes("back")));
  std::uint8_t buf2[4];
  ASSERT_TRUE(ReadFull(*p.a, buf2));
  EXPECT_EQ(AsText(buf2), "back");
}

TEST_P(StreamTest, CloseFromAnotherThreadUnblocksRead) {
  auto p = GetParam()();
  std::uint8_t buf[8];
  auto start = std::chrono::steady_clock::now();
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    p.a->Close();
  });
  auto r = p.a->Read(buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
  EXPECT_LT(took, 20ms + 100ms);
  EXPECT_TRUE(p.a->Close());  // a second close does nothing
}

TEST_P(StreamTest, PassedReadDeadlineTimesOutUnlikeEndOfStream) {
  auto p = GetParam()();
  p.b->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  std::uint8_t buf[1];
  auto r = p.b->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_FALSE(Is(r.error(), ErrEOF));
  // Cleared deadline: data read normally; the peer's close reads as EOF.
  p.b->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(WriteAll(*p.a, AsBytes("x")));
  p.a->Close();
  ASSERT_TRUE(p.b->Read(buf));
  EXPECT_TRUE(Is(p.b->Read(buf).error(), ErrEOF));
}

TEST_P(StreamTest, DeadlineSetWhileBlockedTakesEffect) {
  auto p = GetParam()();
  std::uint8_t buf[1];
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    p.b->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = p.b->Read(buf);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_P(StreamTest, ReadFullTellsCleanEndFromCutEnd) {
  auto p = GetParam()();
  ASSERT_TRUE(WriteAll(*p.a, AsBytes("abc")));
  p.a->Close();
  std::uint8_t buf[2];
  ASSERT_TRUE(ReadFull(*p.b, buf));
  EXPECT_TRUE(Is(ReadFull(*p.b, buf).error(), ErrUnexpectedEOF));
  auto q = GetParam()();
  q.a->Close();
  EXPECT_TRUE(Is(ReadFull(*q.b, buf).error(), ErrEOF));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest,
                         ::testing::Values(std::function<StreamPair()>(pipePair),
                                           std::function<StreamPair()>(tcpPair)),
                         [](const auto& info) { return info.index == 0 ? "Pipe" : "Tcp"; });

TEST(PipeTest, BlockedWriteTimesOutWhenFull) {
  auto [a, b] = Pipe(4);
  a->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  auto r = a->Write(AsBytes("123456"));
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

TEST(TcpTest, AddressesAndDialFailures) {
  auto p = tcpPair();
  EXPECT_EQ(p.a->RemoteAddr().network, "tcp");
  EXPECT_EQ(p.a->RemoteAddr().address, p.b->LocalAddr().address);
  auto port = p.listener->Port();
  p.listener->Close();
  p.listener.reset();
  auto r = DialTCP(Context::Background(), JoinHostPort("127.0.0.1", port));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = DialTCP(ctx, "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

TEST(TcpTest, AcceptEndsWithContextAndClose) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = (*l)->Accept(ctx);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    (*l)->Close();
  });
  EXPECT_TRUE(Is((*l)->Accept(Context::Background()).error(), ErrClosed));
}

TEST(AddressTest, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    int port;  // -1: error
  } cases[] = {
      {"host:4771", "host", 4771}, {"[::1]:80", "::1", 80},     {"[::1]", nullptr, -1},
      {"::1:80", nullptr, -1},     {"host:", nullptr, -1},      {"host:65536", nullptr, -1},
      {"host", nullptr, -1},       {"1.2.3.4:0", "1.2.3.4", 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", 1), "h:1");
}

}  // namespace
}  // namespace quarn::base
