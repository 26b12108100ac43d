/*
 * Checks the message kinds against literal payload bytes and error texts, so a change of layout or
 * wording shows up as a failure. The layout test takes one record per kind through encoding and
 * reading; the others try values on both sides of the limits by encoding, by a framed read through
 * DecodeError, or by calling Decode directly. The route matters because a frame's payload limit
 * can refuse a message before its decoder runs, which leaves some decoder rules reachable only by
 * a direct call. Two builders supply screens and lists that the cases then alter.
 */
#include "internal/proto/input_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodeError;
using testing::EncodeError;
using testing::ErrorOf;
using testing::FromHex;
using testing::Make;
using testing::ToHex;
using testing::WireCase;

// Y mirrors x, so a screen away from the origin has a negative coordinate and exercises the signed
// encoding: x 1920 gives Y -1920, fffff880 on the wire.
Screen screen(std::int32_t x, std::uint16_t w, std::uint16_t h, bool primary = false) {
  Screen s;
  s.X = x;
  s.Y = -x;
  s.Width = w;
  s.Height = h;
  s.Primary = primary;
  return s;
}

// Builds n screens 1920 apart, the first one primary and shown, with Reason left at 0. n is not
// limited, so 17 gives a list that the encoder must refuse.
ScreenList screens(std::size_t n) {
  ScreenList l;
  l.ListID = 7;
  l.Shown = 1;
  for (std::size_t i = 0; i < n; ++i) {
    l.Screens.push_back(screen(static_cast<std::int32_t>(i) * 1920, 1920, 1080, i == 0));
  }
  return l;
}

// Every kind of this family: exact payload bytes, a real frame round trip
// (re-encoding the decoded record gives the same bytes) and every cut.
TEST(InputMessagesTest, EveryKindRoundTripsWithItsLayout) {
  // Setting one bool of a pair tells its two bytes apart: NumLock alone gives 00 01, Lock alone 01
  // 00.
  std::vector<WireCase> cases = {
      {"InputReset", std::make_shared<InputReset>(), ""},
      {"SecureAttention", std::make_shared<SecureAttention>(), ""},
      {"AdminRights", std::make_shared<AdminRights>(), ""},
      {"LockState", Make<LockState>([](LockState& m) { m.NumLock = true; }), "00 01"},
      {"InputStatus", Make<InputStatus>([](InputStatus& m) {
         // The length counts bytes: a, line feed and b make 0003.
         m.Blocked = true;
         m.Text = "a\nb";
       }),
       "01 0003 610a62"},
      {"PointState", Make<PointState>([](PointState& m) {
         m.Available = true;
         m.Text = "ok";
       }),
       "01 0002 6f6b"},
      {"ControlState", Make<ControlState>([](ControlState& m) {
         m.Mode = ControlMode::kMobile;
         m.Text = "x";
       }),
       "03 0001 78"},
      {"Point", Make<Point>([](Point& m) {
         // kDragMove is 4, 640 is 280 in hex, and -3 in two's complement is fffffffd.
         m.Action = PointAction::kDragMove;
         m.Generation = 5;
         m.X = 640;
         m.Y = -3;
       }),
       "04 0000000000000005 00000280 fffffffd"},
      {"RemoteAction",
       Make<RemoteAction>([](RemoteAction& m) { m.Action = RemoteActionKind::kNotify; }), "03"},
      {"LockOffer", Make<LockOffer>([](LockOffer& m) { m.Default = true; }), "01"},
      {"LockOnEnd", Make<LockOnEnd>([](LockOnEnd& m) { m.Lock = true; }), "01 00"},
      {"ScreenList", Make<ScreenList>([](ScreenList& m) {
         // Four different bytes in ListID pin the big-endian order. The expected payload is a
         // 7-byte head and two 13-byte screens; 1920 by 1080 reads 0780 0438.
         m.ListID = 0x0a0b0c0d;
         m.Shown = 2;
         m.Reason = 2;
         m.Screens = {screen(0, 1920, 1080, true), screen(1920, 1280, 1024)};
       }),
       "0a0b0c0d 02 02 02 00000000 00000000 0780 0438 01 00000780 fffff880 0500 0400 00"},
      {"SelectScreen", Make<SelectScreen>([](SelectScreen& m) {
         m.ListID = 9;
         m.Index = 1;
       }),
       "00000009 01"},
      {"Recording", Make<Recording>([](Recording& m) { m.On = true; }), "01"},
  };
  for (const auto& c : cases) {
    // Names the kind in a failure, since all cases share the check below.
    SCOPED_TRACE(c.Name);
    testing::ExpectWireLayout(*c.Msg, c.Hex, c.Tail);
  }
}

TEST(InputMessagesTest, EmptyKinds) {
  // 0e is 14, the InputReset kind. A frame without payload must still yield a record of the right
  // type.
  auto r = testing::ReadBytes(FromHex("30 0e 00000000"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(MessageAs<InputReset>(*r), nullptr);

  // The read limit of 0 refuses any payload first; the decoders refuse it too.
  base::Blob one(base::Bytes{0});
  // InputReset answers with the general EOF error, the other two with errors of their own.
  EXPECT_EQ(ErrorOf(InputReset::Decode(one)), "unexpected EOF");
  EXPECT_EQ(ErrorOf(SecureAttention::Decode(one)), "proto: invalid secure-attention payload");
  EXPECT_EQ(ErrorOf(AdminRights::Decode(one)), "proto: invalid admin-rights payload");
}

TEST(InputMessagesTest, ScreenListBounds) {
  // Sixteen screens with the sixteenth shown puts both the count and the 1-based index on their
  // upper limits.
  ScreenList full = screens(16);
  full.Shown = 16;
  auto p = full.EncodePayload();
  ASSERT_TRUE(p);
  // 7 + 13 * 16 = 215, the same number as the payload limit in the error text further down.
  EXPECT_EQ(p->size(), 215u);
  ScreenList back = testing::RoundTrip(full);
  EXPECT_EQ(back.Screens, full.Screens);
  EXPECT_EQ(back.Shown, 16);

  // Shown is still 1, so only the count is wrong.
  ScreenList over = screens(17);
  EXPECT_EQ(EncodeError(over), "proto: screen count out of range");
  testkit::MemoryStream none;
  EXPECT_FALSE(WriteMsg(none, over));
  // A refused message must not leave part of a frame in the stream.
  EXPECT_EQ(none.Writes(), 0);
  // Such a list from a peer never reaches the decoder.
  WireWriter w;
  w.U32(7);
  w.U8(1);
  w.U8(0);
  w.U8(17);
  // Filling with 1 makes each screen valid by itself (257 by 257, flag 1), so the count is all
  // that is wrong. The payload comes to 7 + 13 * 17 = 228 bytes, over the limit of 215.
  w.Raw(base::Bytes(17 * Screen::kSize, 1));
  EXPECT_EQ(DecodeError(kinds::kScreenList, w.Take()),
            "proto: message 32 exceeds payload limit 215");
}

TEST(InputMessagesTest, ScreenListRules) {
  // Each case breaks one rule of a valid one-screen list. Change can be a plain function pointer
  // because the lambdas capture nothing.
  struct EncodeCase {
    const char* Name;
    void (*Change)(ScreenList&);
    const char* Err;
  } encode_cases[] = {
      {"no screens", [](ScreenList& l) { l.Screens.clear(); }, "proto: screen count out of range"},
      {"shown 0", [](ScreenList& l) { l.Shown = 0; }, "proto: shown screen out of range"},
      {"shown 2 of 1", [](ScreenList& l) { l.Shown = 2; }, "proto: shown screen out of range"},
      {"reason 3", [](ScreenList& l) { l.Reason = 3; }, "proto: invalid screen reason"},
      {"width 0", [](ScreenList& l) { l.Screens[0].Width = 0; }, "proto: empty screen"},
      {"height 0", [](ScreenList& l) { l.Screens[0].Height = 0; }, "proto: empty screen"},
  };
  for (const auto& c : encode_cases) {
    // A fresh list per case keeps one change from reaching the next.
    ScreenList l = screens(1);
    c.Change(l);
    EXPECT_EQ(EncodeError(l), c.Err) << c.Name;
  }

  // Payloads: head (ListID, Shown, Reason, count) and 13-byte screens.
  const std::string one = "00000001 0000000a 0010 0010 ";
  // The string one holds the first 12 bytes of a screen (X 1, Y 10, 16 by 16), and the cases add
  // the flag byte. A count of 1 calls for 7 + 13 = 20 bytes, so a further byte after the flag
  // fails on length. A count of 0 with nothing behind it has the right length and fails only in
  // Validate.
  struct DecodeCase {
    std::string Hex;
    const char* Err;
  } decode_cases[] = {
      {"00000007 01 00", "proto: invalid screen list length"},
      {"00000007 01 00 00", "proto: screen count out of range"},
      {"00000007 01 00 01 " + one + "00 00", "proto: invalid screen list length"},  // 20 bytes
      {"00000007 01 00 01 " + one + "02", "proto: invalid screen flag"},
      {"00000007 02 00 01 " + one + "01", "proto: shown screen out of range"},
      {"00000007 00 00 01 " + one + "01", "proto: shown screen out of range"},
      {"00000007 01 03 01 " + one + "01", "proto: invalid screen reason"},
      {"00000007 01 00 01 00000001 0000000a 0000 0010 01", "proto: empty screen"},
      {"00000007 01 02 01 " + one + "01", "(decoded)"},
  };
  for (const auto& c : decode_cases) {
    // DecodeError gives "(decoded)" on success, which lets accepted and refused payloads share the
    // table.
    EXPECT_EQ(DecodeError(kinds::kScreenList, FromHex(c.Hex)), c.Err) << c.Hex;
  }
}

TEST(InputMessagesTest, SelectScreen) {
  SelectScreen s;
  s.ListID = 9;
  s.Index = 1;
  EXPECT_EQ(ToHex(*s.EncodePayload()), "0000000901");
  // Index 0 has two texts: the encoder says where indexes start, the decoder reports an invalid
  // selection.
  s.Index = 0;
  EXPECT_EQ(EncodeError(s), "proto: screen index starts at 1");
  EXPECT_EQ(DecodeError(kinds::kSelectScreen, FromHex("00000009 00")),
            "proto: invalid screen selection");
  // ListID without Index is 4 bytes, so the length check refuses it.
  EXPECT_EQ(DecodeError(kinds::kSelectScreen, FromHex("00000009")),
            "proto: invalid screen selection");
}

TEST(InputMessagesTest, StateTextRules) {
  // One byte over kMaxStateText; the 1024-byte case below is the longest text accepted.
  const std::string long_text(1025, 'a');
  // A line feed is accepted for InputStatus and refused for the other two kinds. The byte c3 opens
  // a two-byte UTF-8 sequence that is never completed.
  struct Case {
    const char* Name;
    std::shared_ptr<const Message> Msg;
    const char* Err;  // nullptr: accepted
  } cases[] = {
      {"input status line feed", Make<InputStatus>([](InputStatus& m) { m.Text = "a\nb"; }),
       nullptr},
      {"input status 1024",
       Make<InputStatus>([](InputStatus& m) { m.Text = std::string(1024, 'a'); }), nullptr},
      {"input status 1025", Make<InputStatus>([&](InputStatus& m) { m.Text = long_text; }),
       "proto: invalid input status"},
      {"input status bad UTF-8", Make<InputStatus>([](InputStatus& m) { m.Text = "\xc3"; }),
       "proto: invalid input status"},
      {"point state line feed", Make<PointState>([](PointState& m) { m.Text = "a\nb"; }),
       "proto: invalid point state"},
      {"point state 1025", Make<PointState>([&](PointState& m) { m.Text = long_text; }),
       "proto: invalid point state"},
      {"control mode 4", Make<ControlState>([](ControlState& m) {
         // 4 is the highest valid mode and has no name in the enum; 5 is the first one refused.
         m.Mode = ControlMode{4};
         m.Text = "x";
       }),
       nullptr},
      {"control mode 5", Make<ControlState>([](ControlState& m) { m.Mode = ControlMode{5}; }),
       "proto: invalid control state"},
      {"control line feed", Make<ControlState>([](ControlState& m) { m.Text = "a\nb"; }),
       "proto: invalid control state"},
      {"control U+007F", Make<ControlState>([](ControlState& m) { m.Text = "\x7f"; }),
       "proto: invalid control state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // EncodeError gives "(encoded)" on success, so a null Err is turned into that text.
    EXPECT_EQ(EncodeError(*c.Msg), c.Err ? c.Err : "(encoded)");
  }

  // Some payloads break the framing: 00 00 and 04 stop before the length is complete, 00 0002 61
  // lacks a text byte and 01 0001 6161 has one too many. Others carry a head above the limit or a
  // text that the kind forbids.
  struct DecodeCase {
    MsgType Kind;
    const char* Hex;
    const char* Err;
  } decode_cases[] = {
      {kinds::kInputStatus, "02 0000", "proto: invalid input status"},
      {kinds::kInputStatus, "00 00", "proto: invalid input status"},
      {kinds::kInputStatus, "00 0002 61", "proto: invalid input status"},
      {kinds::kInputStatus, "00 0001 ff", "proto: invalid input status"},
      {kinds::kPointState, "00 0001 0a", "proto: invalid point state"},
      {kinds::kPointState, "02 0000", "proto: invalid point state"},
      {kinds::kPointState, "01 0001 6161", "proto: invalid point state"},
      {kinds::kControlState, "05 0000", "proto: invalid control state"},
      {kinds::kControlState, "04 0001 09", "proto: invalid control state"},
      {kinds::kControlState, "04", "proto: invalid control state"},
      {kinds::kControlState, "04 0001 78", "(decoded)"},
  };
  for (const auto& c : decode_cases) {
    EXPECT_EQ(DecodeError(c.Kind, FromHex(c.Hex)), c.Err) << int(c.Kind) << " " << c.Hex;
  }
  // The read limit keeps longer texts out of frames; a direct decode still
  // holds the 1024-byte rule.
  WireWriter w;
  // Head 0 is valid for all three kinds, so one payload serves them all and only the text's 1025
  // bytes are refused.
  w.U8(0);
  w.Text16(long_text);
  base::Blob payload(w.Take());
  EXPECT_EQ(ErrorOf(InputStatus::Decode(payload)), "proto: invalid input status");
  EXPECT_EQ(ErrorOf(PointState::Decode(payload)), "proto: invalid point state");
  EXPECT_EQ(ErrorOf(ControlState::Decode(payload)), "proto: invalid control state");
}

TEST(InputMessagesTest, SmallKindsRefuseOutOfRange) {
  // kClear is 6, the last action, and 7 is the first value past it. The enums have a fixed
  // underlying type, so holding 7 or 4 is well defined and the encoder's check has to catch it.
  Point clear;
  clear.Action = PointAction::kClear;
  EXPECT_EQ(testing::RoundTrip(clear).Action, PointAction::kClear);
  Point seven;
  seven.Action = PointAction{7};
  EXPECT_EQ(EncodeError(seven), "proto: invalid point action");
  RemoteAction four;
  four.Action = RemoteActionKind{4};
  EXPECT_EQ(EncodeError(four), "proto: invalid remote action");

  // The Point payload starting with 06 has 15 bytes instead of 17 and fails on size; the one
  // starting with 07 is complete and reaches the action check. Bool kinds report a byte of 2 and a
  // wrong length alike.
  struct Case {
    MsgType Kind;
    const char* Hex;
    const char* Err;
  } cases[] = {
      {kinds::kPoint, "07 0000000000000000 00000000 00000000", "proto: invalid point action"},
      {kinds::kPoint, "06 0000000000000000 00000000 0000", "unexpected EOF"},
      {kinds::kRemoteAction, "04", "proto: invalid remote action"},
      {kinds::kRemoteAction, "", "unexpected EOF"},
      {kinds::kLockState, "00 02", "proto: invalid lock state"},
      {kinds::kLockState, "01", "proto: invalid lock state"},
      {kinds::kLockOffer, "02", "proto: invalid lock offer"},
      {kinds::kLockOffer, "", "proto: invalid lock offer"},
      {kinds::kLockOnEnd, "02 00", "proto: invalid lock choice"},
      {kinds::kLockOnEnd, "01", "proto: invalid lock choice"},
      {kinds::kRecording, "02", "proto: invalid recording state"},
      {kinds::kRecording, "", "proto: invalid recording state"},
      {kinds::kRecording, "01 01", "proto: message 68 exceeds payload limit 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(c.Kind, FromHex(c.Hex)), c.Err) << int(c.Kind) << " " << c.Hex;
  }
  // Goes around the frame limit of 1, so the length check in decodeBools is what refuses the
  // second byte; both bytes are valid bools.
  EXPECT_EQ(ErrorOf(Recording::Decode(base::Blob(base::Bytes{1, 1}))),
            "proto: invalid recording state");
}

}  // namespace
}  // namespace quarn::proto
