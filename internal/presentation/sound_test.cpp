/*
 * Checks how sound is recognised, converted and batched: first the parsers for AAC, MP3 and Opus
 * headers, then what a Matroska track plays as, then the grouping of frames into operations, and
 * last the lead given to sound. A scripted transcoder records its calls and returns the frames and
 * errors a test sets, which makes the order of open, encode, reset, finish and close visible. In
 * the SoundOut tests an open batch carries over from one Add to the next until a limit, Reset or
 * Finish ends it, so their steps cannot be reordered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/presentation/fake_transcoder.h"
#include "internal/presentation/mp3_frame.h"
#include "internal/presentation/sound_internal.h"

namespace quarn::presentation {
namespace {

using ::testing::ElementsAre;

// Bytes from a string of 0 and 1 (spaces ignored), zero-padded.
base::Bytes bitString(std::string_view s) {
  // Bits fill each byte from the top: 00010 0100 0010 becomes 0x12 0x10, the last three bits being
  // padding.
  base::Bytes out;
  int n = 0;
  for (char c : s) {
    if (c == ' ') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// Writes a configuration as object type, rate index and channels, such as 2/4/2, or gives the
// error's text, so one column of strings covers both outcomes.
std::string describeAAC(const base::Result<AACConfig>& c) {
  if (!c) return c.error().Message();
  return std::to_string(c->Object) + "/" + std::to_string(c->RateIndex) + "/" +
         std::to_string(c->Channels);
}

TEST(AudioSpecificConfigTest, ObjectRateAndChannels) {
  // Rate index 1111 is followed by 24 bits of rate, which must be one that has an index: 44100
  // gives 4, 44000 is refused. Object type 11111 adds the next six bits to 32, so 000001 gives 33.
  // Type 00101 announces SBR, and the type reported is the core's, which comes after the second
  // rate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00010 0100 0010", "2/4/2"},                           // 0x12 0x10: LC, 44100 Hz, stereo
      {"00010 1111 000000001010110001000100 0010", "2/4/2"},  // explicit 44100
      {"00010 1111 000000001010101111100000 0010", "invalid AAC configuration"},  // 44000
      // Explicit SBR at 22050 Hz doubled: the core's type and first index.
      {"00101 0111 0010 0100 00010", "2/7/2"},
      {"00101 0100 0010 1111 000000001010110001000100 00010", "2/4/2"},
      {"00101 0100 0010", "invalid AAC configuration"},  // ends before the core type
      {"00010 0100 0000", "AAC object type 2 with channel configuration 0 is not supported"},
      {"00010 0100 1000", "AAC object type 2 with channel configuration 8 is not supported"},
      {"11111 000001 0100 0010",
       "AAC object type 33 with channel configuration 2 is not supported"},
      {"00101 0100 0010 0011 00101",
       "AAC object type 5 with channel configuration 2 is not supported"},
      {"00001 0011 0111", "1/3/7"},
      {"00010 1101 0010", "AAC object type 2 with channel configuration 2 is not supported"},
      {"0001", "invalid AAC configuration"},
  };
  for (const auto& [bits, want] : cases) {
    EXPECT_EQ(describeAAC(parseAudioSpecificConfig(bitString(bits))), want) << bits;
  }
}

TEST(MP3FrameTest, HeaderFields) {
  struct Case {
    base::Bytes Header;
    std::optional<std::vector<std::uint32_t>> Want;  // size, samples, rate, channels
  };
  // The size is 144 x bit rate / sample rate, rounded down, plus a padding byte if flagged: 144 x
  // 128000 / 44100 gives 417, or 418 padded. The MPEG-2 and 2.5 rows have 576 samples and use 72
  // instead, as in 72 x 96000 / 24000 = 288. The refused rows spoil one field each, except the
  // last, which is a byte short.
  const std::vector<Case> cases = {
      {{0xFF, 0xFB, 0x90, 0x64}, {{417, 1152, 44100, 2}}},
      {{0xFF, 0xFA, 0x92, 0xC0}, {{418, 1152, 44100, 1}}},  // CRC bit, padding, mono
      {{0xFF, 0xF3, 0xA4, 0x00}, {{288, 576, 24000, 2}}},   // MPEG-2, 96 kbit/s
      {{0xFF, 0xE3, 0x28, 0x00}, {{144, 576, 8000, 2}}},    // MPEG-2.5, 16 kbit/s
      {{0xFF, 0xEB, 0x90, 0x64}, std::nullopt},             // reserved version
      {{0xFF, 0xFD, 0x90, 0x64}, std::nullopt},             // Layer II
      {{0xFF, 0xFB, 0x00, 0x64}, std::nullopt},             // free bit rate
      {{0xFF, 0xFB, 0xF0, 0x64}, std::nullopt},             // bad bit rate
      {{0xFF, 0xFB, 0x9C, 0x64}, std::nullopt},             // reserved rate
      {{0xFE, 0xFB, 0x90, 0x64}, std::nullopt},
      {{0xFF, 0xFB, 0x90}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto f = ParseMP3Frame(c.Header);
    // Checked before the fields, since a refused header has none to compare.
    ASSERT_EQ(f.has_value(), c.Want.has_value());
    if (!f) continue;
    EXPECT_EQ((std::vector<std::uint32_t>{f->Size, f->Samples, f->Rate, f->Channels}), *c.Want);
  }
}

TEST(OpusHeadTest, TurnsTheMP4BoxIntoTheIdentificationHeader) {
  // Version 0 and two channels, then pre-skip, input rate and gain, highest byte first. The
  // identification header has version 1 and wants those three lowest byte first, so 0x0138 becomes
  // 0x38 0x01.
  const base::Bytes box = {0, 2, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0xFF, 0xFE, 0};
  auto head = opusHead(box);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (base::Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80,
                                0xBB, 0x00, 0x00, 0xFE, 0xFF, 0}));
  base::Bytes mapped = box;
  // A mapping family of 1 brings a channel table along, whose four bytes follow the family
  // unchanged: 19 + 4 = 23.
  mapped[10] = 1;
  mapped.insert(mapped.end(), {2, 1, 0, 1});  // streams, coupled, mapping
  head = opusHead(mapped);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 23u);
  EXPECT_EQ(base::Bytes(head->end() - 5, head->end()), (base::Bytes{1, 2, 1, 0, 1}));
  // One box ends before its mapping family byte, the other has a version other than 0.
  for (const base::Bytes& bad : {base::Bytes(box.begin(), box.begin() + 10), [&] {
                                   base::Bytes v1 = box;
                                   v1[0] = 1;
                                   return v1;
                                 }()}) {
    auto refused = opusHead(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid Opus configuration");
  }
}

TEST(SoundNamesTest, DisplayNames) {
  EXPECT_EQ(codecName("ac3"), "AC-3");
  EXPECT_EQ(codecName("eac3"), "E-AC-3");
  EXPECT_EQ(codecName("dts"), "DTS");
  EXPECT_EQ(codecName("flac"), "FLAC");
  EXPECT_EQ(codecName("opus"), "Opus");
  EXPECT_EQ(codecName("vorbis"), "Vorbis");
  // Unlike codecName, this takes the container's identifiers. What follows a slash does not change
  // these names, and ms/ACM comes out in upper case as MS.
  EXPECT_EQ(soundName("TRUEHD"), "TrueHD");
  EXPECT_EQ(soundName("AC3/BSID9"), "AC-3");
  EXPECT_EQ(soundName("EAC3"), "E-AC-3");
  EXPECT_EQ(soundName("DTS/EXPRESS"), "DTS");
  EXPECT_EQ(soundName("PCM/INT/LIT"), "PCM");
  EXPECT_EQ(soundName("ms/ACM"), "MS");
  EXPECT_EQ(soundName("ALAC"), "ALAC");  // from MP4: upper case, "-" removed
}

// What a Matroska track plays as: "aac 2/4/2 44100 2", "mp3 ...", or the
// refusal's text with "(no sound)" when it marks a file without playable
// sound.
std::string judge(const mkv::Audio& audio, const TranscoderOpener& opener = {}) {
  // The pointer passed is never null, so a successful result is taken to hold a track and is
  // dereferenced without a check. The track is declared first and so outlives the output made from
  // it.
  auto track = soundFromMatroska(&audio);
  base::Result<std::unique_ptr<SoundOut>> out =
      track ? openSound(&**track, opener) : base::Fail(track.error());
  if (!out) {
    // The added layer checks that NoSound is still found beneath further context, while the text
    // returned is the inner error's.
    const base::Error wrapped = base::Wrap(out.error(), "opening the sound");
    return out.error().Message() + (base::As<NoSound>(wrapped) ? " (no sound)" : "");
  }
  std::string s = (*out)->Wire() + " " + std::to_string((*out)->Rate()) + " " +
                  std::to_string((*out)->Channels());
  // Track() describes the source, not the output: a FLAC track sent through the transcoder has the
  // wire format aac but adds no configuration here.
  if ((*out)->Track().Codec == "aac") {
    const AACConfig& a = (*out)->Track().AAC;
    s += " " + std::to_string(a.Object) + "/" + std::to_string(a.RateIndex) + "/" +
         std::to_string(a.Channels);
  }
  return s;
}

TEST(SoundTrackTest, WhatAMatroskaTrackPlaysAs) {
  auto script = std::make_shared<testing::TranscoderScript>();
  // The format the fake transcoder puts out, which is why the transcoded cases below report 44100
  // Hz and 2 channels whatever their track says.
  script->Format = {44100, 2};
  const TranscoderOpener opener = testing::FakeTranscoderOpener(script);
  struct Case {
    mkv::Audio Audio;
    std::string Want;
  };
  // Private data outranks the track's own rate: 0x12 0x10 says 44100 Hz against 48000. Without it
  // the configuration is made from the codec ID, rate and channels, so MAIN gives object type 1,
  // and 44000 Hz, which has no index, is refused. Seven channels are reported as 8, because AAC
  // configuration 7 stands for eight.
  const std::vector<Case> cases = {
      {{"A_AAC", {0x12, 0x10}, 48000, 2}, "aac 44100 2 2/4/2"},
      {{"A_AAC/MPEG4/LC/SBR", {}, 44100, 2}, "aac 44100 2 2/4/2"},
      {{"A_AAC/MPEG2/MAIN", {}, 48000, 1}, "aac 48000 1 1/3/1"},
      {{"A_AAC/MPEG4/LTP", {}, 8000, 7}, "aac 8000 8 4/11/7"},
      {{"A_AAC/MPEG4/LC/SBR", {}, 44000, 2}, "its AAC sound has an unusual format (no sound)"},
      {{"A_AAC", {}, 48000, 8}, "its AAC sound has an unusual format (no sound)"},
      {{"A_AAC", {0x12, 0x00}, 48000, 2},
       "AAC object type 2 with channel configuration 0 is not supported (no sound)"},
      {{"A_AACX", {}, 48000, 2}, "AACX sound is not supported (no sound)"},
      {{"A_MPEG/L3", {}, 44100, 2}, "mp3 44100 2"},
      {{"A_TRUEHD", {}, 48000, 6}, "TrueHD sound is not supported (no sound)"},
      {{"A_PCM/INT/LIT", {}, 48000, 2}, "PCM sound is not supported (no sound)"},
      {{"A_FLAC", {1, 2, 3}, 96000, 2}, "aac 44100 2"},
      {{"A_AC3/BSID10", {9, 9}, 48000, 6}, "aac 44100 2"},
      {{"A_VORBIS", {4}, 48000, 2}, "aac 44100 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.Audio, opener), c.Want) << c.Audio.CodecID;
  // AC-3's private data is not handed on; FLAC's is.
  EXPECT_THAT(script->Calls, ::testing::Contains("open ac3 0 48000 6"));
  EXPECT_THAT(script->Calls, ::testing::Contains("open flac 3 96000 2"));

  // With no opener passed, sound that needs the transcoder is refused even though its codec is
  // known.
  EXPECT_EQ(judge({"A_FLAC", {}, 44100, 2}), "FLAC sound plays only from the viewer (no sound)");
  EXPECT_EQ(judge({"A_EAC3", {}, 44100, 2}), "E-AC-3 sound plays only from the viewer (no sound)");
  script->OpenError = base::Error("e");
  EXPECT_EQ(judge({"A_FLAC", {}, 44100, 2}, opener),
            "its flac sound could not be read: e (no sound)");
  script->OpenError.reset();
  // The transcoder opens but reports a format that is refused. The calls recorded below show that
  // it is then closed and not left open.
  script->Format = {7350, 2};
  script->Calls.clear();
  EXPECT_EQ(judge({"A_OPUS", {}, 48000, 2}, opener), "its sound has an unusual format (no sound)");
  EXPECT_THAT(script->Calls, ElementsAre("open opus 0 48000 2", "close"));
  // A missing audio description is no error, only the absence of a track.
  EXPECT_EQ(soundFromMatroska(nullptr).value(), std::nullopt);
}

// Has the shape the readers hand out: send time equal to presentation time, and both flags set.
mkv::Packet soundPacket(std::uint64_t at, std::size_t size, std::uint8_t fill = 0x11) {
  mkv::Packet p;
  p.AtMicros = p.SendAtMicros = at;
  p.Audio = p.Keyframe = true;
  p.Data = base::Bytes(size, fill);
  return p;
}

// "audio <id> <generation> <at> <bytes>" for each operation.
std::vector<std::string> lines(const std::vector<proto::AIPresentation>& ops) {
  // Each operation also goes through its own Check, so one that breaks its rules fails the test
  // even when the text matches.
  std::vector<std::string> out;
  for (const auto& op : ops) {
    EXPECT_TRUE(op.Check()) << op.AtMicros;
    out.push_back(op.Operation + " " + std::to_string(op.ID) + " " + std::to_string(op.Generation) +
                  " " + std::to_string(op.AtMicros) + " " + std::to_string(op.Data.size()));
  }
  return out;
}

TEST(SoundOutTest, AACGetsADTSHeadersOfItsConfiguration) {
  // The track's rate of 48000 disagrees with rate index 4, which is 44100 Hz. The header bytes
  // below follow the configuration.
  SoundTrack track{.Codec = "aac", .Rate = 48000, .Channels = 2, .AAC = {2, 4, 2}};
  auto out = openSound(&track, {});
  ASSERT_TRUE(out);
  std::vector<TimedFrame> frames;
  ASSERT_TRUE((*out)->Frames(soundPacket(5, 10), frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].At, 5u);
  // 0x50 holds object type 2 less one in its top two bits and rate index 4 in the next four; 0x80
  // starts with the low two bits of channel configuration 2.
  EXPECT_EQ(base::Bytes(frames[0].Data.begin(), frames[0].Data.begin() + 4),
            (base::Bytes{0xFF, 0xF1, 0x50, 0x80}));
  // Seven header bytes and the frame's own 10.
  EXPECT_EQ(frames[0].Data.size(), 17u);

  // Configuration 7 is announced as 8 channels and written as 7.
  SoundTrack seven{.Codec = "aac", .AAC = {2, 3, 7}};
  out = openSound(&seven, {});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Channels(), 8);
  frames.clear();
  ASSERT_TRUE((*out)->Frames(soundPacket(0, 1), frames));
  // The three bits of the channel configuration are split over two bytes: 7 puts 1 at the end of
  // this one and 3 at the top of the next.
  EXPECT_EQ(frames[0].Data[2] & 1, 1);
  EXPECT_EQ(frames[0].Data[3] >> 6, 3);

  // A raw frame an ADTS header cannot carry is refused and the packet
  // produces nothing; the next one is batched as usual.
  auto refused = (*out)->Add(soundPacket(0, 8185), 1, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "AAC frame of 8185 bytes does not fit an ADTS header");
  // An ADTS length has 13 bits and counts the header too: 8184 + 7 = 8191 just fits, while 8185 +
  // 7 = 8192 does not.
  auto next = (*out)->Add(soundPacket(21000, 8184), 1, 1);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
  // The batch starts at 21000 and not at 0, as the refused packet left nothing behind.
  EXPECT_THAT(lines((*out)->Finish(1, 1)), ElementsAre("audio 1 1 21000 8191"));
}

TEST(SoundOutTest, BatchesCloseAtAHundredMillisecondsAtSixteenKiBAndWhenTimeGoesBack) {
  SoundTrack track{.Codec = "mp3", .Rate = 44100, .Channels = 2};
  auto opened = openSound(&track, {});
  ASSERT_TRUE(opened);
  SoundOut& out = **opened;
  EXPECT_EQ(out.Wire(), "mp3");
  std::vector<std::string> got;
  auto add = [&](std::uint64_t at, std::size_t size) {
    auto ops = out.Add(soundPacket(at, size), 9, 3);
    ASSERT_TRUE(ops);
    for (auto& line : lines(*ops)) got.push_back(line);
  };
  // Six frames, 21 ms apart. The one at 105 ms is 100 ms or more from the batch's start, so the
  // five before it go out as 500 bytes and it opens the next batch.
  for (std::uint64_t ms = 0; ms <= 105; ms += 21) add(ms * 1000, 100);
  EXPECT_THAT(got, ElementsAre("audio 9 3 0 500"));
  add(126000, 100);
  add(110000, 100);    // earlier than the last frame
  add(130000, 20000);  // too big for any batch: dropped
  add(131000, 0);      // empty: dropped
  // These join the batch begun at 110000, which holds 100 bytes. Sixteen bring it to 16100, and
  // the 17th would take it past 16384, so it starts a batch of its own.
  for (int i = 0; i < 17; ++i) add(132000, 1000);
  EXPECT_THAT(got,
              ElementsAre("audio 9 3 0 500", "audio 9 3 105000 200", "audio 9 3 110000 16100"));
  EXPECT_THAT(lines(out.Finish(9, 3)), ElementsAre("audio 9 3 132000 1000"));
  // Finish empties the batch, so a second call has nothing to give.
  EXPECT_TRUE(out.Finish(9, 3).empty());
}

TEST(SoundOutTest, TranscodedSoundGoesThroughTheTranscoder) {
  auto script = std::make_shared<testing::TranscoderScript>();
  // Not the track's 44100, so the rate reported further down can only come from the transcoder.
  script->Format = {48000, 2};
  SoundTrack track{.Codec = "vorbis", .Rate = 44100, .Channels = 2, .Config = {1, 2}};
  auto opened = openSound(&track, testing::FakeTranscoderOpener(script));
  ASSERT_TRUE(opened);
  SoundOut& out = **opened;
  EXPECT_EQ(out.Wire(), "aac");
  EXPECT_EQ(out.Rate(), 48000u);
  ASSERT_TRUE(out.Add(soundPacket(0, 300), 2, 1));
  out.Reset();  // the batch of that packet is gone
  ASSERT_TRUE(out.Add(soundPacket(50000, 200), 2, 2));
  // The drained 40 and 30 bytes join the 200 already batched, which makes 270. The second frame is
  // earlier than the first, which would close a batch in Add.
  script->FinishFrames = {{60000, base::Bytes(40, 1)}, {40000, base::Bytes(30, 1)}};
  script->FinishError = base::Error("drained badly");
  // Finish takes every frame, time going back or not, and never fails.
  EXPECT_THAT(lines(out.Finish(2, 2)), ElementsAre("audio 2 2 50000 270"));

  // Delivers a frame and fails in the same call. Add must then drop that frame as well, or part of
  // a failed packet would reach the batch.
  script->Encode = [](std::span<const std::uint8_t>, std::uint64_t at,
                      std::vector<TimedFrame>& frames) -> base::Status {
    frames.push_back({at, base::Bytes(5, 1)});
    return base::Fail("corrupt packet");
  };
  script->FinishFrames.clear();
  auto failed = out.Add(soundPacket(70000, 10), 2, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "corrupt packet");
  EXPECT_TRUE(out.Finish(2, 2).empty()) << "the failed packet produced nothing";
  out.Close();
  // An encode entry gives the size, then the time. Reset reaches the transcoder as well, and
  // finish does not close it, so packets can still be encoded afterwards until Close.
  EXPECT_THAT(script->Calls,
              ElementsAre("open vorbis 2 44100 2", "encode 300 0", "reset", "encode 200 50000",
                          "finish", "encode 10 70000", "finish", "close"));
}

TEST(LeadSoundTest, SoundLeavesFourHundredMillisecondsEarly) {
  // Gives two packets, then the end. Seek rewinds whatever the position and returns it, so the
  // last check below shows that LeadSound passes the wrapped reader's answer on.
  class TwoPackets final : public mkv::PacketReader {
   public:
    base::Result<std::optional<mkv::Packet>> Next() override {
      if (n_ == 2) return std::nullopt;
      return soundPacket(n_++ == 0 ? 250000 : 1000000, 1);
    }
    base::Result<std::uint64_t> Seek(std::uint64_t p) override {
      n_ = 0;
      return p;
    }

   private:
    int n_ = 0;
  };
  LeadSound lead(std::make_unique<TwoPackets>());
  std::vector<std::uint64_t> sends;
  for (;;) {
    auto p = lead.Next();
    ASSERT_TRUE(p);
    if (!*p) break;
    sends.push_back((*p)->SendAtMicros);
  }
  // 250000 is less than the lead of 400000, and the unsigned time must stop at 0 instead of
  // wrapping round; 1000000 - 400000 leaves 600000.
  EXPECT_THAT(sends, ElementsAre(0, 600000));
  EXPECT_EQ(lead.Seek(5).value(), 5u);
}

}  // namespace
}  // namespace quarn::presentation
