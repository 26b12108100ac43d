#include "client/internal/avcodec/transcoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/internal/avcodec/transcoder_test_util.h"
#include "client/internal/avcodec/transcoder_zq.h"

namespace quarn::avcodec {
namespace {

using presentation::TimedFrame;

struct Run {
  std::unique_ptr<presentation::Transcoder> Tc;
  std::vector<TimedFrame> Frames;
};

// Transcodes every packet of `stream` timed from `base` (packets ~ 20 ms
// apart; only the first time matters) and finishes.
void transcodeAll(presentation::Transcoder& tc, const testing::AudioStream& stream,
                  std::uint64_t base, std::vector<TimedFrame>& out) {
  std::uint64_t at = base;
  for (const auto& p : stream.Packets) {
    ASSERT_TRUE(tc.Encode(p, at, out));
    at += 20000;
  }
  ASSERT_TRUE(tc.Finish(out));
}

std::vector<base::Bytes> datas(const std::vector<TimedFrame>& frames) {
  std::vector<base::Bytes> out;
  for (const auto& f : frames) out.push_back(f.Data);
  return out;
}

// Every frame is one ADTS frame whose length field is its size.
void expectADTS(const std::vector<TimedFrame>& frames) {
  for (const auto& f : frames) {
    ASSERT_GE(f.Data.size(), 7U);
    EXPECT_EQ(f.Data[0], 0xFF);
    EXPECT_EQ(f.Data[1] & 0xF0, 0xF0);
    const std::size_t length =
        ((f.Data[3] & 3U) << 11) | (std::size_t{f.Data[4]} << 3) | (f.Data[5] >> 5);
    EXPECT_EQ(length, f.Data.size());
  }
}

double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) sum += double{s[i]} * s[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

TEST(OpenTranscoder, Refusals) {
  struct Case {
    std::string Codec;
    std::size_t ConfigSize;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"aac", 2, "aac cannot be transcoded"},
      {"mp3", 0, "mp3 cannot be transcoded"},
      {"opus", 0, "no configuration"},
      {"vorbis", 0, "no configuration"},
      {"flac", kMaxTranscoderConfig + 1, "no configuration"},
  };
  for (const auto& c : cases) {
    const base::Bytes config(c.ConfigSize, 0x11);
    auto tc = OpenTranscoder(c.Codec, config, 48000, 2);
    ASSERT_FALSE(tc.has_value()) << c.Codec;
    EXPECT_EQ(tc.error().Message(), c.Want);
  }
  // The largest configuration passes the size check (FLAC may still refuse it).
  auto big = OpenTranscoder("flac", base::Bytes(kMaxTranscoderConfig, 0x11), 48000, 2);
  if (!big) {
    EXPECT_NE(big.error().Message(), "no configuration");
  }
  // FLAC and AC-3 open without a configuration.
  EXPECT_TRUE(OpenTranscoder("flac", {}, 44100, 1).has_value());
  EXPECT_TRUE(OpenTranscoder("ac3", {}, 48000, 6).has_value());
  // Without a rate from the decoder or the track there is nothing to resample to.
  EXPECT_FALSE(OpenTranscoder("ac3", {}, 0, 2).has_value());
}

TEST(Transcoder, FormatsOfRealStreams) {
  struct Case {
    const char* Name;
    testing::AudioSpec Spec;
    std::string Codec;
    presentation::AudioFormat Want;
  };
  const std::vector<Case> cases = {
      {"96 kHz FLAC",
       {.Encoders = {"flac"}, .Rate = 96000, .Channels = 1, .Samples = 48000},
       "flac",
       {48000, 1}},
      {"44.1 kHz stereo FLAC",
       {.Encoders = {"flac"}, .Rate = 44100, .Channels = 2, .Samples = 22050},
       "flac",
       {44100, 2}},
      {"5.1 AC-3",
       {.Encoders = {"ac3"}, .Rate = 48000, .Channels = 6, .Samples = 24000},
       "ac3",
       {48000, 2}},
      {"E-AC-3",
       {.Encoders = {"eac3"}, .Rate = 32000, .Channels = 2, .Samples = 16000},
       "eac3",
       {32000, 2}},
      {"Opus",
       {.Encoders = {"libopus"}, .Rate = 48000, .Channels = 2, .Samples = 24000},
       "opus",
       {48000, 2}},
      {"Vorbis",
       {.Encoders = {"libvorbis"}, .Rate = 22050, .Channels = 1, .Samples = 11025},
       "vorbis",
       {22050, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto stream = testing::EncodeAudio(c.Spec);
    ASSERT_TRUE(stream.has_value()) << stream.error().Message();
    if (!stream->Unavailable.empty()) {
      GTEST_LOG_(INFO) << c.Name << " skipped: " << stream->Unavailable;
      continue;
    }
    auto tc = OpenTranscoder(c.Codec, stream->Config, static_cast<std::uint32_t>(c.Spec.Rate),
                             static_cast<std::uint8_t>(c.Spec.Channels));
    ASSERT_TRUE(tc.has_value()) << tc.error().Message();
    EXPECT_EQ((*tc)->Format().Rate, c.Want.Rate);
    EXPECT_EQ((*tc)->Format().Channels, c.Want.Channels);
    std::vector<TimedFrame> frames;
    transcodeAll(**tc, *stream, 1000000, frames);
    ASSERT_FALSE(frames.empty());
    expectADTS(frames);
    EXPECT_EQ(frames.front().At, 1000000U);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].At, frames[i - 1].At);

    auto decoded = testing::DecodeADTS(datas(frames));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(decoded->Rate, static_cast<int>(c.Want.Rate));
    EXPECT_EQ(decoded->Channels, c.Want.Channels);
    // All of the sound is there (after the encoder's 1024 samples of delay),
    // and it is the tone, not silence.
    const std::size_t want_samples =
        static_cast<std::size_t>(std::int64_t{c.Spec.Samples} * c.Want.Rate / c.Spec.Rate);
    EXPECT_GE(decoded->First.size(), 1024 + want_samples * 9 / 10);
    EXPECT_GT(rms(decoded->First, 1024 + want_samples / 4, 1024 + want_samples / 2), 0.05);
  }
}

TEST(Transcoder, FinishPadsTheLastFrame) {
  // 1500 samples: one whole frame and 476 that only Finish can send.
  auto stream = testing::EncodeAudio(
      {.Encoders = {"flac"}, .Rate = 48000, .Channels = 1, .Samples = 1500, .ToneHz = 1000});
  ASSERT_TRUE(stream.has_value() && stream->Unavailable.empty());
  auto tc = OpenTranscoder("flac", stream->Config, 48000, 1);
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();
  std::vector<TimedFrame> frames;
  for (const auto& p : stream->Packets) ASSERT_TRUE((*tc)->Encode(p, 0, frames));
  const std::size_t before = frames.size();
  ASSERT_TRUE((*tc)->Finish(frames));
  EXPECT_GT(frames.size(), before);
  expectADTS(frames);
  auto decoded = testing::DecodeADTS(datas(frames));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // Priming (1024) plus two frames: the tail was padded to a whole frame.
  EXPECT_EQ(decoded->First.size(), 1024U + 2048U);
  EXPECT_GT(rms(decoded->First, 1024 + 1100, 1024 + 1450), 0.1);
  // A second Finish has nothing more.
  std::vector<TimedFrame> again;
  EXPECT_TRUE((*tc)->Finish(again));
  EXPECT_TRUE(again.empty());
}

TEST(Transcoder, TimesFollowTheFirstPacketAndReset) {
  auto stream =
      testing::EncodeAudio({.Encoders = {"flac"}, .Rate = 48000, .Channels = 2, .Samples = 48000});
  ASSERT_TRUE(stream.has_value() && stream->Unavailable.empty());
  auto opened = OpenTranscoder("flac", stream->Config, 48000, 2);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto& tc = **opened;

  std::vector<TimedFrame> frames;
  ASSERT_TRUE(tc.Encode({}, 5, frames));  // empty: no frames, no time origin
  EXPECT_TRUE(frames.empty());
  transcodeAll(tc, *stream, 7000000, frames);
  // Frame i carries encoder timestamp (i - 1) x 1024: the first is priming.
  ASSERT_GT(frames.size(), 40U);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint64_t ts = i == 0 ? 0 : (i - 1) * 1024;
    EXPECT_EQ(frames[i].At, 7000000 + ts * 1000000 / 48000) << i;
  }

  tc.Reset();
  std::vector<TimedFrame> after;
  for (std::size_t i = 2; i < stream->Packets.size(); ++i) {
    ASSERT_TRUE(tc.Encode(stream->Packets[i], 30000000 + i, after));
  }
  ASSERT_FALSE(after.empty());
  ASSERT_GT(after.size(), 2U);
  EXPECT_EQ(after.front().At, 30000002U);
  EXPECT_EQ(after[2].At, 30000002U + 1024 * 1000000 / 48000);
}

TEST(Transcoder, UndecodablePacketsAndClose) {
  auto opened = OpenTranscoder("ac3", {}, 48000, 2);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto& tc = **opened;
  std::vector<TimedFrame> frames;
  EXPECT_TRUE(tc.Encode(base::Bytes(300, 0x5A), 0, frames));  // dropped silently
  EXPECT_TRUE(tc.Finish(frames));
  tc.Close();
  tc.Close();
  EXPECT_TRUE(tc.Encode(base::Bytes(10, 1), 0, frames));
  EXPECT_TRUE(tc.Finish(frames));
  EXPECT_TRUE(frames.empty());
}

// Finish while the encoder still holds input of its own (frames not yet
// taken): the end of input must wait until every sample is with the encoder,
// and no frame may be lost.
TEST(TranscoderNative, FinishWithUntakenFrames) {
  auto stream = testing::EncodeAudio(
      {.Encoders = {"flac"}, .Rate = 48000, .Channels = 1, .Samples = 4608 * 2});
  ASSERT_TRUE(stream.has_value() && stream->Unavailable.empty());
  std::int32_t code = 0;
  ZQTranscode* tc = zq_tc_open(ZQ_TC_FLAC, stream->Config.data(),
                               static_cast<std::int32_t>(stream->Config.size()), 48000, 1, &code);
  ASSERT_NE(tc, nullptr) << code;
  std::int64_t samples = 0;
  for (const auto& p : stream->Packets) {
    if (p.empty()) continue;  // the encoder's closing side-data packet
    ASSERT_EQ(zq_tc_send(tc, p.data(), static_cast<std::int32_t>(p.size())), 0);
  }
  ASSERT_EQ(zq_tc_finish(tc), 0);
  std::vector<std::uint8_t> out(8192);
  int frames = 0;
  std::int64_t ts = 0;
  for (int n; (n = zq_tc_next(tc, out.data(), static_cast<std::int32_t>(out.size()), &ts)) != 0;) {
    ASSERT_GT(n, 0);
    ++frames;
    samples = ts;
  }
  // 9216 samples are 9 frames, plus the encoder's priming frame.
  EXPECT_EQ(frames, 10);
  EXPECT_EQ(samples, 8 * 1024);
  // Too small a destination keeps the frame for later.
  EXPECT_EQ(zq_tc_reset(tc), 0);
  const auto& p = stream->Packets.front();
  ASSERT_EQ(zq_tc_send(tc, p.data(), static_cast<std::int32_t>(p.size())), 0);
  EXPECT_EQ(zq_tc_next(tc, out.data(), 1, &ts), AVERROR(ENOSPC));
  EXPECT_GT(zq_tc_next(tc, out.data(), static_cast<std::int32_t>(out.size()), &ts), 0);
  zq_tc_close(tc);
  zq_tc_close(nullptr);
}

}  // namespace
}  // namespace quarn::avcodec
