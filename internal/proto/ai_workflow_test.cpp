/*
 * Checks the rules and the wire form of the two workflow messages. Small builders make a value
 * with few fields set, table cases move it onto or just past a limit, and encoding and decoding
 * must then report the same error text. Raw payloads cover what the encoders do not produce, such
 * as broken JSON, false lengths and a tail without a result. The error texts tell a broken rule
 * from a size over its limit and from a payload that cannot be read. The last test sends valid
 * messages there and back and cuts them short.
 */
#include "internal/proto/ai_workflow.h"

#include <gtest/gtest.h>

#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTripAndCuts;
using testing::JsonPayload32;

// Sets the operation alone and leaves the rest at the defaults of AIRequest, so a case that
// changes one more field passes or fails because of that field.
AIRequest step(std::string op) {
  AIRequest r;
  r.Operation = std::move(op);
  return r;
}

// Takes any list, even an empty or overlong one, since the cases need batches that Check must
// refuse.
AIWorkflow batch(std::vector<AIRequest> steps) {
  AIWorkflow w;
  w.Operation = "do";
  w.Steps = std::move(steps);
  return w;
}

// The keep argument is the bit set of formats, so 7 asks for video, shots and text together (1 + 2
// + 4). A duration of 0 counts as empty and is left out of the JSON.
AIWorkflow session(std::string op, std::uint8_t keep, std::uint32_t ms) {
  AIWorkflow w;
  w.Operation = std::move(op);
  w.Keep = keep;
  w.DurationMS = ms;
  return w;
}

// A complete result with a picture, which the shot cases accept as it stands. Its PNG bytes are
// not a real image, so the rules under test must not depend on decoding one.
AIResult shotResult() {
  AIResult r;
  r.Status = "ok";
  r.Frame = 8;
  r.Generation = 1;
  r.Width = r.NativeWidth = 800;
  r.Height = r.NativeHeight = 600;
  r.Screen = 1;
  r.PNG = base::Blob::Copy("\x89PNG picture bytes");
  return r;
}

AIWorkflowEvent event(std::string kind) {
  AIWorkflowEvent e;
  e.Kind = std::move(kind);
  return e;
}

TEST(AIWorkflowTest, Check) {
  AIRequest click = step("click");
  click.X = 40;
  click.Y = 50;
  AIRequest click_gen5 = click;
  click_gen5.Generation = 5;
  AIRequest bad_keys = step("key");
  // Refused by the rules for a single request already, which a batch applies to its steps too. The
  // key step in the round-trip test shows a pair that passes.
  bad_keys.Keys = {65, 17};
  AIRequest typing = step("type");
  typing.Text = "hello";
  AIRequest shot_on_frame = step("shot");
  shot_on_frame.Frame = 3;
  AIRequest wait_step = step("shot");
  wait_step.Wait = true;
  // Both pass the request rules; only the batch rules refuse them.
  AIRequest shooting_click = click;
  shooting_click.Shot = true;
  AIRequest screen_shot = step("shot");
  screen_shot.Screen = 1;
  AIWorkflow saved;
  saved.Operation = "shot-saved";
  AIWorkflow stop;
  stop.Operation = "record-stop";

  struct Case {
    const char* Name;
    AIWorkflow W;
    bool Ok;
  };
  // Takes the workflow by value, so a change made for one case does not reach the shared saved and
  // stop values that other cases start from.
  auto with = [](AIWorkflow w, auto&& f) {
    f(w);
    return w;
  };
  // Neighbouring values mark the limits: 32 steps pass and 33 fail, 86400000 ms passes and one
  // more fails, screen 16 passes and 17 fails. Keep 8 fails because it is a bit without a format,
  // and keep 0 because nothing would be kept. A field that belongs to another operation is refused
  // even if its value is in range, as with a duration for learn or keep for do.
  Case cases[] = {
      {"click on no picture", batch({click}), true},
      {"click with generation 5", batch({click_gen5}), false},
      {"wait step", batch({step("wait")}), true},
      {"mixed batch", batch({typing, step("wait"), step("shot"), click}), true},
      {"point step", batch({step("point")}), false},
      {"ask step", batch({step("ask")}), false},
      {"clear step", batch({step("clear")}), false},
      {"shot on a frame", batch({shot_on_frame}), false},
      {"step that waits", batch({wait_step}), false},
      {"click that takes a picture", batch({shooting_click}), false},
      {"shot of screen 1", batch({screen_shot}), false},
      {"key rule broken", batch({bad_keys}), false},
      {"32 steps", batch(std::vector<AIRequest>(32, step("wait"))), true},
      {"33 steps", batch(std::vector<AIRequest>(33, step("wait"))), false},
      {"no steps", batch({}), false},
      {"do with keep", with(batch({click}), [](AIWorkflow& w) { w.Keep = 1; }), false},
      {"learn", session("learn", 7, 0), true},
      {"learn for 60 s", session("learn", 1, 60000), false},
      {"record for 60 s", session("record", 1, 60000), true},
      {"record for 24 h", session("record", 1, 86400000), true},
      {"record longer", session("record", 1, 86400001), false},
      {"keep 0", session("record", 0, 0), false},
      {"keep 8", session("record", 8, 0), false},
      {"record screen 16", with(session("record", 1, 0), [](AIWorkflow& w) { w.Screen = 16; }),
       true},
      {"record screen 17", with(session("record", 1, 0), [](AIWorkflow& w) { w.Screen = 17; }),
       false},
      {"record with steps",
       with(session("record", 1, 0), [&](AIWorkflow& w) { w.Steps = {click}; }), false},
      {"shot-saved 31", with(saved, [](AIWorkflow& w) { w.Step = 31; }), true},
      {"shot-saved 32", with(saved, [](AIWorkflow& w) { w.Step = 32; }), false},
      {"shot-saved 0", saved, false},
      {"record-stop", stop, true},
      {"record-stop with keep", with(stop, [](AIWorkflow& w) { w.Keep = 1; }), false},
      {"unknown", with(stop, [](AIWorkflow& w) { w.Operation = "replay"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string want = c.Ok ? "" : "proto: invalid AI workflow";
    EXPECT_EQ(ErrorOf(c.W.Check()), want);
    EXPECT_EQ(ErrorOf(c.W.EncodePayload()), want);
    // Writes the JSON straight from the struct, without the check in EncodePayload. Otherwise an
    // invalid workflow would never reach the decoder, and its own check would go untested.
    auto raw = base::json::Encode(c.W);
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAIWorkflow, base::AsBytes(raw))), want);
  }
}

TEST(AIWorkflowTest, SizeAndPayload) {
  // 32 steps of 4096 bytes of text, each < written as six bytes.
  AIRequest typing = step("type");
  // The text alone comes to 32 * 4096 * 6 = 786432 bytes, past the 524288 allowed for the JSON.
  // The expected error is the size one, so the steps themselves have to be valid.
  typing.Text = std::string(4096, '<');
  EXPECT_EQ(ErrorOf(batch(std::vector<AIRequest>(32, typing)).EncodePayload()),
            "proto: AI workflow exceeds size limit");

  // One payload lacks the closing brace, one holds a byte that is not UTF-8, and one has a Keep of
  // 256, which does not fit its 8 bits. All three fail while being read, before the workflow's
  // rules count, hence the payload error.
  for (std::string_view bad : {std::string_view("{\"Operation\":\"learn\",\"Keep\":1"),
                               std::string_view("{\"Operation\":\"le\xffrn\",\"Keep\":1}"),
                               std::string_view("{\"Operation\":\"learn\",\"Keep\":256}")}) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAIWorkflow, base::AsBytes(bad))),
              "proto: invalid AI workflow payload")
        << bad;
  }
}

TEST(AIWorkflowEventTest, Check) {
  // The native width is raised as well, so that the picture does not end up wider than its screen.
  // The event hands on the picture's own error here instead of the general event error.
  AIResult invalid_picture = shotResult();
  invalid_picture.Width = 1281;
  invalid_picture.NativeWidth = 2000;
  // A valid status without new picture bytes, which is not enough for a shot event.
  AIResult unchanged = shotResult();
  unchanged.Unchanged = true;
  unchanged.PNG = {};
  // Carries a status and nothing else. A step event accepts it, because a step may end without a
  // picture, while a shot event does not.
  AIResult timeout;
  timeout.Status = "timeout";

  struct Case {
    const char* Name;
    AIWorkflowEvent E;
    std::string Want;
  };
  auto with = [](AIWorkflowEvent e, auto&& f) {
    f(e);
    return e;
  };
  const std::string invalid = "proto: invalid AI workflow event";
  Case cases[] = {
      {"shot", with(event("shot"), [&](auto& e) { e.Result = shotResult(); }), ""},
      {"shot without result", event("shot"), invalid},
      {"shot unchanged", with(event("shot"), [&](auto& e) { e.Result = unchanged; }), invalid},
      {"shot without frame", with(event("shot"), [&](auto& e) { e.Result = timeout; }), invalid},
      {"shot with bad picture", with(event("shot"), [&](auto& e) { e.Result = invalid_picture; }),
       "proto: invalid AI picture"},
      {"step 32 timed out",
       with(event("step"),
            [&](auto& e) {
              // Step numbers reach 32, the size of the largest batch, so 32 passes here and 33
              // fails in the next case.
              e.Step = 32;
              e.Result = timeout;
            }),
       ""},
      {"step 33",
       with(event("step"),
            [&](auto& e) {
              e.Step = 33;
              e.Result = timeout;
            }),
       invalid},
      {"step without result", with(event("step"), [](auto& e) { e.Step = 1; }), invalid},
      {"end failed", with(event("end"), [](auto& e) { e.Failed = true; }), ""},
      {"click failed", with(event("click"), [](auto& e) { e.Failed = true; }), invalid},
      {"key",
       with(event("key"),
            [](auto& e) {
              // Modifiers of 15 sets the four low bits, and 16 is the first value refused. A
              // negative X is allowed.
              e.Key = 65;
              e.Modifiers = 15;
              e.X = -20;
            }),
       ""},
      {"modifiers 16", with(event("key"), [](auto& e) { e.Modifiers = 16; }), invalid},
      {"click with result", with(event("click"), [&](auto& e) { e.Result = timeout; }), invalid},
      {"typing with step", with(event("typing"), [](auto& e) { e.Step = 1; }), invalid},
      {"text too long",
       with(event("screen-text"), [](auto& e) { e.Text = std::string(32769, 'a'); }), invalid},
      {"unknown kind", event("scroll"), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.E.EncodePayload()), c.Want);
    // The picture travels behind the JSON, so it has to be added by hand when the payload is built
    // without EncodePayload. Events without a result get an empty tail.
    std::string png = c.E.Result ? std::string(c.E.Result->PNG.Text()) : "";
    auto got = DecodePayload(kinds::kAIWorkflowEvent,
                             JsonPayload32(base::json::Encode(c.E), base::AsBytes(png)));
    EXPECT_EQ(ErrorOf(got), c.Want);
  }
}

TEST(AIWorkflowEventTest, PayloadFraming) {
  AIWorkflowEvent shot = event("shot");
  shot.Result = shotResult();
  auto shot_payload = shot.EncodePayload();
  ASSERT_TRUE(shot_payload);
  // The payload starts with the highest byte of the JSON length. It is 0 because the JSON may have
  // at most 204800 bytes, far below 16777216.
  ASSERT_EQ((*shot_payload)[0], 0);
  // The tail after the JSON is the result's picture.
  auto m = DecodePayload(kinds::kAIWorkflowEvent, *shot_payload);
  ASSERT_TRUE(m) << m.error().Message();
  const auto* e = MessageAs<AIWorkflowEvent>(*m);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Result);
  EXPECT_EQ(e->Result->PNG, shotResult().PNG);

  std::string start = base::json::Encode(event("start"));
  // Three bytes are too few for the 32-bit length. The third argument of JsonPayload32 states a
  // length of its own, one byte more than is there in the fourth case. The padded JSON is still
  // well formed, since white space may follow a JSON value, so only its 204801 bytes can be the
  // reason for the refusal.
  struct Case {
    const char* Name;
    base::Bytes Payload;
  } cases[] = {
      {"three bytes", {0, 0, 0}},
      {"tail without result", JsonPayload32(start, base::AsBytes("x"))},
      {"length 204801", JsonPayload32(start + std::string(204801 - start.size(), ' '), {}, 204801)},
      {"length beyond payload",
       JsonPayload32(start, {}, static_cast<std::int64_t>(start.size()) + 1)},
      {"not JSON", JsonPayload32("{\"Kind\":")},
      {"not UTF-8", JsonPayload32("{\"Kind\":\"st\xc3rt\"}")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAIWorkflowEvent, c.Payload)),
              "proto: invalid AI workflow payload")
        << c.Name;
  }

  // The button text has no bound of its own; the JSON's bound stops it.
  AIWorkflowEvent click = event("click");
  // The text alone fills the 204800 bytes, so the quotes and field names around it push the JSON
  // over.
  click.Button = std::string(204800, 'b');
  EXPECT_EQ(ErrorOf(click.EncodePayload()), "proto: invalid AI workflow event metadata");
}

TEST(AIWorkflowMessagesTest, RoundTripAndCuts) {
  AIRequest click = step("click");
  click.X = 4;
  click.Button = "middle";
  AIRequest keys = step("key");
  keys.Keys = {91, 82};
  ExpectRoundTripAndCuts(batch({click, keys, step("wait")}));
  ExpectRoundTripAndCuts(session("record", 3, 5000));

  AIWorkflowEvent typing = event("typing");
  // Holds characters of two bytes and others that the JSON writes as escapes; both must come back
  // unchanged.
  typing.Text = "grüße <b>";
  typing.AtMicros = 123456789;
  typing.X = -5;
  typing.Y = 7;
  ExpectRoundTripAndCuts(typing);
  AIWorkflowEvent step_event = event("step");
  step_event.Step = 2;
  // The optional has to hold a value before the next lines write through it.
  step_event.Result.emplace();
  step_event.Result->Status = "error";
  step_event.Result->Error = "window gone";
  ExpectRoundTripAndCuts(step_event);
  AIWorkflowEvent shot = event("shot");
  shot.Result = shotResult();
  // The stated length covers the JSON alone, so the framing cannot notice a cut inside the
  // picture; the helper has to know that there is a tail.
  ExpectRoundTripAndCuts(shot, /*has_tail=*/true);
}

}  // namespace
}  // namespace quarn::proto
