/*
 * Checks the agent's requests, its results with their pictures, and shell commands, on the sending
 * and on the receiving side. The builders request and picture give starting messages that the
 * table cases alter, and the expected error text of a case also fixes which rule is reported first
 * when several are broken. Requests travel as bare JSON, results as JSON behind a length with the
 * PNG after it, and shell commands as plain text, so the payloads built by hand differ between the
 * tests.
 */
#include "internal/proto/ai.h"

#include <gtest/gtest.h>

#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::BytesOf;
using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTripAndCuts;
using testing::JsonPayload16;

// Frame and generation default to 0, which suits operations that refer to no earlier picture, such
// as shot and clear. A click, a key or a scroll needs both.
AIRequest request(std::string op, std::uint64_t frame = 0, std::uint64_t generation = 0) {
  AIRequest r;
  r.Operation = std::move(op);
  r.Frame = frame;
  r.Generation = generation;
  return r;
}

// The values leave room for one change at a time: the width of 1280 is the largest accepted, and
// the native size is above the sent size. The PNG bytes are no real image, which works because the
// rules look at presence and size and not at the content.
AIResult picture() {
  AIResult r;
  r.Status = "ok";
  r.Frame = 5;
  r.Generation = 2;
  r.Width = 1280;
  r.Height = 720;
  r.NativeWidth = 2560;
  r.NativeHeight = 1440;
  r.Screen = 1;
  r.PNG = base::Blob::Copy("\x89PNG fake image");
  return r;
}

// Most refusals share one general text, but a wrong button, direction or step count has its own.
// Want therefore pins the order of the checks as well as the outcome.
TEST(AIRequestTest, Rules) {
  struct Case {
    const char* Name;
    AIRequest Req;
    std::string Want;
  };
  const std::string invalid = "proto: invalid AI operation";
  // It works on a copy, so the shared click below stays valid however many cases are derived from
  // it.
  auto with = [](AIRequest r, auto&& f) {
    f(r);
    return r;
  };
  auto click = with(request("click", 17, 3), [](AIRequest& r) { r.Button = "right"; });
  // Frame and generation are set to 1 so that the key list alone decides. The cases show that
  // modifiers go before the main key: 17, 16, 65 passes and 65, 17 does not.
  auto keys = [&](std::vector<std::uint16_t> k) {
    return with(request("key", 1, 1), [&](AIRequest& r) { r.Keys = k; });
  };
  // Both values are parameters because the direction is judged before the steps: "sideways" with 0
  // steps reports the direction.
  auto scroll = [&](std::string dir, std::uint16_t steps) {
    return with(request("scroll", 1, 1), [&](AIRequest& r) {
      r.Direction = dir;
      r.Steps = steps;
    });
  };
  // The text is a std::string, so its length is explicit and a zero byte in the middle survives to
  // be refused.
  auto text = [&](std::string op, std::string t) {
    return with(request(op, 1, 1), [&](AIRequest& r) { r.Text = t; });
  };
  Case cases[] = {
      {"click", click, ""},
      {"click without frame",
       with(click,
            [](AIRequest& r) {
              // Both numbers are cleared together. A frame without its generation is refused as a
              // broken pair, which would hide the rule that a click needs a picture.
              r.Frame = 0;
              r.Generation = 0;
            }),
       invalid},
      {"click capital button", with(click, [](AIRequest& r) { r.Button = "Right"; }),
       "click button must be left, middle or right"},
      {"click on screen 2", with(click, [](AIRequest& r) { r.Screen = 2; }), invalid},
      // The general rules come first, the operation's own texts before the frame check.
      {"capital button on screen 2",
       with(click,
            [](AIRequest& r) {
              // Two rules are broken here. The general text must win, which shows that the screen
              // is judged before the button.
              r.Button = "Right";
              r.Screen = 2;
            }),
       invalid},
      {"capital button without frame",
       with(click,
            [](AIRequest& r) {
              // Here the button's own text must win over the missing frame, so that the more
              // helpful message reaches the caller.
              r.Button = "Right";
              r.Frame = 0;
              r.Generation = 0;
            }),
       "click button must be left, middle or right"},
      {"frame without generation", request("point", 4, 0), invalid},
      {"chord", keys({17, 16, 65}), ""},
      {"modifier after main key", keys({65, 17}), invalid},
      {"six keys", keys({16, 17, 18, 91, 16, 65}), invalid},
      {"key 255", keys({255}), invalid},
      {"key 6", keys({6}), invalid},
      {"key without keys", keys({}), invalid},
      {"keys on a click", with(click, [](AIRequest& r) { r.Keys = {65}; }), invalid},
      {"scroll", scroll("down", 273), ""},
      {"scroll 274 steps", scroll("up", 274), "scroll steps must be between 1 and 273"},
      {"scroll 0 steps", scroll("up", 0), "scroll steps must be between 1 and 273"},
      {"scroll sideways", scroll("sideways", 3),
       "scroll direction must be up, down, left or right"},
      {"sideways before steps", scroll("sideways", 0),
       "scroll direction must be up, down, left or right"},
      {"274 steps without frame",
       with(scroll("up", 274),
            [](AIRequest& r) {
              // The same order holds for scrolling: the step count is reported although the frame
              // is missing as well.
              r.Frame = 0;
              r.Generation = 0;
            }),
       "scroll steps must be between 1 and 273"},
      {"steps on a click", with(click, [](AIRequest& r) { r.Steps = 1; }), invalid},
      {"shot of screen 2", with(request("shot"), [](AIRequest& r) { r.Screen = 2; }), ""},
      {"screen 17", with(request("shot"), [](AIRequest& r) { r.Screen = 17; }), invalid},
      {"clear", request("clear"), ""},
      {"type", text("type", "hello"), ""},
      {"type empty", text("type", ""), invalid},
      {"type with zero byte", text("type", std::string("a\0b", 3)), invalid},
      {"type 4097 bytes", text("type", std::string(4097, 'a')), invalid},
      {"text on a click", with(click, [](AIRequest& r) { r.Text = "x"; }), invalid},
      {"ask", with(text("ask", "Press Space"), [](AIRequest& r) { r.Shot = true; }), ""},
      {"ask breaking the bubble rule", text("ask", "one\ntwo\nthree"), invalid},
      {"wait after a shot", with(request("shot"), [](AIRequest& r) { r.Wait = true; }), invalid},
      {"shot after ask only", with(request("point", 1, 1), [](AIRequest& r) { r.Shot = true; }),
       invalid},
      {"position on a type", with(text("type", "x"), [](AIRequest& r) { r.X = 3; }), invalid},
      {"unknown operation", request("drag", 1, 1), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The Want text is compared in full, so moving a check inside the rules can break cases even
    // when the same requests are still refused.
    EXPECT_EQ(ErrorOf(c.Req.EncodePayload()), c.Want);
    // The receiver applies the same rules to what a peer sends.
    auto got = DecodePayload(kinds::kAIRequest, BytesOf(base::json::Encode(c.Req)));
    EXPECT_EQ(ErrorOf(got), c.Want);
  }
}

// The sent JSON is compared as exact text, while reading is more tolerant: letter case does not
// matter and extra keys are skipped.
TEST(AIRequestTest, WireFormAndReading) {
  AIRequest r = request("click", 17, 3);
  r.X = 10;
  r.Y = 20;
  r.Shot = true;
  r.Button = "right";
  auto p = r.EncodePayload();
  ASSERT_TRUE(p);
  // Empty values are part of the wire form: Screen, Text and Wait are written although unset, and
  // an empty key list becomes null. Direction and Steps are left out when unset.
  EXPECT_EQ(base::AsText(*p),
            R"({"Operation":"click","Frame":17,"Generation":3,"X":10,"Y":20,"Screen":0,)"
            R"("Text":"","Keys":null,"Wait":false,"Shot":true,"Button":"right"})");

  // Keys in any letter case; unknown keys ignored.
  auto m =
      DecodePayload(kinds::kAIRequest, BytesOf(R"({"operation":"key","frame":1,"GENERATION":1,)"
                                               R"("keys":[17,65],"Extra":true})"));
  ASSERT_TRUE(m) << m.error().Message();
  // Decoding hands back a general message, so it has to be turned into its own type before the
  // fields can be read.
  const auto* k = MessageAs<AIRequest>(*m);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Keys, (std::vector<std::uint16_t>{17, 65}));

  // These fail while being read, before the rules: a second value after the first, broken UTF-8, a
  // screen number of 300, and an array in place of an object. A screen of 17 can be read and gets
  // the operation error instead.
  for (std::string_view bad : {std::string_view("{\"Operation\":\"shot\"} {}"),
                               std::string_view("{\"Operation\":\"sh\xffot\"}"),
                               std::string_view("{\"Screen\":300}"), std::string_view("[]")}) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAIRequest, BytesOf(bad))), "proto: invalid AI request")
        << bad;
  }
}

// Three groups of checks run in a fixed order: first the status, then the limits, then the
// picture. Cases with two faults hold that order in place.
TEST(AIResultTest, Rules) {
  struct Case {
    const char* Name;
    AIResult Res;
    std::string Want;
  };
  auto with = [](AIResult r, auto&& f) {
    f(r);
    return r;
  };
  // A result without a picture has frame 0 and is valid. Adding a width or PNG bytes to it must be
  // refused, since a picture needs its frame ID.
  AIResult timeout;
  timeout.Status = "timeout";
  const std::string bad_picture = "proto: invalid AI picture";
  Case cases[] = {
      {"picture", picture(), ""},
      {"width 1281", with(picture(), [](AIResult& r) { r.Width = 1281; }), bad_picture},
      {"height 2049",
       with(picture(),
            [](AIResult& r) {
              // The native height is raised as well, because 2049 would exceed the builder's 1440
              // and the case would then fail for being larger than the native size.
              r.Height = 2049;
              r.NativeHeight = 4000;
            }),
       bad_picture},
      {"native smaller", with(picture(), [](AIResult& r) { r.NativeWidth = 1000; }), bad_picture},
      {"no screen", with(picture(), [](AIResult& r) { r.Screen = 0; }), bad_picture},
      {"unchanged with png", with(picture(), [](AIResult& r) { r.Unchanged = true; }), bad_picture},
      {"unchanged",
       with(picture(),
            [](AIResult& r) {
              // Unchanged and a PNG exclude each other, so the bytes must go when the flag is set.
              r.Unchanged = true;
              r.PNG = {};
            }),
       ""},
      {"changed without png", with(picture(), [](AIResult& r) { r.PNG = {}; }), bad_picture},
      {"timeout", timeout, ""},
      {"size without frame", with(timeout, [](AIResult& r) { r.Width = 5; }),
       "proto: AI picture is missing its frame ID"},
      {"png without frame", with(timeout, [](AIResult& r) { r.PNG = base::Blob::Copy("x"); }),
       "proto: AI picture is missing its frame ID"},
      {"status ok!", with(timeout, [](AIResult& r) { r.Status = "ok!"; }),
       "proto: invalid AI result status"},
      {"error 257 bytes", with(timeout, [](AIResult& r) { r.Error = std::string(257, 'e'); }),
       "proto: AI result exceeds limits"},
      {"screen 17", with(picture(), [](AIResult& r) { r.Screen = 17; }),
       "proto: AI result exceeds limits"},
      {"status before limits",
       with(timeout,
            [](AIResult& r) {
              // With an empty status and an error text that is too long, the status is the one
              // reported.
              r.Status = "";
              r.Error = std::string(257, 'e');
            }),
       "proto: invalid AI result status"},
      {"limits before picture",
       with(picture(),
            [](AIResult& r) {
              // Screen 17 breaks a limit and width 1281 breaks the picture rules; the limit comes
              // first.
              r.Screen = 17;
              r.Width = 1281;
            }),
       "proto: AI result exceeds limits"},
      // With a short header a PNG above 8 MiB still fits the read limit, so
      // the receiver's own check is what stops it.
      {"png of 8 MiB", with(picture(), [](AIResult& r) { r.PNG = base::Bytes(kMaxAIPNG, 1); }), ""},
      {"png above 8 MiB",
       with(picture(), [](AIResult& r) { r.PNG = base::Bytes(kMaxAIPNG + 1, 1); }),
       "proto: AI result exceeds limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Res.EncodePayload()), c.Want);
    // The PNG is no part of the JSON and is passed separately as the tail, the place where the
    // receiver looks for it.
    auto got =
        DecodePayload(kinds::kAIResult, JsonPayload16(base::json::Encode(c.Res), c.Res.PNG.View()));
    EXPECT_EQ(ErrorOf(got), c.Want);
  }
}

TEST(AIResultTest, PayloadFraming) {
  // The metadata is valid to begin with, so in the two length cases nothing but the length can
  // cause the refusal.
  std::string json = base::json::Encode(picture());
  struct Case {
    const char* Name;
    base::Bytes Payload;
    std::string Want;
  } cases[] = {
      {"one byte", {0}, "proto: missing AI result metadata"},
      {"length 1025", JsonPayload16(json + std::string(1025 - json.size(), ' '), {}, 1025),
       "proto: invalid AI result metadata"},
      {"length beyond payload", JsonPayload16(json, {}, static_cast<int>(json.size()) + 1),
       "proto: invalid AI result metadata"},
      {"not UTF-8", JsonPayload16("{\"Status\":\"\xc3\"}"), "proto: invalid AI result metadata"},
      {"not JSON", JsonPayload16("{\"Status\""), "proto: invalid AI result metadata"},
      {"empty JSON", JsonPayload16(""), "proto: invalid AI result metadata"},
  };
  // A payload too short to hold the length has its own text; the other framing faults share one.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAIResult, c.Payload)), c.Want) << c.Name;
  }

  // An error text long enough to push the JSON past 1024 bytes: each < is
  // written as six bytes.
  AIResult big;
  big.Status = "error";
  // 200 characters are below the 257 that the rules refuse, so the message itself is valid.
  // Written out they take 200 times 6, or 1200 bytes, and the metadata limit stops them.
  big.Error = std::string(200, '<');
  EXPECT_EQ(ErrorOf(big.EncodePayload()), "proto: invalid AI result metadata");
}

TEST(ShellExecTest, Rules) {
  struct Case {
    const char* Name;
    // A std::string rather than a C string, because one case carries a zero byte that would
    // otherwise end the command early.
    std::string Command;
    bool Ok;
  } cases[] = {
      {"4096 bytes", std::string(4096, 'x'), true},
      {"4097 bytes", std::string(4097, 'x'), false},
      {"empty", "", false},
      {"zero byte", std::string("ls\0-l", 5), false},
      {"not UTF-8", "ls \xff", false},
      {"command", "ls -l /tmp | wc -l", true},
  };
  for (const auto& c : cases) {
    ShellExec m;
    m.Command = c.Command;
    std::string want = c.Ok ? "" : "proto: invalid shell command";
    EXPECT_EQ(ErrorOf(m.EncodePayload()), want) << c.Name;
    // 4097 bytes is above the read limit and stopped by the frame reader.
    if (c.Command.size() <= 4096) {
      // The payload is the command text itself, with no length and no JSON around it.
      EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellExec, BytesOf(c.Command))), want) << c.Name;
    }
  }
}

// Covers one message of each payload form, with the optional fields filled in where they are
// allowed.
TEST(AIMessagesTest, RoundTripAndCuts) {
  AIRequest key = request("key", 9, 4);
  key.Keys = {17, 16, 65};
  key.Wait = true;
  AIRequest scroll = request("scroll", 9, 4);
  scroll.X = 100;
  scroll.Y = 200;
  scroll.Direction = "left";
  scroll.Steps = 3;
  AIRequest ask = request("ask", 9, 4);
  // The angle brackets are escaped in the JSON and must come back as the same text.
  ask.Text = "Ready? <press Space> & wait";
  AIResult timeout;
  timeout.Status = "timeout";
  timeout.Error = "no answer";
  ShellExec exec;
  // The two letters outside ASCII take two bytes each in UTF-8, so bytes and characters differ in
  // number.
  exec.Command = "echo grüße";

  ExpectRoundTripAndCuts(key);
  ExpectRoundTripAndCuts(scroll);
  ExpectRoundTripAndCuts(ask);
  ExpectRoundTripAndCuts(timeout);
  // Cuts inside the PNG or the command leave a valid message.
  ExpectRoundTripAndCuts(picture(), /*has_tail=*/true);
  ExpectRoundTripAndCuts(exec, /*has_tail=*/true);
}

}  // namespace
}  // namespace quarn::proto
