/*
 * Pins the frame layout, the JSON spelling of records and the error for each kind of bad input.
 * MemoryStream stands in for the connection: what was written can be fed to a second stream and
 * read back, and its write count and read offset show what the code did not touch.
 */
#include "internal/updatewire/updatewire.h"

#include <gtest/gtest.h>

#include "internal/testkit/memory_stream.h"

namespace quarn::updatewire {
namespace {

// Builds a frame by hand, without WriteFrame, so len may disagree with the payload. The tests for
// oversized and cut frames depend on that.
base::Bytes frameOf(std::uint8_t kind, std::uint32_t len, base::Bytes payload = {}) {
  base::Bytes f{kind, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(UpdateWireTest, WriteFrameLayoutAndLimit) {
  testkit::MemoryStream s;
  // An empty payload still produces the full five-byte header.
  ASSERT_TRUE(WriteFrame(s, kEnd, {}));
  EXPECT_EQ(s.Written(), (base::Bytes{0x06, 0, 0, 0, 0}));

  testkit::MemoryStream big;
  ASSERT_TRUE(WriteFrame(big, kPackage, base::Bytes(kMaxPayload, 1)));
  // Header and payload must leave in a single write.
  EXPECT_EQ(big.Writes(), 1);
  EXPECT_EQ(big.Written().size(), 5 + kMaxPayload);
  testkit::MemoryStream over;
  EXPECT_TRUE(base::Is(WriteFrame(over, kPackage, base::Bytes(kMaxPayload + 1, 1)).error(),
                       ErrInvalidFrame));
  // One byte over the limit is refused before the stream is touched.
  EXPECT_EQ(over.Writes(), 0);
}

TEST(UpdateWireTest, OpenAndStateJSON) {
  testkit::MemoryStream s;
  ASSERT_TRUE(WriteJSON(s, kOpen, Open{"companion", ""}));
  ASSERT_TRUE(WriteJSON(s, kOpen, Open{"main", "status"}));
  ASSERT_TRUE(WriteJSON(s, kState, State{.Current = "ready"}));
  auto w = s.Written();
  std::string text(w.begin(), w.end());
  // The closing brace directly after the role proves that an empty request is left out, not
  // written as "".
  EXPECT_NE(text.find("{\"role\":\"companion\"}"), std::string::npos);
  EXPECT_NE(text.find("{\"role\":\"main\",\"request\":\"status\"}"), std::string::npos);
  EXPECT_NE(text.find("{\"state\":\"ready\"}"), std::string::npos);

  testkit::MemoryStream r(w);
  Open o;
  ASSERT_TRUE(ReadJSON(r, kOpen, o));
  EXPECT_EQ(o.Role, "companion");
  ASSERT_TRUE(ReadJSON(r, kOpen, o));
  EXPECT_EQ(o.Request, "status");
  State st;
  ASSERT_TRUE(ReadJSON(r, kState, st));
  EXPECT_EQ(st.Current, "ready");
  // All three frames are consumed, so the stream ends on a frame boundary and the plain ErrEOF
  // comes through.
  EXPECT_TRUE(base::Is(ReadJSON(r, kState, st).error(), base::ErrEOF));

  // A newer agent's keys are ignored and key case does not matter.
  const std::string newer = R"({"State":"installing","VERSION":"1.4.0","progress":40})";
  testkit::MemoryStream later(frameOf(kState, static_cast<std::uint32_t>(newer.size()),
                                      base::Bytes(newer.begin(), newer.end())));
  State in;
  ASSERT_TRUE(ReadJSON(later, kState, in));
  EXPECT_EQ(in.Current, "installing");
  EXPECT_EQ(in.Version, "1.4.0");
}

TEST(UpdateWireTest, ReadErrors) {
  State st;
  // Only the header exists here: the length alone must cause the refusal.
  testkit::MemoryStream too_big(frameOf(kState, kMaxJSON + 1));
  auto e = ReadJSON(too_big, kState, st);
  EXPECT_EQ(e.error().Message(), "invalid update channel frame: 262145 bytes");
  EXPECT_TRUE(base::Is(e.error(), ErrInvalidFrame));
  // Five bytes are the header.
  EXPECT_EQ(too_big.ReadOffset(), 5u);  // payload not read

  // The payload is valid JSON, so only the kind can be at fault.
  testkit::MemoryStream other_kind(frameOf(kPackage, 2, {'{', '}'}));
  EXPECT_EQ(ReadJSON(other_kind, kState, st).error().Message(), "invalid update channel frame");
  testkit::MemoryStream not_json(frameOf(kState, 1, {'x'}));
  EXPECT_EQ(ReadJSON(not_json, kState, st).error().Message(), "invalid update channel frame");
  // Valid JSON again, {"state":1} in 11 bytes, but a number cannot fill a string field.
  testkit::MemoryStream wrong_type(
      frameOf(kState, 11, {'{', '"', 's', 't', 'a', 't', 'e', '"', ':', '1', '}'}));
  EXPECT_EQ(ReadJSON(wrong_type, kState, st).error().Message(), "invalid update channel frame");

  // Ends after three of the five header bytes.
  testkit::MemoryStream cut_head(base::Bytes{kState, 0, 0});
  EXPECT_EQ(ReadFrame(cut_head, kMaxJSON).error().Message(), "unexpected EOF");
  testkit::MemoryStream cut_payload(frameOf(kState, 4, {'{'}));
  EXPECT_EQ(ReadFrame(cut_payload, kMaxJSON).error().Message(), "unexpected EOF");
  // No payload byte arrives at all. ReadFull sees a plain end here, which ReadFrame must turn into
  // the unexpected one because the header promised four bytes.
  testkit::MemoryStream header_only(frameOf(kState, 4));
  EXPECT_EQ(ReadFrame(header_only, kMaxJSON).error().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace quarn::updatewire
