/*
 * Runs presentation messages and the agent's results through both the sending and the receiving
 * side. The builders op, video and sound return small starting messages, and a table case changes
 * one of them just enough to touch the rule it is about. Each case is encoded with EncodePayload
 * and also framed by hand with JsonPayload16, which goes around the sender's check, so sender and
 * receiver have to agree on what they refuse. Broken framing, the header limit and round trips
 * have tests of their own.
 */
#include "internal/proto/ai_presentation.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTripAndCuts;
using testing::JsonPayload16;

// The ID is fixed at 42 because an ID of 0 is refused by itself and would hide the rule a case is
// about. With data 0 the blob stays empty; op("show", 0, 100) carries 100 bytes and passes as a
// last piece.
AIPresentation op(std::string name, std::uint32_t generation = 0, std::size_t data = 0) {
  AIPresentation p;
  p.Operation = std::move(name);
  p.ID = 42;
  p.Generation = generation;
  if (data > 0) p.Data = base::Bytes(data, 0xAB);
  return p;
}

// The visible size equals the full size, so a VisibleWidth of 1921 against a Width of 1920 is
// enough to break the rule that the visible part fits inside the picture. Generation 1 is needed
// too, as a play without one is refused.
AIPresentation video() {
  AIPresentation p = op("play", 1);
  p.Codec = 2;
  p.Width = p.VisibleWidth = 1920;
  p.Height = p.VisibleHeight = 1080;
  p.Rotation = 90;
  return p;
}

// Rate and channels are parameters so that cases can step just over a bound: 44100 Hz with 2
// channels passes, 7999 Hz or 9 channels does not.
AIPresentation sound(std::string name, std::uint32_t rate, std::uint8_t channels) {
  AIPresentation p = op(std::move(name), 1);
  p.Audio = "mp3";
  p.Rate = rate;
  p.Channels = channels;
  return p;
}

// Each rejected case should differ from an accepted message in as little as possible; otherwise a
// second broken rule could keep the case passing after the intended rule is lost.
TEST(AIPresentationTest, Check) {
  struct Case {
    const char* Name;
    AIPresentation P;
    bool Ok;
  };
  // The message comes in by value, so f edits a private copy and a case can be written as a single
  // expression in the table.
  auto with = [](AIPresentation p, auto&& f) {
    f(p);
    return p;
  };
  // More promises that further data follows, which is allowed on a full piece of 16384 bytes; the
  // same flag on 100 bytes is refused.
  auto more = [](AIPresentation& p) { p.More = true; };
  Case cases[] = {
      {"show full piece with more", with(op("show", 0, 16384), more), true},
      {"show last piece", op("show", 0, 100), true},
      {"show short piece with more", with(op("show", 0, 100), more), false},
      {"show without data", op("show"), false},
      {"show on screen 16 full screen",
       with(op("show", 0, 10),
            [](auto& p) {
              // Screen 16 is the highest number accepted, as the next case with 17 shows. The
              // angle brackets make the name pass through the JSON escaping.
              p.Screen = 16;
              p.Fullscreen = true;
              p.Name = "Holiday <2024>";
            }),
       true},
      {"show on screen 17", with(op("show", 0, 10), [](auto& p) { p.Screen = 17; }), false},
      {"slide without generation", op("slide", 0, 10), false},
      {"slide with more", with(op("slide", 3, 16384), more), true},
      {"slide full screen", with(op("slide", 3, 10), [](auto& p) { p.Fullscreen = true; }), false},
      {"turn with fade", with(op("turn", 3), [](auto& p) { p.Fade = true; }), true},
      {"turn with data", op("turn", 3, 10), false},
      {"id 0", with(op("pause"), [](auto& p) { p.ID = 0; }), false},
      {"video", video(), true},
      {"rotation 45", with(video(), [](auto& p) { p.Rotation = 45; }), false},
      {"rotation 360", with(video(), [](auto& p) { p.Rotation = 360; }), false},
      {"width 8193", with(video(), [](auto& p) { p.Width = 8193; }), false},
      {"codec 4", with(video(), [](auto& p) { p.Codec = 4; }), false},
      {"visible wider", with(video(), [](auto& p) { p.VisibleWidth = 1921; }), false},
      {"play without generation", with(video(), [](auto& p) { p.Generation = 0; }), false},
      {"live share exact", with(video(), [](auto& p) { p.Live = p.Exact = true; }), true},
      {"live without video", with(sound("play", 44100, 2), [](auto& p) { p.Live = true; }), false},
      {"live alone", with(op("play", 1), [](auto& p) { p.Live = true; }), false},
      {"exact without live", with(video(), [](auto& p) { p.Exact = true; }), false},
      {"play nothing", op("play", 1), false},
      {"mp3 without video", sound("play", 44100, 2), true},
      {"7999 Hz", sound("play", 7999, 2), false},
      {"9 channels", sound("play", 44100, 9), false},
      {"flac", with(sound("play", 44100, 2), [](auto& p) { p.Audio = "flac"; }), false},
      {"video with sound",
       with(video(),
            [](auto& p) {
              // Picture and sound may start in one play: the sound fields are added to a complete
              // video and neither part replaces the other.
              p.Audio = "aac";
              p.Rate = 48000;
              p.Channels = 2;
              p.Volume = 80;
            }),
       true},
      {"video on a packet", with(op("packet", 1, 10), [](auto& p) { p.Width = 10; }), false},
      {"packet",
       with(op("packet", 1, 5000),
            [](auto& p) {
              p.Keyframe = true;
              p.AtMicros = 1000000;
            }),
       true},
      {"audio with keyframe",
       with(op("audio", 1, 5000),
            [](auto& p) {
              // Size, time and keyframe mark are the same as in the packet case above, so the
              // operation alone decides that this one is refused.
              p.Keyframe = true;
              p.AtMicros = 1000000;
            }),
       false},
      {"time on a seek", with(op("seek", 1), [](auto& p) { p.AtMicros = 5; }), false},
      {"time beyond bound", with(op("prime", 1), [](auto& p) { p.AtMicros = 9223372036854776; }),
       false},
      {"pause with generation", op("pause", 1), false},
      {"seek without generation", op("seek"), false},
      {"view hidden full screen",
       with(op("view"),
            [](auto& p) {
              // Hidden and Fullscreen may stand together on a view, while a show with Hidden is
              // refused below.
              p.Hidden = true;
              p.Fullscreen = true;
              p.Name = "Slides";
            }),
       true},
      {"hidden show", with(op("show", 0, 10), [](auto& p) { p.Hidden = true; }), false},
      {"music", with(op("music"), [](auto& p) { p.Screen = 1; }), true},
      {"music full screen", with(op("music"), [](auto& p) { p.Fullscreen = true; }), false},
      {"track", with(sound("track", 44100, 2), [](auto& p) { p.Name = "Song"; }), true},
      {"track without sound", op("track", 1), false},
      {"sound volume", with(op("sound"), [](auto& p) { p.Volume = 100; }), true},
      {"volume 101", with(op("sound"), [](auto& p) { p.Volume = 101; }), false},
      {"muted stop", with(op("stop"), [](auto& p) { p.Muted = true; }), false},
      {"name on end", with(op("end", 1), [](auto& p) { p.Name = "x"; }), false},
      {"name 160 bytes", with(op("view"), [](auto& p) { p.Name = std::string(160, 'n'); }), true},
      {"name 161 bytes", with(op("view"), [](auto& p) { p.Name = std::string(161, 'n'); }), false},
      {"name with line feed", with(op("view"), [](auto& p) { p.Name = "a\nb"; }), false},
      {"name with U+0085", with(op("view"), [](auto& p) { p.Name = "a\u0085b"; }), false},
      {"name with U+2028", with(op("view"), [](auto& p) { p.Name = "a\u2028b"; }), false},
      {"data too long", op("show", 0, 16385), false},
      {"unknown", op("rewind", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty text stands for success. Both directions expect the same error, so a payload that
    // can be read but breaks a rule must report the rule and not the framing.
    std::string want = c.Ok ? "" : "proto: invalid AI presentation";
    EXPECT_EQ(ErrorOf(c.P.EncodePayload()), want);
    // Behind a short header even a piece above 16384 bytes fits the read
    // limit, so the receiver's check must refuse it too.
    auto got =
        DecodePayload(kinds::kAIPresentation, JsonPayload16(base::json::Encode(c.P), c.P.Data));
    EXPECT_EQ(ErrorOf(got), want);
  }
}

TEST(AIPresentationTest, PayloadFraming) {
  // A show without data would itself break the rules. Getting the payload error for it proves that
  // the framing is judged first.
  std::string json = base::json::Encode(op("show"));
  struct Case {
    const char* Name;
    base::Bytes Payload;
  } cases[] = {
      {"one byte", {0}},
      {"length beyond payload", JsonPayload16(json, {}, static_cast<int>(json.size()) + 1)},
      {"length 1025", JsonPayload16(json + std::string(1025 - json.size(), ' '), {}, 1025)},
      {"not UTF-8", JsonPayload16("{\"Operation\":\"sh\xf0w\",\"ID\":1}")},
      {"not JSON", JsonPayload16("{\"ID\":")},
  };
  // For length 1025 the JSON is padded with spaces that are really present, so it stays readable
  // and the 1024-byte limit is the reason for the refusal. The length beyond the payload is one
  // more than the bytes that follow.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAIPresentation, c.Payload)),
              "proto: invalid AI presentation payload")
        << c.Name;
  }

  // A name of 160 escaped characters makes a header above 1024 bytes.
  AIPresentation named = op("view");
  named.Name = std::string(160, '&');
  // The two flags tip the balance: 160 characters of six bytes are 960, and the rest of the JSON
  // is 70 bytes, 1030 in all. Without the flags it would be 998 and fit.
  named.Fullscreen = named.Hidden = true;
  // The name limit counts raw bytes, so Check accepts this message and the size can be found out
  // only after encoding.
  ASSERT_TRUE(named.Check());
  EXPECT_EQ(ErrorOf(named.EncodePayload()), "proto: invalid AI presentation header");
}

// Exact passes with "ready" and fails with "shown", and the error text is tried on both sides of
// its 512-byte limit.
TEST(AIPresentationResultTest, Check) {
  struct Case {
    const char* Name;
    std::uint64_t ID;
    std::string Status;
    std::string Error;
    bool Exact;
    bool Ok;
  } cases[] = {
      {"ready exact", 1, "ready", "", true, true},
      {"shown exact", 1, "shown", "", true, false},
      {"status ok", 1, "ok", "", false, false},
      {"id 0", 0, "end", "", false, false},
      {"error 512 bytes", 1, "error", std::string(512, 'e'), false, true},
      {"error 513 bytes", 1, "error", std::string(513, 'e'), false, false},
      {"error not UTF-8", 1, "error", "bad \xff", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AIPresentationResult r;
    r.ID = c.ID;
    r.Status = c.Status;
    r.Error = c.Error;
    r.Exact = c.Exact;
    std::string want = c.Ok ? "" : "proto: invalid AI presentation result";
    EXPECT_EQ(ErrorOf(r.EncodePayload()), want);
    // The JSON writer turns invalid UTF-8 into U+FFFD, so that case is checked
    // on the sending side only.
    if (base::text::ValidUTF8(c.Error)) {
      // A result has no data tail, so its payload is the bare JSON without a length in front.
      auto got = DecodePayload(kinds::kAIPresentationResult, base::AsBytes(base::json::Encode(r)));
      EXPECT_EQ(ErrorOf(got), want);
    }
  }
  // The closing brace is missing. Unreadable results report the presentation's payload error, not
  // the error for a broken result rule.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAIPresentationResult,
                                  base::AsBytes(std::string_view("{\"ID\":1,\"Status\":\"end\"")))),
            "proto: invalid AI presentation payload");
}

TEST(AIPresentationMessagesTest, RoundTripAndCuts) {
  AIPresentation live = video();
  live.Live = live.Exact = true;
  live.Screen = 2;
  live.Fullscreen = true;
  live.Name = "Screen share";
  ExpectRoundTripAndCuts(live);
  ExpectRoundTripAndCuts(sound("track", 48000, 2));
  ExpectRoundTripAndCuts(op("pause"));
  AIPresentation packet = op("packet", 7, 500);
  packet.Preroll = true;
  // This is the largest time accepted; one microsecond more is refused in the Check table.
  packet.AtMicros = 9223372036854775;
  // Cuts inside the data leave a valid, shorter piece.
  ExpectRoundTripAndCuts(packet, /*has_tail=*/true);
  ExpectRoundTripAndCuts(op("show", 0, 300), /*has_tail=*/true);

  // A piece with More must be whole: one byte short or long is refused.
  AIPresentation piece = op("slide", 2, 16384);
  piece.More = true;
  EXPECT_EQ(testing::RoundTrip(piece).Data, piece.Data);
  auto whole = piece.EncodePayload();
  ASSERT_TRUE(whole);
  // The header is left as it was and still says More, so the receiver sees 16383 data bytes where
  // a whole piece is due.
  base::Bytes shorter(whole->begin(), whole->end() - 1);
  EXPECT_FALSE(DecodePayload(kinds::kAIPresentation, shorter));
  // Now the data is 16385 bytes, one above the limit for a piece.
  whole->push_back(0);
  EXPECT_FALSE(DecodePayload(kinds::kAIPresentation, *whole));

  AIPresentationResult ready;
  ready.ID = 9;
  ready.Status = "ready";
  ready.Exact = true;
  ExpectRoundTripAndCuts(ready);
  AIPresentationResult failed;
  failed.ID = 9;
  failed.Status = "error";
  failed.Error = "cannot decode <video>";
  ExpectRoundTripAndCuts(failed);
}

}  // namespace
}  // namespace quarn::proto
