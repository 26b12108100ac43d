/*
 * Exercises the peer at two levels. The fixture dials a fake agent and checks frames, counters and
 * clipboard transfers from both ends of real channels. The other tests put a peer on a memory
 * stream or a pipe, where they can control when bytes arrive and when a write gets stuck. Several
 * checks depend on exact frame sizes, such as 22 bytes for a ping.
 */
#include "internal/transport/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/proto/clipboard.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/frame.h"
#include "internal/testkit/memory_stream.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"

namespace quarn::transport {
namespace {

using namespace std::chrono_literals;

// A session with the fake agent, and the agent's side of both channels.
class PeerTest : public ::testing::Test {
 protected:
  // Dials the agent and then collects its side of the channels. The first one handed out is taken
  // as video and the second as control, so the two Next calls must stay in this order.
  void SetUp() override {
    DialOptions o;
    o.Address = agent_.Address();
    o.Pins = std::make_shared<Pins>(tmp_ / "fingerprints");
    auto s = Dial(base::Context::Background(), o);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
    auto video = agent_.Next();
    auto control = agent_.Next();
    ASSERT_TRUE(video && control);
    video_ = *video;
    control_ = *control;
  }

  testkit::TempDir tmp_;
  // The agent opens the video channel with one frame of a 100-byte payload.
  static testing::FakeAgentOptions agentOptions() {
    testing::FakeAgentOptions o;
    // Runs on the agent's side of the video channel, so a frame is on its way without the test
    // asking for it.
    o.ByRole[proto::ChannelRole::kVideo].Script = [](testing::FakeAgentChannel& ch) {
      proto::VideoFrame f;
      f.Data = base::Bytes(62, 0xab);  // 38-byte prefix + 62
      (void)ch.Send(f);
    };
    return o;
  }

  testing::FakeAgent agent_{agentOptions()};
  std::shared_ptr<Session> session_;
  std::shared_ptr<testing::FakeAgentChannel> video_, control_;
};

// Two threads send 1000 pings each on one peer while the test reads the other end. A frame broken
// into by another would fail to decode or carry a wrong ID.
TEST_F(PeerTest, ConcurrentSendersNeverInterleaveFrames) {
  constexpr int kEach = 1000;
  // The counter runs from the peer's creation, so only the difference belongs to this test.
  const std::uint64_t before = session_->Control->WrittenBytes();
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          proto::Ping p;
          // Sender 0 uses IDs 0 to 999 and sender 1 uses 1000 to 1999, so the ID alone tells who
          // sent a frame.
          p.ID = static_cast<std::uint64_t>(t * kEach + i);
          ASSERT_TRUE(session_->Control->Send(p));
        }
      });
    }
    // Read while they send, so neither blocks on a full socket.
    std::set<std::uint64_t> ids;
    // Starts below the smallest ID, so that sender 0's first ping, with ID 0, passes the
    // greater-than check.
    std::int64_t last[2] = {-1, -1};
    for (int n = 0; n < 2 * kEach; ++n) {
      auto m = control_->Receive();
      ASSERT_TRUE(m) << n << ": " << m.error().Message();
      const auto* ping = proto::MessageAs<proto::Ping>(*m);
      ASSERT_NE(ping, nullptr);
      // Each sender's frames arrive whole and in its own order.
      const int sender = ping->ID >= kEach ? 1 : 0;
      EXPECT_GT(static_cast<std::int64_t>(ping->ID), last[sender]);
      last[sender] = static_cast<std::int64_t>(ping->ID);
      ids.insert(ping->ID);
    }
    // 2000 distinct IDs out of 2000 received frames mean that none was lost or repeated.
    EXPECT_EQ(ids.size(), 2u * kEach);
  }
  // Each ping is 6 bytes of framing and 16 of payload, so 2000 of them make 44000 bytes. The
  // senders were joined at the end of the block above, so the counter is final here.
  EXPECT_EQ(session_->Control->WrittenBytes() - before, 2u * kEach * (6 + 16));
}

TEST_F(PeerTest, ReceiveCountsBytesAndStampsTheFirstArrival) {
  const std::uint64_t before = session_->Video->ReadBytes();
  const auto start = std::chrono::steady_clock::now();
  auto m = session_->Video->Receive();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(proto::MessageAs<proto::VideoFrame>(*m)->Data.size(), 62u);
  // The 100-byte payload, 38 of prefix and 62 of data, plus 6 bytes of framing.
  EXPECT_EQ(session_->Video->ReadBytes() - before, 106u);
  ASSERT_TRUE(session_->Video->MessageStarted());
  EXPECT_GE(*session_->Video->MessageStarted(), start);
  EXPECT_LE(*session_->Video->MessageStarted(), std::chrono::steady_clock::now());
  EXPECT_EQ(session_->Video->PeerCertificates().size(), 1u);
}

// Sends the longest allowed text and then an empty one, and puts both together again on the
// agent's side.
TEST_F(PeerTest, ClipboardTransfersAreNumberedAndCut) {
  const std::string big(proto::kMaxClipboardText, 'q');
  ASSERT_TRUE(session_->Control->SendClipboard(big));
  ASSERT_TRUE(session_->Control->SendClipboard(""));

  proto::ClipboardTransfer transfer;
  std::vector<std::uint64_t> ids;
  std::vector<std::string> texts;
  int pieces = 0;
  while (texts.size() < 2) {
    auto m = control_->Receive();
    ASSERT_TRUE(m) << m.error().Message();
    const auto* chunk = proto::MessageAs<proto::ClipboardChunk>(*m);
    ASSERT_NE(chunk, nullptr);
    ++pieces;
    // Only the first piece of a transfer has offset 0, so each transfer adds its number once.
    if (chunk->Offset == 0) ids.push_back(chunk->TransferID);
    auto text = transfer.Add(*chunk);
    ASSERT_TRUE(text) << text.error().Message();
    // Add succeeds with an empty optional while pieces are still missing, and yields the text with
    // the last one.
    if (*text) texts.push_back(**text);
  }
  // The longest text is cut into 32 pieces. The empty text still takes one piece, otherwise the
  // receiver would never learn of it.
  EXPECT_EQ(pieces, 32 + 1);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(texts[0], big);
  EXPECT_EQ(texts[1], "");

  // Refused texts send nothing.
  const std::uint64_t written = session_->Control->WrittenBytes();
  // One byte over the limit, a NUL inside the text, and a byte that cannot occur in UTF-8. The
  // explicit length 3 keeps the string from ending at the NUL.
  for (const std::string& bad : {big + "q", std::string("a\0b", 3), std::string("\xff")}) {
    auto st = session_->Control->SendClipboard(bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), proto::ErrInvalidClipboardText));
  }
  EXPECT_EQ(session_->Control->WrittenBytes(), written);
}

TEST(PeerWriteTest, RefusedMessageWritesNothing) {
  auto stream = std::make_unique<testkit::MemoryStream>();
  // The peer takes over the stream, so this plain pointer is valid only as long as the peer lives.
  auto* mem = stream.get();
  Peer peer(std::move(stream));
  proto::Key key;  // virtual key 0 is out of range
  auto st = peer.Send(key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "proto: invalid virtual key");
  EXPECT_EQ(peer.WrittenBytes(), 0u);
  EXPECT_EQ(mem->Writes(), 0);

  ASSERT_TRUE(peer.Send(proto::Ping{}));
  // The refused key added nothing, so the total is exactly one ping: 6 + 16 bytes, handed over in
  // a single write.
  EXPECT_EQ(peer.WrittenBytes(), 22u);
  EXPECT_EQ(mem->Writes(), 1);

  ASSERT_TRUE(peer.Close());
  auto closed = peer.Send(proto::Ping{});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::ErrClosed)) << closed.error().Message();
}

// Forwards to a stream and counts the writes that have begun, so a test can
// tell when a sender is inside its write.
class EnteringStream final : public base::Stream {
 public:
  explicit EnteringStream(base::StreamPtr s) : s_(std::move(s)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return s_->Read(buf); }
  base::Result<std::size_t> Write(base::ByteView data) override {
    // Counted before the call is passed on, so the count already shows a write that is still
    // blocked.
    ++Entered;
    return s_->Write(data);
  }
  base::Status Close() override { return s_->Close(); }
  void SetReadDeadline(std::optional<base::SteadyTime> d) override { s_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<base::SteadyTime> d) override { s_->SetWriteDeadline(d); }
  base::Addr LocalAddr() const override { return s_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return s_->RemoteAddr(); }

  std::atomic<int> Entered{0};

 private:
  base::StreamPtr s_;
};

// Spins (bounded) until pred holds.
template <class Pred>
bool waitFor(Pred pred) {
  // The bound turns a condition that never comes true into a failed test instead of a hang.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeerReadTest, MessageStartedIsTheFirstArrivalAndResetsPerMessage) {
  auto [ours, theirs] = base::Pipe();
  Peer peer(std::move(ours));
  testkit::MemoryStream encoded;
  ASSERT_TRUE(proto::WriteMsg(encoded, proto::Ping{}));
  const base::Bytes frame = encoded.Written();

  // The frame arrives in two parts; the stamp is the first part's.
  ASSERT_TRUE(base::WriteAll(*theirs, base::ByteView(frame).first(3)));
  // Only a placeholder, which the reader thread overwrites with its own result.
  base::Result<proto::MessagePtr> got = base::Fail(base::ErrEOF);
  std::jthread reader([&] { got = peer.Receive(); });
  // The reader takes the stamp before it adds to the counter. Once the count is 3 the stamp is
  // therefore in the past, and the time taken next cannot be earlier than it.
  ASSERT_TRUE(waitFor([&] { return peer.ReadBytes() == 3; }));
  const auto between = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::WriteAll(*theirs, base::ByteView(frame).subspan(3)));
  // The result and the stamp are not guarded by a lock, so they are looked at only after the
  // reader has ended.
  reader.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(peer.ReadBytes(), frame.size());
  ASSERT_TRUE(peer.MessageStarted());
  EXPECT_LE(*peer.MessageStarted(), between);

  // Nothing of the next message yet: the stamp is cleared.
  peer.Conn().SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
  auto none = peer.Receive();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrTimeout)) << none.error().Message();
  EXPECT_FALSE(peer.MessageStarted());
  EXPECT_EQ(peer.ReadBytes(), frame.size());
}

// A 1000-character text cannot get through a pipe made with 64 while nobody reads, so the first
// send has to run into its deadline with the write lock held.
TEST(PeerWriteTest, StuckWriteFailsAtTheDeadlineAndFreesTheNextSender) {
  auto [ours, theirs] = base::Pipe(64);
  auto entering = std::make_unique<EnteringStream>(std::move(ours));
  EnteringStream* conn = entering.get();
  // The next sender's write must also fit in the limit, after the reader
  // below wakes: room for a loaded machine.
  constexpr auto kLimit = 1s;
  Peer peer(std::move(entering), kLimit);
  proto::Text big;
  big.Text = std::string(1000, 'x');

  base::Status first = base::Ok(), second = base::Ok();
  std::atomic<bool> first_done{false};
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first_took{}, second_took{};
  {
    std::jthread a([&] {
      first = peer.Send(big);
      first_took = std::chrono::steady_clock::now() - start;
      first_done = true;
    });
    // The second sender comes while the first is stuck in its write.
    ASSERT_TRUE(waitFor([&] { return conn->Entered == 1; }));
    std::jthread b([&] {
      second = peer.Send(proto::Ping{});
      second_took = std::chrono::steady_clock::now() - start;
    });
    // Nobody reads until the stuck sender gave up; then the other one must
    // get through.
    std::jthread drain([&, s = theirs.get()] {
      while (!first_done) std::this_thread::sleep_for(1ms);
      std::uint8_t buf[4096];
      // Ends when the pipe is closed after both senders have been joined. Without that close, the
      // end of the block would wait for this thread forever.
      while (s->Read(buf)) {
      }
    });
    a.join();
    b.join();
    (void)theirs->Close();
  }
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), base::ErrTimeout)) << first.error().Message();
  EXPECT_GE(first_took, kLimit);
  EXPECT_LT(first_took, kLimit + 5s);
  EXPECT_TRUE(second) << second.error().Message();
  // The second sender could not start writing before the first released the lock, so it cannot
  // finish earlier.
  EXPECT_GE(second_took, first_took);
  EXPECT_EQ(conn->Entered, 2);
}

}  // namespace
}  // namespace quarn::transport
