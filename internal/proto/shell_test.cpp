/*
 * Checks the shell messages' binary layout, their limits and the error each direction reports.
 * Valid messages make the round trip and are also cut short, while invalid payloads are assembled
 * by hand, since the encoders refuse to write them. Encoding and decoding errors are compared
 * separately because the same bad value can give a different error on each side.
 */
#include "internal/proto/shell.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTrip;
using testing::PayloadOf;

// Writes the length and the bytes without the shell text rules, so forbidden texts can be put
// before the decoders.
base::Bytes text16(std::string_view s) {
  WireWriter w;
  w.Text16(s);
  return w.Take();
}

TEST(ShellTest, EveryKindRoundTripsAndRefusesCuts) {
  ShellStart start;
  start.Columns = 80;
  start.Rows = 24;
  ShellResize resize;
  resize.Columns = 1000;
  resize.Rows = 1;
  ShellReady ready;
  ready.Shell = "/bin/bash";
  ready.User = "anna";
  ShellInput in;
  in.Data = base::Blob::Copy("ls -l\r");
  ShellOutput out;
  out.Data = base::Bytes{0x1b, '[', 'm', 0xff, 0xfe};  // not UTF-8: passed through
  ShellExit exit;
  // The largest 32-bit value shows that the exit code uses its full range.
  exit.Code = 0xFFFFFFFF;
  exit.Reason = "killed";
  ShellClose close;

  ExpectRoundTrip(start);
  ExpectRoundTrip(resize);
  ExpectRoundTrip(ready);
  ExpectRoundTrip(in);
  ExpectRoundTrip(out);
  ExpectRoundTrip(exit);
  ExpectRoundTrip(close);
  // These payloads have a fixed or length-prefixed layout. Input and output are tested apart,
  // because a shorter non-empty piece of terminal data is itself a valid message.
  const Message* exact[] = {&start, &resize, &ready, &exit, &close};
  for (const Message* m : exact) testing::ExpectCutsFail(*m);
  testing::ExpectCutsFail(in, /*has_tail=*/true);
  testing::ExpectCutsFail(out, /*has_tail=*/true);

  // 80 is 0x50 and 24 is 0x18, each in two bytes with the high byte first.
  EXPECT_EQ(PayloadOf(start), (base::Bytes{0x00, 0x50, 0x00, 0x18}));
  EXPECT_EQ(testing::RoundTrip(out).Data, out.Data);
}

TEST(ShellTest, TerminalSizes) {
  struct Case {
    std::uint16_t Columns, Rows;
    bool Ok;
  } cases[] = {{80, 24, true},    {1, 1, true},   {1000, 1000, true}, {0, 24, false},
               {1001, 24, false}, {80, 0, false}, {80, 1001, false}};
  for (const auto& c : cases) {
    ShellStart s;
    s.Columns = c.Columns;
    s.Rows = c.Rows;
    ShellResize r;
    r.Columns = c.Columns;
    r.Rows = c.Rows;
    // The same bad size is a size error when encoding but a malformed message when decoding.
    std::string enc = c.Ok ? "" : "proto: invalid shell size";
    std::string dec = c.Ok ? "" : "proto: malformed shell message";
    EXPECT_EQ(ErrorOf(s.EncodePayload()), enc) << c.Columns << "x" << c.Rows;
    EXPECT_EQ(ErrorOf(r.EncodePayload()), enc) << c.Columns << "x" << c.Rows;
    WireWriter w;
    w.U16(c.Columns);
    w.U16(c.Rows);
    base::Bytes p = w.Take();
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellStart, p)), dec) << c.Columns << "x" << c.Rows;
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellResize, p)), dec) << c.Columns << "x" << c.Rows;
  }
  // Three bytes hold the columns and only half of the rows.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellStart, base::Bytes{0, 80, 0})),
            "proto: malformed shell message");
}

TEST(ShellTest, DataLengths) {
  ShellInput in;
  in.Data = base::Bytes(32768, 'k');
  EXPECT_EQ(testing::RoundTrip(in).Data.size(), 32768u);
  // One byte over the limit; the empty piece below it is refused with the same error.
  in.Data = base::Bytes(32769, 'k');
  EXPECT_EQ(ErrorOf(in.EncodePayload()), "proto: invalid shell data length");
  in.Data = base::Blob();
  EXPECT_EQ(ErrorOf(in.EncodePayload()), "proto: invalid shell data length");
  EXPECT_EQ(ErrorOf(ShellOutput{}.EncodePayload()), "proto: invalid shell data length");
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellInput, {})), "proto: invalid shell data length");
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellOutput, {})), "proto: invalid shell data length");
}

TEST(ShellTest, ReadyAndExitTexts) {
  ShellReady big;
  big.Shell = std::string(1024, 's');
  big.User = std::string(1024, 'u');
  // Each text has a two-byte length before it: 2 * (2 + 1024) = 2052.
  EXPECT_EQ(PayloadOf(big).size(), 2052u);
  EXPECT_EQ(testing::RoundTrip(big).User, big.User);

  std::string nul("a\0b", 3);
  // One text for each rule: a zero byte, one byte too many, and the first byte of a two-byte
  // character with nothing after it.
  for (auto bad : {nul, std::string(1025, 'x'), std::string("\xc3")}) {
    ShellReady r;
    r.Shell = bad;
    EXPECT_EQ(ErrorOf(r.EncodePayload()), "proto: invalid shell metadata");
    // With the shell name valid again, only the user name can cause the next error.
    r.Shell = "sh";
    r.User = bad;
    EXPECT_EQ(ErrorOf(r.EncodePayload()), "proto: invalid shell metadata");
    ShellExit e;
    e.Reason = bad;
    EXPECT_EQ(ErrorOf(e.EncodePayload()), "proto: invalid shell metadata");
  }

  auto join = [](base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* Name;
    base::Bytes Payload;
    std::string Error;
  } ready[] = {
      {"shell holding NUL", join(text16(nul), text16("u")), "proto: invalid shell metadata"},
      {"user holding NUL", join(text16("sh"), text16(nul)), "proto: malformed shell message"},
      {"shell past the end", base::Bytes{0, 9, 's'}, "proto: malformed shell message"},
      {"no user", text16("sh"), "proto: malformed shell message"},
      {"byte after user", join(join(text16("sh"), text16("u")), {0}),
       "proto: malformed shell message"},
  };
  // The same zero byte gives a metadata error in the shell name but a malformed message in the
  // user name. The payload 0, 9, 's' promises nine bytes and holds one.
  for (const auto& c : ready) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellReady, c.Payload)), c.Error) << c.Name;
  }

  // Four bytes of code and a two-byte length of 0. Seven zero bytes leave one unread, and five cut
  // the length in half.
  EXPECT_EQ(PayloadOf(ShellExit{}), base::Bytes(6, 0));
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellExit, base::Bytes(7, 0))),
            "proto: malformed shell message");
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellExit, base::Bytes(5, 0))),
            "proto: malformed shell message");
  // Length and layout are right here, so only the zero byte inside the reason can cause the
  // refusal.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kShellExit, join(base::Bytes(4, 0), text16(nul)))),
            "proto: malformed shell message");
}

}  // namespace
}  // namespace quarn::proto
