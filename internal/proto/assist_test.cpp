/*
 * Pins down the byte layout of the assist messages, the values they refuse and the results of the
 * text and drag helpers. Valid samples go there and back and are also cut short. Hand-written
 * payloads then break one rule at a time, which tests the decoders apart from the encoders, since
 * an encoder would refuse the same values. The helpers run through tables of inputs and results,
 * with many entries placed on both sides of a limit.
 */
#include "internal/proto/assist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>

#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTrip;
using testing::PayloadOf;

// Gives the points (-1, 2), (-2, 3), (-3, 4) and so on. X is negative and never equals Y, so a
// lost sign or swapped coordinates would show. More than 256 points can be asked for, which the
// encoder must refuse.
Ink sampleInk(std::size_t points) {
  Ink k;
  k.Stroke = 1;
  k.Colour = 3;
  k.Generation = 2;
  k.End = true;
  k.Pin = true;
  for (std::size_t i = 0; i < points; ++i) {
    k.X.push_back(-static_cast<std::int32_t>(i) - 1);
    k.Y.push_back(static_cast<std::int32_t>(i) + 2);
  }
  return k;
}

TEST(AssistTest, EveryKindRoundTripsAndRefusesCuts) {
  AssistState st;
  st.Available = true;
  st.Presentation = true;
  st.Colour = 3;
  st.Text = "Helper ready";
  Bubble b;
  b.ID = 77;
  b.Wait = true;
  b.Copied = true;
  b.Text = "Press Space\nthen #OK";
  BubbleAnswer a;
  a.ID = 77;
  a.Answer = BubbleAnswerKind::kCopied;
  HeldClick h;
  h.ID = 5;
  h.Generation = 9;
  h.X = -20;
  // The largest 32-bit value, next to a negative X, covers both signs of the coordinates.
  h.Y = INT32_MAX;
  const Message* all[] = {&st, &b, &a, &h};

  ExpectRoundTrip(st);
  ExpectRoundTrip(b);
  ExpectRoundTrip(a);
  ExpectRoundTrip(sampleInk(3));
  // A stroke part without points is valid and consists of the 18-byte head alone.
  ExpectRoundTrip(sampleInk(0));
  ExpectRoundTrip(h);
  for (const Message* m : all) testing::ExpectCutsFail(*m);
  testing::ExpectCutsFail(sampleInk(3));

  // Looks at each flag by name, because the samples leave one of them unset between the others:
  // the state sends flags 2 and the bubble 1 + 4 = 5. A mix-up of two bits would set the wrong
  // field.
  AssistState flags = testing::RoundTrip(st);
  EXPECT_TRUE(flags.Available);
  EXPECT_FALSE(flags.Excluded);
  EXPECT_TRUE(flags.Presentation);
  Bubble bb = testing::RoundTrip(b);
  EXPECT_TRUE(bb.Wait);
  EXPECT_FALSE(bb.Pin);
  EXPECT_TRUE(bb.Copied);
}

// On the wire the colour comes after the point count, while the struct has it before Generation.
// Numbers go out with the highest byte first, and -1 becomes four bytes of 0xFF. Comparing bytes
// catches a change of order made in encoder and decoder alike, which a round trip would miss.
TEST(AssistTest, InkWireOrderDiffersFromRecordOrder) {
  // clang-format off
  base::Bytes want = {0, 0, 0, 1,               // Stroke
                      1,                        // Tool
                      0, 0, 0, 0, 0, 0, 0, 2,   // Generation
                      3,                        // End | Pin
                      0, 1,                     // count
                      3,                        // Colour
                      0,                        // reserved
                      0xFF, 0xFF, 0xFF, 0xFF,   // X -1
                      0, 0, 0, 2};              // Y 2
  // clang-format on
  EXPECT_EQ(PayloadOf(sampleInk(1)), want);

  // The largest stroke part has 18 + 8 * 256 = 2066 bytes.
  EXPECT_EQ(PayloadOf(sampleInk(256)).size(), 2066u);
  EXPECT_TRUE(DecodePayload(kinds::kInk, PayloadOf(sampleInk(256))));
}

TEST(AssistTest, InkRules) {
  // A valid payload of 34 bytes as the base. At is an offset into it: 4 is Tool, 13 the flags, 15
  // the low byte of the count, 16 Colour and 17 the reserved byte.
  base::Bytes good = PayloadOf(sampleInk(2));
  struct Case {
    const char* Name;
    std::size_t At;
    std::uint8_t Value;
  } wire[] = {
      {"reserved byte 1", 17, 1}, {"Tool 0", 4, 0},    {"Tool 2", 4, 2},
      {"flags 4", 13, 4},         {"Colour 5", 16, 5}, {"count 3 with 2 points", 15, 3},
  };
  for (const auto& c : wire) {
    // A fresh copy for each case, so a single byte differs from the valid payload and no earlier
    // change is left in it.
    base::Bytes p = good;
    p[c.At] = c.Value;
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kInk, p)), "proto: invalid ink") << c.Name;
  }
  // One byte less than the head, refused before a field is read.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kInk, base::Bytes(17, 0))), "proto: invalid ink");

  Ink bad = sampleInk(257);
  EXPECT_EQ(ErrorOf(bad.EncodePayload()), "proto: invalid ink");
  bad = sampleInk(2);
  // Leaves two X and one Y, which a single count cannot describe.
  bad.Y.pop_back();
  EXPECT_EQ(ErrorOf(bad.EncodePayload()), "proto: invalid ink");
  bad = sampleInk(2);
  bad.Colour = 5;
  EXPECT_EQ(ErrorOf(bad.EncodePayload()), "proto: invalid ink");
  bad = sampleInk(2);
  // The enum has an 8-bit base type, so it can hold a 2 that has no name; the encoder must not
  // rely on the type alone.
  bad.Tool = static_cast<InkTool>(2);
  EXPECT_EQ(ErrorOf(bad.EncodePayload()), "proto: invalid ink");
}

TEST(AssistTest, StateBubbleAnswerAndClickRules) {
  // AssistState: head of Available, flags, Colour, then text16.
  struct Case {
    const char* Name;
    base::Bytes Payload;
  } states[] = {
      {"Available 2", {2, 0, 0, 0, 0}},
      {"flags 4", {1, 4, 0, 0, 0}},
      {"Colour 4", {1, 0, 4, 0, 0}},
      {"text past the end", {1, 0, 0, 0, 2, 'a'}},
      {"byte after text", {1, 0, 0, 0, 0, 'a'}},
      {"tab in text", {1, 0, 0, 0, 1, '\t'}},
      {"short", {1, 0, 0, 0}},
  };
  for (const auto& c : states) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kAssistState, c.Payload)), "proto: invalid assist state")
        << c.Name;
  }
  AssistState st;
  st.Colour = 4;
  EXPECT_EQ(ErrorOf(st.EncodePayload()), "proto: invalid assist state");
  // Back to a valid colour, so that the line feed is the only fault left. This text allows none,
  // while a bubble allows one.
  st.Colour = 0;
  st.Text = "two\nlines";
  EXPECT_EQ(ErrorOf(st.EncodePayload()), "proto: invalid assist state");

  // Bubble: a waiting bubble needs a text; withdrawing one has none.
  Bubble b;
  b.ID = 1;
  // No flags and no text: this withdraws bubble 1, so it must encode.
  EXPECT_TRUE(b.EncodePayload());
  b.Wait = true;
  EXPECT_EQ(ErrorOf(b.EncodePayload()), "proto: invalid bubble");
  // ID 1, flags 1 for Wait and a text length of 0. The same bytes with flags 0 pass in the next
  // check.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kBubble, base::Bytes{0, 0, 0, 1, 1, 0, 0})),
            "proto: invalid bubble");
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kBubble, base::Bytes{0, 0, 0, 1, 0, 0, 0})), "");
  // The text is valid here, so the unknown bit 8 alone must cause the refusal.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kBubble, base::Bytes{0, 0, 0, 1, 8, 0, 1, 'a'})),
            "proto: invalid bubble");
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kBubble, base::Bytes{0, 0, 0, 1, 0, 0, 1, '\t'})),
            "proto: invalid bubble");
  // Wait is still set, but the text is no longer empty, so the limit of 120 characters is what
  // refuses it.
  b.Text = std::string(121, 'a');
  EXPECT_EQ(ErrorOf(b.EncodePayload()), "proto: invalid bubble");

  // BubbleAnswer: ID 0 is the clear-screen notice with a valid answer.
  auto clear = DecodePayload(kinds::kBubbleAnswer, base::Bytes{0, 0, 0, 0, 1});
  ASSERT_TRUE(clear) << clear.error().Message();
  EXPECT_EQ(MessageAs<BubbleAnswer>(*clear)->Answer, BubbleAnswerKind::kDone);
  // The direct neighbours of the valid answers 1 to 3, tried in both directions.
  for (std::uint8_t answer : {0, 4}) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kBubbleAnswer, base::Bytes{0, 0, 0, 1, answer})),
              "proto: invalid bubble answer");
    BubbleAnswer a;
    a.Answer = static_cast<BubbleAnswerKind>(answer);
    EXPECT_EQ(ErrorOf(a.EncodePayload()), "proto: invalid bubble answer");
  }
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kBubbleAnswer, base::Bytes{0, 0, 0, 1})),
            "proto: invalid bubble answer");

  // One byte short of the 20 that a held click takes.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kHeldClick, base::Bytes(19, 0))),
            "proto: invalid held click");
}

TEST(AssistTest, ValidBubbleText) {
  // Three bytes per character keep 121 of them at 363 bytes, below the 480-byte limit, so that
  // case can fail only by the character count.
  std::string euro = "\xe2\x82\xac";  // three bytes
  std::string e120, e121;
  for (int i = 0; i < 120; ++i) e120 += euro;
  e121 = e120 + euro;
  std::string four120;
  // Reaches both limits at once: 120 characters and 480 bytes.
  for (int i = 0; i < 120; ++i) four120 += "\xf0\x9f\x98\x80";
  // The NUL case gives its length, as a plain literal would end before the NUL. U+0085 lies among
  // the refused control characters, and U+00A0 is the first character after them.
  struct Case {
    const char* Name;
    std::string Text;
    bool Valid;
  } cases[] = {
      {"empty", "", true},
      {"120 three-byte characters", e120, true},
      {"121 characters", e121, false},
      {"120 four-byte characters (480 bytes)", four120, true},
      {"one line feed", "a\nb", true},
      {"two line feeds", "a\nb\nc", false},
      {"tab", "a\tb", false},
      {"NUL", std::string("a\0", 2), false},
      {"DEL", "a\x7f", false},
      {"U+0085", "a\xc2\x85", false},
      {"U+00A0", "a\xc2\xa0", true},
      {"U+FFFD", "a\xef\xbf\xbd", false},
      {"invalid UTF-8", "a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidBubbleText(c.Text), c.Valid) << c.Name;
}

TEST(AssistTest, BubbleLifeGrowsWithTheTextBetweenItsBounds) {
  using std::chrono::milliseconds;
  // The lower bound holds up to 20 characters (6000 + 2000 = 8000 ms), and 100 characters reach
  // the upper one (6000 + 10000). The 5000 characters are no valid bubble text, but the function
  // measures a text without judging it.
  struct Case {
    std::string Text;
    milliseconds Life;
  } cases[] = {
      {"", milliseconds(8000)},
      {"a", milliseconds(8000)},
      {std::string(20, 'a'), milliseconds(8000)},
      {std::string(21, 'a'), milliseconds(8100)},
      {std::string(40, 'a'), milliseconds(10000)},
      // Characters, not bytes: 40 three-byte characters live as 40.
      {[] {
         std::string s;
         // Makes 120 bytes, which would give the upper bound if bytes were counted.
         for (int i = 0; i < 40; ++i) s += "\xe2\x82\xac";
         return s;
       }(),
       milliseconds(10000)},
      {std::string(100, 'a'), milliseconds(16000)},
      {std::string(120, 'a'), milliseconds(16000)},
      {std::string(5000, 'a'), milliseconds(16000)},
  };
  for (const auto& c : cases) EXPECT_EQ(BubbleLife(c.Text), c.Life) << c.Text.size();
}

TEST(AssistTest, ClipboardValueAndParseBubble) {
  // A hash inside a word, as in "a#b", marks nothing, and a bare one gives an empty value. When
  // several words are marked, the first wins.
  struct Value {
    std::string Text, Value;
  } values[] = {
      {"Copy #AB12 please", "AB12"},
      {"#x", "x"},
      {"a#b", ""},
      {"a # b", ""},
      {"one #two #three", "two"},
      {"no hash", ""},
      {"#", ""},
      {"tab\t#v\u00a0w", "v"},  // U+00A0 is white space
  };
  for (const auto& c : values) EXPECT_EQ(ClipboardValue(c.Text), c.Value) << c.Text;

  // In "> Click #OK" the marker and its space go first, the value OK is read, and then the hash is
  // dropped. In "a#v #v" the value comes from the second hash, yet the first one disappears from
  // the shown text.
  struct Parse {
    std::string In;
    int Direction;
    std::string Text, Value;
  } parses[] = {
      {"> Click #OK", 1, "Click OK", "OK"},
      {"<<x", -1, "<x", ""},
      {"plain", 0, "plain", ""},
      {"a#v #v", 0, "av #v", "v"},
      {"<   #id here", -1, "id here", "id"},
      {"", 0, "", ""},
  };
  for (const auto& c : parses) {
    ParsedBubble p = ParseBubble(c.In);
    EXPECT_EQ(p.Direction, c.Direction) << c.In;
    EXPECT_EQ(p.Text, c.Text) << c.In;
    EXPECT_EQ(p.Value, c.Value) << c.In;
  }
}

TEST(AssistTest, LockAxis) {
  // The move of 5 and -5 has both distances below 6 but 25 + 25 = 50 is not below 36, so it is
  // decided. The last case spans 4294967295 units, which fits no 32-bit difference. Cases that
  // start with an axis other than 0 keep it, whichever distance is larger.
  struct Case {
    IntPoint Start, P;
    int Axis;
    IntPoint Want;
    int WantAxis;
  } cases[] = {
      {{0, 0}, {3, 4}, 0, {0, 0}, 0},  // distance 5: undecided
      {{0, 0}, {6, 0}, 0, {6, 0}, 1},
      {{0, 0}, {5, -5}, 0, {5, 0}, 1},  // a tie is horizontal
      {{0, 0}, {1, 6}, 0, {0, 6}, 2},
      {{0, 0}, {9, 9}, 2, {0, 9}, 2},
      {{10, 20}, {3, 99}, 1, {3, 20}, 1},
      {{0, 0}, {9, 9}, 7, {0, 9}, 7},  // other values follow Y and stay
      {{INT_MIN, 0}, {INT_MAX, 1}, 0, {INT_MAX, 0}, 1},
  };
  for (const auto& c : cases) {
    AxisLock got = LockAxis(c.Start, c.P, c.Axis);
    EXPECT_EQ(got.Point, c.Want) << c.P.X << "," << c.P.Y;
    EXPECT_EQ(got.Axis, c.WantAxis) << c.P.X << "," << c.P.Y;
  }
}

}  // namespace
}  // namespace quarn::proto
