#include "internal/quarnsync/pacer.h"

#include <gtest/gtest.h>

namespace quarn::quarnsync {
namespace {

using namespace std::chrono_literals;

const base::SteadyTime kPacerT0 = base::SteadyTime(std::chrono::hours(1000));

// Sends one chunk of `length` at `at` and acknowledges it `rtt` later.
void roundTrip(Pacer& p, std::int64_t length, base::SteadyTime at, std::chrono::nanoseconds rtt) {
  p.Sent(length, at);
  p.Ack(p.SentBytes(), at + rtt);
}

TEST(PacerTest, QuickAcknowledgementsGrowTheWindowUpToTheCap) {
  Pacer first;
  EXPECT_EQ(first.Window(), 0);
  first.StartFile();
  EXPECT_EQ(first.Window(), 16384);

  struct Step {
    std::int64_t From, To;
  };
  for (const Step s : {Step{16384, 32768}, Step{65536, 65536 + 4096}, Step{1048576, 1048576 + 256},
                       Step{4194304 - 100, 4194304 - 100 + 64}, Step{4194304 - 10, 4194304},
                       Step{4194304, 4194304}}) {
    Pacer p(s.From);
    p.StartFile();
    roundTrip(p, 1000, kPacerT0, 3ms);
    EXPECT_EQ(p.Window(), s.To) << "from " << s.From;
  }

  // Steady round trips reach the cap from the start and stay there.
  base::SteadyTime t = kPacerT0;
  for (int i = 0; i < 40000 && first.Window() < kMaxWindow; ++i, t += 1ms) {
    roundTrip(first, 1, t, 3ms);
  }
  EXPECT_EQ(first.Window(), kMaxWindow);
  roundTrip(first, 1, t, 3ms);
  EXPECT_EQ(first.Window(), kMaxWindow);
}

TEST(PacerTest, SlowRoundTripsHalveOncePerRoundTripNeverBelowTheStart) {
  Pacer p(1048576);
  p.StartFile();
  base::SteadyTime t = kPacerT0;
  roundTrip(p, 1, t, 1ms);  // base 1 ms
  ASSERT_EQ(p.Window(), 1048576 + 256);

  // 5 ms above the base halves; the first halving is always allowed.
  t += 1s;
  roundTrip(p, 1, t, 6ms);
  EXPECT_EQ(p.Window(), 524416);
  const base::SteadyTime halved = t + 6ms;

  // More slow acknowledgements halve again only once more time than their
  // round trip has passed since the last halving.
  p.Sent(1, halved - 1ms);
  p.Ack(p.SentBytes(), halved + 5ms);  // rtt 6 ms, 5 ms after
  EXPECT_EQ(p.Window(), 524416);
  p.Sent(1, halved);
  p.Ack(p.SentBytes(), halved + 7ms);  // rtt 7 ms, 7 ms after
  EXPECT_EQ(p.Window(), 524416);
  p.Sent(1, halved + 1ms);
  p.Ack(p.SentBytes(), halved + 8ms);  // rtt 7 ms, 8 ms after
  EXPECT_EQ(p.Window(), 262208);

  // Never below 16384.
  t = halved + 1s;
  for (int i = 0; i < 10; ++i, t += 1s) roundTrip(p, 1, t, 50ms);
  EXPECT_EQ(p.Window(), 16384);

  // Less than 5 ms above the base grows again.
  roundTrip(p, 1, t, 5ms);
  EXPECT_EQ(p.Window(), 32768);
}

TEST(PacerTest, OneAcknowledgementOfSeveralMarksMeasuresFromTheLastCoveredChunk) {
  Pacer p;
  p.StartFile();
  roundTrip(p, 100, kPacerT0, 2ms);  // base 2 ms
  ASSERT_EQ(p.Window(), 32768);
  p.Sent(100, kPacerT0 + 10ms);
  p.Sent(100, kPacerT0 + 20ms);
  p.Sent(100, kPacerT0 + 30ms);
  // Covers the chunks sent at 10 and 20 ms: 2 ms after the last of them is
  // quick (12 ms after the first would have halved).
  p.Ack(300, kPacerT0 + 22ms);
  EXPECT_EQ(p.Window(), 32768 + 8192);
  EXPECT_EQ(p.Acked(), 300);
  EXPECT_EQ(p.InFlight(), 100);

  // A repeated or older acknowledgement covers no mark and changes nothing
  // but the bytes acknowledged, which only grow.
  p.Ack(300, kPacerT0 + 500ms);
  p.Ack(200, kPacerT0 + 500ms);
  EXPECT_EQ(p.Window(), 32768 + 8192);
  EXPECT_EQ(p.Acked(), 300);
  p.Ack(350, kPacerT0 + 500ms);
  EXPECT_EQ(p.Acked(), 350);
  EXPECT_EQ(p.Window(), 32768 + 8192);
}

TEST(PacerTest, RoundTripsLeaveTheBaseAfterTwelveNewerBuckets) {
  Pacer p;
  const base::SteadyTime t = kPacerT0;
  EXPECT_EQ(p.Base(1ms, t), 1ms);
  for (int i = 1; i <= 11; ++i) EXPECT_EQ(p.Base(40ms, t + i * 10s), 1ms) << i;
  EXPECT_EQ(p.Base(40ms, t + 12 * 10s), 40ms);
  // Less than 10 s after the newest bucket opened, a round trip joins it.
  EXPECT_EQ(p.Base(30ms, t + 12 * 10s + 9s), 30ms);
  EXPECT_EQ(p.Base(35ms, t + 13 * 10s + 8s), 30ms);
}

TEST(PacerTest, WindowAndHistoryCarryOverToTheNextFileButMarksDoNot) {
  Pacer p;
  p.StartFile();
  roundTrip(p, 16384, kPacerT0, 1ms);
  ASSERT_EQ(p.Window(), 32768);
  p.Sent(100, kPacerT0 + 5ms);  // never acknowledged
  p.StartFile();
  EXPECT_EQ(p.Window(), 32768);
  EXPECT_EQ(p.SentBytes(), 0);
  EXPECT_EQ(p.Acked(), 0);
  // The old mark is gone: this covers nothing, so no slow round trip halves.
  p.Ack(16484, kPacerT0 + 900ms);
  EXPECT_EQ(p.Window(), 32768);
}

}  // namespace
}  // namespace quarn::quarnsync
