/*
 * Holds pipes and loopback TCP connections to the same stream contract: byte order, deadlines,
 * close from another thread, and the difference between a clean and a cut end. The parameterized
 * tests get a factory and call it for a fresh connected pair, so what one test does to a stream
 * cannot reach the next. Blocking calls are provoked by a second thread that acts after a short
 * sleep or after a first byte arrives. The remaining tests cover a full pipe, the default gather
 * write seen through a recording stream, TCP dialing and accepting, and address parsing.
 */
#include "internal/base/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

// Two connected streams of one kind.
struct StreamPair {
  // With tcpPair, A is the dialing end and B the accepted one; pipePair has no such difference.
  StreamPtr A, B;
  std::unique_ptr<base::Listener> Listener;  // kept alive for TCP
};

StreamPair pipePair() {
  auto [a, b] = Pipe();
  return {std::move(a), std::move(b), nullptr};
}

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one.
StreamPair tcpPair() {
  auto l = ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(l);
  // Accept waits on its own thread so that this one can dial. The lambda holds l by reference, so
  // accepted.get() has to come before l is moved into the result.
  auto accepted =
      std::async(std::launch::async, [&] { return (*l)->Accept(Context::Background()); });
  auto a = DialTCP(Context::Background(), JoinHostPort("127.0.0.1", (*l)->Port()));
  EXPECT_TRUE(a);
  auto b = accepted.get();
  EXPECT_TRUE(b);
  return {std::move(*a), std::move(*b), std::move(*l)};
}

// The parameter is a factory, not a pair: a StreamPair owns its streams and cannot be copied, and
// some tests need two pairs.
class StreamTest : public ::testing::TestWithParam<std::function<StreamPair()>> {};

TEST_P(StreamTest, BytesFlowBothWays) {
  auto p = GetParam()();
  ASSERT_TRUE(WriteAll(*p.A, AsBytes("hello")));
  std::uint8_t buf[5];
  // ReadFull, not Read: a single Read may return fewer than the five bytes.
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
  // Declared after p, so the thread is joined before the streams it uses are destroyed.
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
  // Closing right after the write must not lose the byte: B still reads "x", and only the read
  // after it reports the end.
  p.A->Close();
  ASSERT_TRUE(p.B->Read(buf));
  EXPECT_TRUE(Is(p.B->Read(buf).error(), ErrEOF));
}

TEST_P(StreamTest, DeadlineSetWhileBlockedTakesEffect) {
  auto p = GetParam()();
  std::uint8_t buf[1];
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    // The deadline already lies in the past, so the read has to end at once. Should the read start
    // only after this call, it still times out and the test holds.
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
  // Of the three bytes, this takes "ab". The next call gets "c" and then the end, one byte short,
  // hence ErrUnexpectedEOF; pair q ends with no byte sent, hence ErrEOF.
  ASSERT_TRUE(ReadFull(*p.B, buf));
  EXPECT_TRUE(Is(ReadFull(*p.B, buf).error(), ErrUnexpectedEOF));
  auto q = GetParam()();
  q.A->Close();
  EXPECT_TRUE(Is(ReadFull(*q.B, buf).error(), ErrEOF));
}

// Distinct bytes in pieces of the given sizes, and their concatenation.
struct Pieces {
  // Owns the bytes that Views point into. Moving a Pieces keeps the views valid because the
  // vector's buffer moves along; a copy's views would still point into the source.
  Bytes Joined;
  std::vector<ByteView> Views;
};

Pieces piecesOf(const std::vector<std::size_t>& sizes) {
  Pieces p;
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  p.Joined.resize(total);
  // Runs 7, 138, 13, ... and repeats only after 256 bytes, so swapped or shifted pieces show up in
  // the comparison.
  for (std::size_t i = 0; i < total; ++i) p.Joined[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    // Joined has its final size by now; resizing it later could move the buffer away from the
    // views. Sizes {2, 0, 1} give views at offsets 0, 2 and 2.
    p.Views.push_back(ByteView(p.Joined).subspan(at, n));
    at += n;
  }
  return p;
}

TEST_P(StreamTest, GatherWriteSendsThePiecesInOrder) {
  struct Case {
    const char* Name;
    std::vector<std::size_t> Sizes;
  };
  const std::vector<Case> cases = {
      {"no pieces", {}},
      {"only empty pieces", {0, 0, 0}},
      {"frame head and payload", {6, 1 << 20}},
      {"more one-byte pieces than one send takes", std::vector<std::size_t>(200, 1)},
      {"mixed", {0, 1, 16384, 0, 16383, 3, 0}},
      // More than the pipe or the socket holds: sends stop inside pieces.
      {"4 MiB in odd pieces", {1, (3 << 20) - 5, 0, (1 << 20) + 9}},
  };
  // One pair serves all the cases, so a surplus byte sent in one of them would spoil the next.
  auto p = GetParam()();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pieces in = piecesOf(c.Sizes);
    // The reader has to run alongside the write: the larger cases exceed the pipe's default
    // capacity of 1 MiB, and WriteV would otherwise block for good.
    auto reader = std::async(std::launch::async, [&] {
      Bytes got(in.Joined.size());
      EXPECT_TRUE(ReadFull(*p.B, got));
      return got;
    });
    auto n = p.A->WriteV(in.Views);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, in.Joined.size());
    EXPECT_EQ(reader.get(), in.Joined);
  }
}

TEST_P(StreamTest, BlockedGatherWriteEndsAtDeadlineAndClose) {
  // Far more than either stream buffers, with nobody reading.
  Pieces big = piecesOf({6, (32 << 20) - 6});
  auto p = GetParam()();
  p.A->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  auto r = p.A->WriteV(big.Views);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();

  // A new pair, since the first has a passed write deadline and part of a write in it.
  auto q = GetParam()();
  std::jthread closer([&] {
    // Nothing but WriteV sends on this pair, so one received byte proves that Close hits a write
    // in progress.
    std::uint8_t first[1];
    EXPECT_TRUE(ReadFull(*q.B, first));  // the write has begun
    (void)q.A->Close();
  });
  r = q.A->WriteV(big.Views);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
}

// The name function goes by index, so its order must match the factories: 0 is the pipe, 1 is TCP.
// A new kind needs its own name here, as gtest wants them unique.
INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest,
                         ::testing::Values(std::function<StreamPair()>(pipePair),
                                           std::function<StreamPair()>(tcpPair)),
                         [](const auto& info) { return info.index == 0 ? "Pipe" : "Tcp"; });

TEST(PipeTest, BlockedWriteTimesOutWhenFull) {
  // Four of the six bytes fit and nobody reads, so the write waits for room until its deadline.
  auto [a, b] = Pipe(4);
  a->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  auto r = a->Write(AsBytes("123456"));
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

// Notes each Write it is given; nothing else.
class WriteRecorder final : public Stream {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(ErrEOF); }
  Result<std::size_t> Write(ByteView data) override {
    // Stores the view, not the bytes. A joined buffer may be gone once WriteV returns, so Calls
    // serves for counting and comparing addresses, while Joined keeps a copy of the content.
    Calls.push_back(data);
    Joined.insert(Joined.end(), data.begin(), data.end());
    return data.size();
  }
  Status Close() override { return Ok(); }
  void SetReadDeadline(std::optional<SteadyTime>) override {}
  void SetWriteDeadline(std::optional<SteadyTime>) override {}
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

  std::vector<ByteView> Calls;
  Bytes Joined;
};

TEST(StreamDefaultTest, GatherWriteIsOneWriteOfTheJoinedPieces) {
  struct Case {
    const char* Name;
    std::vector<std::size_t> Sizes;
    int Alone;  // the piece passed on as it is, or -1 when joined
  };
  const std::vector<Case> cases = {
      {"no pieces", {}, -1},
      {"one piece", {5}, 0},
      {"one filled among empty ones", {0, 7, 0}, 1},
      {"several", {2, 0, 1, 16384}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pieces in = piecesOf(c.Sizes);
    WriteRecorder w;
    auto n = w.WriteV(in.Views);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, in.Joined.size());
    // Holds without any pieces too: an empty gather write still makes one Write, of zero bytes.
    ASSERT_EQ(w.Calls.size(), 1u);
    EXPECT_EQ(w.Joined, in.Joined);
    if (c.Alone >= 0) {
      // The same address means the piece was handed on without a copy.
      EXPECT_EQ(w.Calls[0].data(), in.Views[static_cast<std::size_t>(c.Alone)].data());
    }
  }
}

TEST(TcpTest, AddressesAndDialFailures) {
  auto p = tcpPair();
  EXPECT_EQ(p.A->RemoteAddr().Network, "tcp");
  EXPECT_EQ(p.A->RemoteAddr().Address, p.B->LocalAddr().Address);
  auto port = p.Listener->Port();
  // With the listener gone nothing accepts on that port, so the dial below is refused.
  p.Listener->Close();
  p.Listener.reset();
  auto r = DialTCP(Context::Background(), JoinHostPort("127.0.0.1", port));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceled before the dial starts, so the result must be the context's error and not whatever
  // port 1 would answer.
  cancel();
  auto c = DialTCP(ctx, "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

TEST(TcpTest, AcceptEndsWithContextAndClose) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The context's end comes back as ErrDeadlineExceeded, unlike the ErrTimeout of a stream
  // deadline. It leaves the listener usable: the second Accept below waits on it again until
  // Close.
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
    // An int, so that it can hold -1 beside the full port range; 0 is a valid port, 65536 is not.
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
      // Skips the host comparison, as the error cases have a null Host.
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
