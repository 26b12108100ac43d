/*
 * Drives the packet flight on a fake clock and checks chunk sizes, window, deadline and failed
 * sends. The fixture's send function records each chunk that passes its check together with the
 * send time, and ackAfter uses those times to acknowledge the oldest chunk with a chosen
 * turnaround. That pairing holds only while recorded times and counted acknowledgements advance
 * together, so the test that empties the recorded times calls Acknowledge itself.
 */
#include "internal/presentation/flight_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::presentation {
namespace {

using namespace std::chrono_literals;

// A flight on a fake clock whose chunks are recorded with their send times.
class FlightTest : public ::testing::Test {
 protected:
  proto::AIPresentation packet(std::size_t size) {
    proto::AIPresentation p;
    p.Operation = "packet";
    p.ID = 3;
    p.Generation = 2;
    p.AtMicros = 40000;
    p.Keyframe = true;
    p.Data = base::Blob(base::Bytes(size, 0x42));
    return p;
  }
  // Acknowledges the oldest chunk after exactly `turnaround`.
  void ackAfter(std::chrono::milliseconds turnaround) {
    // A due time already past leaves the clock alone, and the turnaround then comes out longer
    // than asked. at() throws if no chunk was sent for this acknowledgement.
    const base::SteadyTime due = sent_at_.at(acked_++) + turnaround;
    if (due > clock_.Now()) clock_.Advance(due - clock_.Now());
    ASSERT_TRUE(flight_.Acknowledge(send_));
  }

  base::FakeClock clock_;
  // Holds a reference to clock_, so it must stay declared after it.
  PacketFlight flight_{clock_};
  std::vector<proto::AIPresentation> chunks_;
  std::vector<base::SteadyTime> sent_at_;
  std::size_t acked_ = 0;
  SendFunc send_ = [this](const proto::Message& m) -> base::Status {
    const auto* p = proto::MessageAs<proto::AIPresentation>(&m);
    if (p == nullptr) return base::Fail("not a presentation");
    // A chunk that fails its check is refused before it is recorded, so chunks_ holds only
    // messages that passed.
    QUARN_RETURN_IF_ERROR(p->Check());
    chunks_.push_back(*p);
    sent_at_.push_back(clock_.Now());
    return base::Ok();
  };
};

TEST_F(FlightTest, CutsAPacketIntoChunksThatRepeatItsFields) {
  struct Case {
    std::size_t Size;
    std::vector<std::size_t> Chunks;
  };
  for (const Case& c :
       {Case{16384, {16384}}, Case{16385, {16384, 1}}, Case{40000, {16384, 16384, 7232}}}) {
    // A flight of its own per size: the window kept from the case before would otherwise change
    // how many chunks go out at once.
    PacketFlight flight(clock_);
    chunks_.clear();
    sent_at_.clear();
    ASSERT_TRUE(flight.Start(send_, packet(c.Size)));
    // The window opens one chunk per quick acknowledgement.
    while (flight.Busy()) ASSERT_TRUE(flight.Acknowledge(send_));
    ASSERT_EQ(chunks_.size(), c.Chunks.size()) << c.Size;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      EXPECT_EQ(chunks_[i].Data.size(), c.Chunks[i]) << c.Size << " chunk " << i;
      EXPECT_EQ(chunks_[i].More, i + 1 < chunks_.size()) << c.Size << " chunk " << i;
      EXPECT_EQ(chunks_[i].ID, 3u);
      EXPECT_EQ(chunks_[i].Generation, 2u);
      EXPECT_EQ(chunks_[i].AtMicros, 40000u);
      EXPECT_TRUE(chunks_[i].Keyframe);
    }
  }
}

TEST_F(FlightTest, WindowFollowsTurnaroundsWithinOneAndEight) {
  // 60 chunks outlast the test: 28 have gone out by the last acknowledgement, so the window and
  // not the packet's end limits the count.
  ASSERT_TRUE(flight_.Start(send_, packet(60 * 16384)));
  // At the start the window is 0, which counts as 1.
  EXPECT_EQ(chunks_.size(), 1u);
  EXPECT_EQ(flight_.Limit(), 1);
  EXPECT_FALSE(flight_.Open());
  for (int want : {2, 3, 4}) {
    ackAfter(10ms);
    EXPECT_EQ(flight_.Limit(), want);
    EXPECT_EQ(flight_.Unacknowledged(), static_cast<std::size_t>(want));
  }
  ackAfter(110ms);  // fastest + 100 ms: unchanged
  EXPECT_EQ(flight_.Limit(), 4);
  ackAfter(411ms);  // fastest + 401 ms: halved
  EXPECT_EQ(flight_.Limit(), 2);
  // 600 ms is 590 ms over the fastest, so the window goes from 2 to 1 and then stays there, as 1 /
  // 2 = 0 is raised to 1.
  for (int i = 0; i < 3; ++i) ackAfter(600ms);
  EXPECT_EQ(flight_.Limit(), 1) << "never below 1";
  for (int i = 0; i < 12; ++i) ackAfter(10ms);
  EXPECT_EQ(flight_.Limit(), 8) << "never above 8";
  EXPECT_EQ(flight_.Unacknowledged(), 8u);

  // Clear keeps the window: the next packet starts with 8 chunks out.
  flight_.Clear();
  EXPECT_FALSE(flight_.Busy());
  EXPECT_EQ(flight_.Deadline(), nullptr);
  chunks_.clear();
  ASSERT_TRUE(flight_.Start(send_, packet(10 * 16384)));
  EXPECT_EQ(chunks_.size(), 8u);
}

TEST_F(FlightTest, RefusesPacketsOutsideTheSupportedSize) {
  for (std::size_t size : {std::size_t{0}, kMaxFlightPacket + 1}) {
    auto st = flight_.Start(send_, packet(size));
    ASSERT_FALSE(st) << size;
    EXPECT_EQ(st.error().Message(), "The video contains a packet outside the supported size.");
  }
  EXPECT_TRUE(chunks_.empty());
  EXPECT_TRUE(flight_.Start(send_, packet(kMaxFlightPacket)));
}

TEST_F(FlightTest, DeadlinePassesEightSecondsAfterTheOldestUnacknowledgedChunk) {
  ASSERT_TRUE(flight_.Start(send_, packet(5 * 16384)));
  ackAfter(10ms);  // chunks 1 and 2 go out now, 10 ms after chunk 0
  ASSERT_NE(flight_.Deadline(), nullptr);
  // Chunks 1 and 2 left at 10 ms, so the deadline stands at 8010 ms; this moves the clock to 8009
  // ms.
  clock_.Advance(7999ms);
  EXPECT_FALSE(flight_.Deadline()->Done());
  clock_.Advance(1ms);
  EXPECT_TRUE(flight_.Deadline()->Done());

  // Re-armed for a chunk already older than 8 s, it has passed at once.
  ackAfter(9s);  // chunk 1; chunk 2 stays out and the window halves to 1
  ASSERT_NE(flight_.Deadline(), nullptr);
  EXPECT_TRUE(flight_.Deadline()->Done());
  // Chunk 2 was due at 20 ms and the clock is at 9010 ms, so it does not move. Chunk 3 leaves now
  // and its deadline is 17010 ms.
  ackAfter(10ms);
  EXPECT_FALSE(flight_.Deadline()->Done()) << "a fresh chunk, a fresh deadline";
}

TEST_F(FlightTest, DiscardDropsTheRestButKeepsWhatWentOut) {
  ASSERT_TRUE(flight_.Start(send_, packet(3 * 16384)));
  ASSERT_EQ(chunks_.size(), 1u);
  flight_.Discard();
  EXPECT_FALSE(flight_.Sending());
  EXPECT_EQ(flight_.Unacknowledged(), 1u);
  EXPECT_FALSE(flight_.Open()) << "its chunk still fills the window";
  ASSERT_NE(flight_.Deadline(), nullptr);
  ackAfter(10ms);
  EXPECT_EQ(chunks_.size(), 1u) << "nothing of the dropped rest goes out";
  EXPECT_TRUE(flight_.Open());
  EXPECT_EQ(flight_.Deadline(), nullptr);
}

TEST_F(FlightTest, AFailedSendKeepsTheChunkForTheNextTry) {
  bool fail = true;
  SendFunc flaky = [&](const proto::Message& m) -> base::Status {
    if (fail) return base::Fail("broken pipe");
    return send_(m);
  };
  // 20000 bytes would need two chunks; the first fails, so the whole packet stays in place and no
  // deadline is armed.
  auto st = flight_.Start(flaky, packet(20000));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_TRUE(flight_.Sending());
  EXPECT_EQ(flight_.Unacknowledged(), 0u) << "a chunk counts once it went out";
  EXPECT_EQ(flight_.Deadline(), nullptr);
  fail = false;
  ASSERT_TRUE(flight_.Acknowledge(flaky));  // nothing unacknowledged: nothing happens
  EXPECT_TRUE(chunks_.empty());
}

}  // namespace
}  // namespace quarn::presentation
