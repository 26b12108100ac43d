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
  StreamPtr A, B;
  std::unique_ptr<base::Listener> Listener;  // kept alive for TCP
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
  ASSERT_TRUE(WriteAll(*p.A, AsBytes("hello")));
  std::uint8_t buf[5];
  ASSERT_TRUE(ReadFull(*p.B, buf));
  EXPECT_EQ(AsText(buf), "hello");
  ASSERT_TRUE(WriteAll(*p.B, AsBytes("back")));
  std::uint8_t buf2[4];
  ASSERT_TRUE(ReadFull(*p.A, buf2));
  EXPECT_EQ(AsText(buf2), "back");
}

TEST_P(StreamTest, CloseFromAnotherThreadUnblocksRead) {
  auto p = GetParam()();
  std::uint8_t buf[8];
  auto start = std::chrono::steady_clock::now();
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    p.A->Close();
  });
  auto r = p.A->Read(buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
  // Only a read left blocked fails; a slow machine (or a sanitizer) may be late.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(p.A->Close());  // a second close does nothing
}

TEST_P(StreamTest, PassedReadDeadlineTimesOutUnlikeEndOfStream) {
  auto p = GetParam()();
  p.B->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  std::uint8_t buf[1];
  auto r = p.B->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_FALSE(Is(r.error(), ErrEOF));
  // Cleared deadline: data read normally; the peer's close reads as EOF.
  p.B->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(WriteAll(*p.A, AsBytes("x")));
  p.A->Close();
  ASSERT_TRUE(p.B->Read(buf));
  EXPECT_TRUE(Is(p.B->Read(buf).error(), ErrEOF));
}

TEST_P(StreamTest, DeadlineSetWhileBlockedTakesEffect) {
  auto p = GetParam()();
  std::uint8_t buf[1];
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    p.B->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = p.B->Read(buf);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_P(StreamTest, ReadFullTellsCleanEndFromCutEnd) {
  auto p = GetParam()();
  ASSERT_TRUE(WriteAll(*p.A, AsBytes("abc")));
  p.A->Close();
  std::uint8_t buf[2];
  ASSERT_TRUE(ReadFull(*p.B, buf));
  EXPECT_TRUE(Is(ReadFull(*p.B, buf).error(), ErrUnexpectedEOF));
  auto q = GetParam()();
  q.A->Close();
  EXPECT_TRUE(Is(ReadFull(*q.B, buf).error(), ErrEOF));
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
  EXPECT_EQ(p.A->RemoteAddr().Network, "tcp");
  EXPECT_EQ(p.A->RemoteAddr().Address, p.B->LocalAddr().Address);
  auto port = p.Listener->Port();
  p.Listener->Close();
  p.Listener.reset();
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
    const char* In;
    const char* Host;
    int Port;  // -1: error
  } cases[] = {
      {"host:4771", "host", 4771}, {"[::1]:80", "::1", 80},     {"[::1]", nullptr, -1},
      {"::1:80", nullptr, -1},     {"host:", nullptr, -1},      {"host:65536", nullptr, -1},
      {"host", nullptr, -1},       {"1.2.3.4:0", "1.2.3.4", 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.In);
    if (c.Port < 0) {
      EXPECT_FALSE(r) << c.In;
      continue;
    }
    ASSERT_TRUE(r) << c.In;
    EXPECT_EQ(r->first, c.Host);
    EXPECT_EQ(r->second, c.Port);
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", 1), "h:1");
}

}  // namespace
}  // namespace quarn::base
