#include "client/cmd/quarn-remote-client/input_timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;

constexpr const char* kMeasured =
    "last click/wheel/key: agent arrival→apply 1.5 ms · agent apply→first subsequent frame sent "
    "16.7 ms · viewer input sent→that frame submitted 42.5 ms (both network trips; excludes "
    "scanout)";
constexpr const char* kUnavailable =
    "last click/wheel/key: agent arrival→apply 1.5 ms · agent apply→first subsequent frame sent "
    "16.7 ms · viewer input sent→frame submitted unavailable (that frame was not submitted; a "
    "newer "
    "frame may have replaced it)";

class InputTimingTest : public ::testing::Test {
 protected:
  // Edge 7 was sent at t0; the agent applied it and sent frame 1000.
  proto::VideoTelemetry report(std::uint64_t edge = 7, std::uint64_t frame = 1000) const {
    proto::VideoTelemetry t;
    t.InputEdges = edge;
    t.InputApplyUs = 1500;
    t.InputToSendUs = 16700;
    t.InputFrameSeq = frame;
    return t;
  }
  EdgeSentAt sender() {
    return [this](std::uint64_t n) -> std::optional<base::SteadyTime> {
      auto it = sent_.find(n);
      if (it == sent_.end()) return std::nullopt;
      return it->second;
    };
  }

  base::SteadyTime t0_ = base::SteadyTime(std::chrono::hours(1));
  std::map<std::uint64_t, base::SteadyTime> sent_{{7, t0_}};
  LinuxInputTiming timing_;
};

TEST_F(InputTimingTest, JoinsTelemetrySendingAndSubmission) {
  timing_.Shown(1000, t0_ + std::chrono::microseconds(42500));
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(50), report()), kMeasured);
  // Measured once: a later submission of the same frame changes nothing.
  timing_.Shown(1000, t0_ + milliseconds(90));
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(100), report()), kMeasured);
}

TEST_F(InputTimingTest, NothingToMeasure) {
  timing_.Shown(1000, t0_);
  EXPECT_EQ(timing_.Measure(sender(), t0_, report(0)), "");     // the agent reports no edges
  EXPECT_EQ(timing_.Measure(EdgeSentAt(), t0_, report()), "");  // no input sender
  EXPECT_EQ(timing_.Measure(sender(), t0_, report(8)), "");     // an edge the sender forgot
}

TEST_F(InputTimingTest, AFrameNotSubmittedWaitsTwoSeconds) {
  // The slot of frame 1000 holds another frame.
  timing_.Shown(744, t0_);
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(2000), report()), "");
  // The frame arrives late but within the wait.
  timing_.Shown(1000, t0_ + std::chrono::microseconds(42500));
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(2000), report()), kMeasured);

  // A newer edge whose frame never comes keeps the old text, then says so.
  sent_[9] = t0_ + milliseconds(3000);
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(5000), report(9, 1001)), kMeasured);
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(5001), report(9, 1001)), kUnavailable);
}

TEST_F(InputTimingTest, OverwrittenSlotsAndReset) {
  timing_.Shown(1000, t0_ + milliseconds(5));
  timing_.Shown(1000 + LinuxInputTiming::kFrames, t0_ + milliseconds(6));
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(2001), report()), kUnavailable);

  timing_.Reset();
  EXPECT_EQ(timing_.Measure(sender(), t0_, report(0)), "");
  // Frame 0's empty slot is no submission.
  EXPECT_EQ(timing_.Measure(sender(), t0_ + milliseconds(2001), report(7, 0)), kUnavailable);
}

}  // namespace
}  // namespace quarn::remote_client
