/*
 * Checks the order in which packets leave, how far the interleavers read ahead and how they treat
 * errors and seeks. A scripted reader stands in for a container file, and drain turns what an
 * interleaver yields into short strings, so each expected list shows due time and send time side
 * by side. The readers are handed over by unique_ptr; a raw pointer kept beforehand lets a test
 * look at the counters or set a failure while the interleaver lives.
 */
#include "internal/presentation/interleave_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn::presentation {
namespace {

// A reader of scripted packets that counts its reads and seeks; an entry
// without a packet is a read error.
class ScriptedReader final : public mkv::PacketReader {
 public:
  // `fail_at` is an index into the script; the default lies beyond any script, so no read fails.
  explicit ScriptedReader(std::vector<mkv::Packet> packets, std::size_t fail_at = SIZE_MAX)
      : packets_(std::move(packets)), fail_at_(fail_at) {}
  base::Result<std::optional<mkv::Packet>> Next() override {
    // Counts reads that fail or find the end too.
    ++Reads;
    // pos_ does not move on, so the same error comes back on each read until a seek.
    if (pos_ == fail_at_) return base::Fail("reader broke");
    if (pos_ >= packets_.size()) return std::nullopt;
    return packets_[pos_++];
  }
  base::Result<std::uint64_t> Seek(std::uint64_t position) override {
    Seeks.push_back(position);
    if (FailSeek) return base::Fail("seek broke");
    // Scans from the start: with packets at 0, 500000 and 1000000, a seek to 700000 stops at
    // 1000000 and steps back to 500000.
    pos_ = 0;
    while (pos_ < packets_.size() && packets_[pos_].AtMicros < position) ++pos_;
    // Lands on the packet before the position, as a keyframe index would.
    if (pos_ > 0) --pos_;
    return pos_ < packets_.size() ? packets_[pos_].AtMicros : position;
  }
  int Reads = 0;
  std::vector<std::uint64_t> Seeks;
  bool FailSeek = false;

 private:
  std::vector<mkv::Packet> packets_;
  std::size_t pos_ = 0;
  std::size_t fail_at_;
};

// The send time is given apart from the due time, so a test can set up a packet where the two
// differ.
mkv::Packet video(std::uint64_t at, std::uint64_t send_at) {
  return mkv::Packet{.AtMicros = at, .SendAtMicros = send_at, .Keyframe = false, .Audio = false};
}
mkv::Packet sound(std::uint64_t at) {
  // The send time set here is provisional: the interleavers overwrite it with the sound lead.
  return mkv::Packet{.AtMicros = at, .SendAtMicros = at, .Keyframe = true, .Audio = true};
}

// "v<at>@<send>" or "s<at>@<send>" for every packet up to the end.
std::vector<std::string> drain(mkv::PacketReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto p = r.Next();
    if (!p) {
      out.push_back("error " + p.error().Message());
      return out;
    }
    if (!*p) return out;
    out.push_back(((*p)->Audio ? "s" : "v") + std::to_string((*p)->AtMicros) + "@" +
                  std::to_string((*p)->SendAtMicros));
  }
}

TEST(InterleaveTest, SoundLeadsAndVideoLeavesByTheEarliestDueFrame) {
  std::vector<mkv::Packet> packets = {
      video(1000000, 1000000), video(900000, 900000), video(950000, 950000),
      sound(300000),           sound(1000000),        sound(900000),
  };
  // Fewer than 8 video packets make it read to the end first. Sounds come out as they were read,
  // 600000 before 500000, since the queues are not sorted; the first video takes 900000 from the
  // frame behind it.
  Interleaved r(std::make_unique<ScriptedReader>(packets), true);
  EXPECT_EQ(drain(r), (std::vector<std::string>{
                          "s300000@0",
                          "s1000000@600000",
                          "s900000@500000",
                          "v1000000@900000",
                          "v900000@900000",
                          "v950000@950000",
                      }));
}

TEST(InterleaveTest, EqualSendTimesGiveTheSoundFirst) {
  // 1000000 minus the 400000 lead equals the video's 600000, which makes the tie.
  Interleaved r(std::make_unique<ScriptedReader>(
                    std::vector<mkv::Packet>{video(100000, 600000), sound(1000000)}),
                true);
  EXPECT_EQ(drain(r), (std::vector<std::string>{"s1000000@600000", "v100000@600000"}));
}

TEST(InterleaveTest, ReadAheadStopsAtEightVideoAndOneSoundOrAtFiveHundredTwelve) {
  std::vector<mkv::Packet> mixed;
  for (int i = 0; i < 20; ++i) mixed.push_back(video(i * 40000, i * 40000));
  mixed.push_back(sound(0));
  mixed.push_back(sound(20000));
  auto mixed_reader = std::make_unique<ScriptedReader>(mixed);
  ScriptedReader* mr = mixed_reader.get();
  // Eight video packets are there after 8 reads, but with sounds expected it goes on until one
  // arrives.
  Interleaved with_sound(std::move(mixed_reader), true);
  ASSERT_TRUE(with_sound.Next());
  EXPECT_EQ(mr->Reads, 21) << "20 video packets, then the first sound packet";

  std::vector<mkv::Packet> silent(600, video(0, 0));
  auto silent_reader = std::make_unique<ScriptedReader>(silent);
  ScriptedReader* sr = silent_reader.get();
  Interleaved without(std::move(silent_reader), false);
  ASSERT_TRUE(without.Next());
  EXPECT_EQ(sr->Reads, 8);

  auto lonely_reader = std::make_unique<ScriptedReader>(silent);
  ScriptedReader* lr = lonely_reader.get();
  Interleaved waiting(std::move(lonely_reader), true);  // a sound that never comes
  ASSERT_TRUE(waiting.Next());
  // With the sound queue empty, only the bound on both queues together ends the reading.
  EXPECT_EQ(lr->Reads, 512);
}

TEST(InterleaveTest, ReaderErrorsAndSeeks) {
  // The read error comes up during read-ahead, before the video packet already queued is given
  // out.
  Interleaved broken(std::make_unique<ScriptedReader>(std::vector<mkv::Packet>{video(0, 0)}, 1),
                     false);
  EXPECT_EQ(drain(broken), (std::vector<std::string>{"error reader broke"}));

  auto src = std::make_unique<ScriptedReader>(
      std::vector<mkv::Packet>{video(0, 0), video(500000, 500000), video(1000000, 1000000)});
  ScriptedReader* s = src.get();
  Interleaved r(std::move(src), false);
  // Reads all three packets and the end, so the seek has queued packets and a set end flag to
  // clear.
  ASSERT_TRUE(r.Next());
  auto reached = r.Seek(700000);
  ASSERT_TRUE(reached);
  EXPECT_EQ(*reached, 500000u);
  EXPECT_EQ(drain(r), (std::vector<std::string>{"v500000@500000", "v1000000@1000000"}));
  EXPECT_EQ(s->Seeks, std::vector<std::uint64_t>{700000});
}

TEST(PairedTest, EndsTheSoundQuietlyAndSeeksItWhereTheVideoLanded) {
  Paired broken(
      std::make_unique<ScriptedReader>(std::vector<mkv::Packet>{video(0, 0), video(40000, 40000)}),
      std::make_unique<ScriptedReader>(std::vector<mkv::Packet>{sound(0)}, 0));
  EXPECT_EQ(drain(broken), (std::vector<std::string>{"v0@0", "v40000@40000"}));

  auto v = std::make_unique<ScriptedReader>(
      std::vector<mkv::Packet>{video(0, 0), video(1000000, 1000000), video(2000000, 2000000)});
  auto s = std::make_unique<ScriptedReader>(
      std::vector<mkv::Packet>{sound(0), sound(900000), sound(1300000), sound(2100000)});
  ScriptedReader* sr = s.get();
  Paired r(std::move(v), std::move(s));
  EXPECT_EQ(drain(r),
            (std::vector<std::string>{"s0@0", "v0@0", "s900000@500000", "s1300000@900000",
                                      "v1000000@1000000", "s2100000@1700000", "v2000000@2000000"}));
  auto reached = r.Seek(1500000);
  ASSERT_TRUE(reached);
  // The video steps back from 2000000 to 1000000. The sound is then asked for 1000000 and not
  // 1500000, and lands on 900000.
  EXPECT_EQ(*reached, 1000000u);
  EXPECT_EQ(sr->Seeks, std::vector<std::uint64_t>{1000000});
  EXPECT_EQ(drain(r),
            (std::vector<std::string>{"s900000@500000", "s1300000@900000", "v1000000@1000000",
                                      "s2100000@1700000", "v2000000@2000000"}));
}

TEST(PairedTest, SeekErrors) {
  auto v = std::make_unique<ScriptedReader>(
      std::vector<mkv::Packet>{video(0, 0), video(1000000, 1000000)});
  auto s = std::make_unique<ScriptedReader>(std::vector<mkv::Packet>{sound(0), sound(900000)});
  ScriptedReader* vr = v.get();
  ScriptedReader* sr = s.get();
  Paired r(std::move(v), std::move(s));
  // The sound seek's error is the result, after the sound was asked for
  // the video's position.
  sr->FailSeek = true;
  auto reached = r.Seek(1500000);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().Message(), "seek broke");
  EXPECT_EQ(sr->Seeks, std::vector<std::uint64_t>{1000000});
  // A failed video seek leaves the sound alone.
  sr->FailSeek = false;
  vr->FailSeek = true;
  reached = r.Seek(0);
  ASSERT_FALSE(reached);
  // Still the one seek from before, as the video's error returned first.
  EXPECT_EQ(sr->Seeks.size(), 1u);
}

}  // namespace
}  // namespace quarn::presentation
